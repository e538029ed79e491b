import { describe, expect, it } from 'vitest';
import {
  boundFade,
  editProblem,
  editReducer,
  fadesWarning,
  markShift,
  newEdit,
  outputDuration,
  rulerMarks,
  segmentFieldNotes,
  sourceToOutput,
  toProject,
  type EditState,
} from '../../src/lib/edit';

const seg = (startSec: number, endSec: number, speed = 1) => ({ startSec, endSec, speed });

describe('output duration', () => {
  it.each([
    ['no segments', [], 0],
    ['one at normal speed', [seg(2, 7.5)], 5.5],
    ['twice as fast', [seg(0, 10, 2)], 5],
    ['half speed', [seg(0, 3, 0.5)], 6],
    ['end before start adds nothing', [seg(5, 2)], 0],
    ['speed 0 adds nothing', [seg(0, 4, 0)], 0],
    ['negative speed adds nothing', [seg(0, 4, -1)], 0],
    ['sum in order', [seg(0, 2), seg(10, 14, 2), seg(3, 4, 0.5)], 6],
  ])('%s', (_n, segments, want) => {
    expect(outputDuration(segments)).toBeCloseTo(want, 9);
  });
});

describe('edit reducer', () => {
  const base = (): EditState => newEdit('/clips/Game.mp4', 30);

  it('starts with the whole clip kept', () => {
    expect(base().segments).toEqual([seg(0, 30)]);
    expect(newEdit('/x.mp4', 0).segments).toEqual([]);
  });

  it.each([
    ['add at the playhead, 5 s long', { type: 'add', at: 10 } as const, [seg(0, 30), seg(10, 15)]],
    ['add near the end stays inside the clip', { type: 'add', at: 29 } as const, [seg(0, 30), seg(25, 30)]],
    [
      'start moved past the end keeps a minimal range',
      { type: 'update', index: 0, patch: { startSec: 31 } } as const,
      [seg(29.9, 30)],
    ],
    [
      'end before start is pushed after it',
      { type: 'update', index: 0, patch: { startSec: 10, endSec: 4 } } as const,
      [seg(10, 10.1)],
    ],
    ['speed limited to 4', { type: 'update', index: 0, patch: { speed: 10 } } as const, [seg(0, 30, 4)]],
    ['speed limited to 0.25', { type: 'update', index: 0, patch: { speed: 0 } } as const, [seg(0, 30, 0.25)]],
    [
      'update of a missing index changes nothing',
      { type: 'update', index: 3, patch: { speed: 2 } } as const,
      [seg(0, 30)],
    ],
    ['split at a time inside', { type: 'split', at: 12 } as const, [seg(0, 12), seg(12, 30)]],
    ['split at the very edge does nothing', { type: 'split', at: 0.05 } as const, [seg(0, 30)]],
    ['remove', { type: 'remove', index: 0 } as const, []],
  ])('%s', (_n, action, want) => {
    expect(editReducer(base(), action).segments).toEqual(want);
  });

  it('moves segments in the output order and ignores moves past either end', () => {
    let s = editReducer(base(), { type: 'split', at: 10 });
    s = editReducer(s, { type: 'move', index: 1, by: -1 });
    expect(s.segments).toEqual([seg(10, 30), seg(0, 10)]);
    expect(editReducer(s, { type: 'move', index: 0, by: -1 })).toBe(s);
    expect(editReducer(s, { type: 'move', index: 1, by: 1 })).toBe(s);
  });

  it('shifts a segment in time keeping its length, inside the clip', () => {
    const s = editReducer(base(), { type: 'update', index: 0, patch: { startSec: 5, endSec: 10 } });
    expect(editReducer(s, { type: 'shift', index: 0, startSec: 12 }).segments).toEqual([seg(12, 17)]);
    expect(editReducer(s, { type: 'shift', index: 0, startSec: 40 }).segments).toEqual([seg(25, 30)]);
    expect(editReducer(s, { type: 'shift', index: 0, startSec: -3 }).segments).toEqual([seg(0, 5)]);
  });

  it('follows the player’s length when the edit is untouched, and fits edited ranges into it', () => {
    expect(editReducer(base(), { type: 'duration', value: 31.5 }).segments).toEqual([seg(0, 31.5)]);
    const edited = editReducer(base(), { type: 'update', index: 0, patch: { startSec: 20, endSec: 29 } });
    expect(editReducer(edited, { type: 'duration', value: 25 }).segments).toEqual([seg(20, 25)]);
  });

  it('limits volumes and fades', () => {
    let s = editReducer(base(), { type: 'volume', value: 5 });
    expect(s.originalVolume).toBe(2);
    s = editReducer(s, { type: 'fades', fadeInSec: -1, fadeOutSec: 3 });
    expect([s.fadeInSec, s.fadeOutSec]).toEqual([0, 3]);
    expect(editReducer(s, { type: 'musicVolume', value: 1 })).toBe(s); // no music yet
  });
});

describe('export project', () => {
  it('carries exactly the keys the export reads, music as null when none', () => {
    const p = toProject(newEdit('/clips/Game.mp4', 8));
    expect(Object.keys(p)).toEqual(['sourcePath', 'segments', 'originalVolume', 'music', 'fadeInSec', 'fadeOutSec']);
    expect(p.music).toBeNull();
    expect(p.segments).toEqual([seg(0, 8)]);
  });

  it('gives the music path and volume, without its display name', () => {
    let s = editReducer(newEdit('/c/a.mp4', 8), { type: 'music', music: { path: '/m/song.ogg', name: 'song.ogg' } });
    s = editReducer(s, { type: 'musicVolume', value: 0.4 });
    expect(toProject(s).music).toEqual({ path: '/m/song.ogg', volume: 0.4 });
  });

  it.each([
    ['no segments', [], 'Add at least one segment to export.'],
    ['0.04 s of output is refused', [seg(0, 0.16, 4)], 'The edit is too short to export.'],
    ['0.06 s of output is accepted', [seg(0, 0.24, 4)], null],
  ])('%s', (_n, segments, want) => {
    expect(editProblem({ ...newEdit('/c/a.mp4', 10), segments })).toBe(want);
  });
});

describe('timeline helpers', () => {
  it('maps a source time onto the exported clip', () => {
    const segments = [seg(10, 20, 2), seg(0, 4)];
    expect(sourceToOutput(segments, 14)).toBe(2);
    expect(sourceToOutput(segments, 1)).toBe(6);
    expect(sourceToOutput(segments, 6)).toBeNull();
  });

  it.each([
    [0, [0]],
    [4, [0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4]],
    [30, [0, 5, 10, 15, 20, 25, 30]],
    [95, [0, 10, 20, 30, 40, 50, 60, 70, 80, 90]],
  ])('ruler for %s s', (d, want) => {
    expect(rulerMarks(d)).toEqual(want);
  });
});

describe('ruler labels stay inside the timeline', () => {
  it.each([
    ['the first mark', 0, 14.2, 'none'],
    ['a mark just short of the end', 14, 14.2, 'translateX(-100%)'],
    ['the last mark on the end', 90, 90, 'translateX(-100%)'],
    ['a middle mark', 6, 14.2, undefined],
    ['no length yet', 0, 0, 'none'],
  ])('%s', (_n, mark, duration, want) => {
    expect(markShift(mark, duration)).toBe(want);
  });
});

describe('dragging a segment edge', () => {
  const edit = (): EditState => ({ ...newEdit('/c/a.mp4', 30), segments: [seg(5, 15)] });
  it.each([
    ['the start earlier', 'start', 2, seg(2, 15)],
    ['the start past the clip start', 'start', -3, seg(0, 15)],
    ['the start past the end stops short of it', 'start', 20, seg(14.9, 15)],
    ['the end later', 'end', 21.25, seg(5, 21.25)],
    ['the end past the clip', 'end', 99, seg(5, 30)],
    ['the end before the start stops short of it', 'end', 1, seg(5, 5.1)],
  ] as const)('%s', (_n, edge, at, want) => {
    expect(editReducer(edit(), { type: 'trim', index: 0, edge, at }).segments).toEqual([want]);
  });
});

describe('what a typed start or end was changed to, and why', () => {
  it.each([
    ['start before the clip', seg(2, 8), 'startSec', -5, { startSec: 'Changed to 0 s: the clip starts at 0.' }],
    [
      'start too near the end of the clip',
      seg(2, 8),
      'startSec',
      10,
      {
        startSec: 'Changed to 9.9 s: a segment starts at least 0.1 s before the clip ends.',
        endSec: 'Moved to 10 s: a segment lasts at least 0.1 s.',
      },
    ],
    [
      'start past the end moves the end',
      seg(2, 8),
      'startSec',
      9,
      { endSec: 'Moved to 9.1 s: a segment lasts at least 0.1 s.' },
    ],
    ['end past the clip', seg(2, 8), 'endSec', 12, { endSec: 'Changed to 10 s: the clip ends there.' }],
    ['end before the start', seg(2, 8), 'endSec', 1, { endSec: 'Changed to 2.1 s: a segment lasts at least 0.1 s.' }],
    [
      'more than milliseconds',
      seg(2, 8),
      'endSec',
      7.12345,
      { endSec: 'Changed to 7.123 s: times are kept to the millisecond.' },
    ],
    ['10.919 stands', seg(2, 8), 'endSec', 10.919, { endSec: 'Changed to 10 s: the clip ends there.' }],
    ['a time that fits', seg(2, 8), 'endSec', 6.5, {}],
  ] as const)('%s', (_n, before, field, typed, want) => {
    expect(segmentFieldNotes(before, field, typed, 10)).toEqual(want);
  });

  it('takes a clip of 10.919 s to its end', () => {
    expect(segmentFieldNotes(seg(0, 5), 'endSec', 10.919, 10.919)).toEqual({});
  });
});

describe('fades', () => {
  it.each([
    ['100', 10, 'Changed to 10 s, the highest allowed.'],
    ['-1', 0, 'Changed to 0 s, the lowest allowed.'],
    ['2.5', 2.5, null],
  ])('typed %s', (text, value, note) => {
    expect(boundFade(text)).toEqual({ value, note });
  });

  it('warns when fade in and fade out together outlast the result', () => {
    const e = { ...newEdit('/c/a.mp4', 30), segments: [seg(0, 9.1)], fadeInSec: 1, fadeOutSec: 10 };
    expect(fadesWarning(e)).toBe(
      'Fade in and fade out together (11 s) are longer than the 9.1 s result, so they overlap.',
    );
    expect(fadesWarning({ ...e, fadeOutSec: 8 })).toBeNull();
    expect(fadesWarning({ ...e, segments: [] })).toBeNull();
  });
});
