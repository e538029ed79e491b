import { describe, expect, it } from 'vitest';
import {
  baseName,
  formatBytes,
  formatDuration,
  formatFps,
  formatPercent,
  formatResolution,
  formatTimecode,
  stemOf,
  titleParts,
} from '../../src/lib/format';
import { boundNumber } from '../../src/lib/numbers';

describe('formatting', () => {
  it.each([
    [0, '0:00'],
    [59.9, '0:59'],
    [12.998, '0:13'],
    [61, '1:01'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
    [-4, '0:00'],
    [Number.NaN, '0:00'],
  ])('duration %s', (v, want) => expect(formatDuration(v)).toBe(want));

  it.each([
    [0, '0:00.0'],
    [65.34, '1:05.3'],
    [9.96, '0:10.0'],
  ])('timecode %s', (v, want) => expect(formatTimecode(v)).toBe(want));

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [157286400, '150.0 MB'],
    [5 * 1024 ** 4, '5.0 TB'],
  ])('bytes %s', (v, want) => expect(formatBytes(v)).toBe(want));

  it('resolution, fps and percentages', () => {
    expect(formatResolution(1920, 1080)).toBe('1920×1080');
    expect(formatResolution(0, 0)).toBe('');
    expect(formatFps(59.94)).toBe('59.9 fps');
    expect(formatFps(143.6)).toBe('144 fps');
    expect(formatPercent(0.255)).toBe('26%');
    expect(formatPercent(null)).toBe('–');
  });

  it.each([
    ['/home/a/Videos/Pelko Clips/Game 2024.mp4', 'Game 2024.mp4', 'Game 2024'],
    ['C:\\clips\\x.y.mp4', 'x.y.mp4', 'x.y'],
    ['noext', 'noext', 'noext'],
    ['/a/.hidden', '.hidden', '.hidden'],
  ])('names of %s', (p, base, stem) => {
    expect(baseName(p)).toBe(base);
    expect(stemOf(p)).toBe(stem);
  });
});

describe('clip titles cut in the middle', () => {
  it.each([
    [
      'a window with its time',
      'testsrc2=size=800x450-rate=30 2026-12-13 10-05-02',
      ['testsrc2=size=800x450-rate=30', ' 2026-12-13 10-05-02'],
    ],
    [
      'a second clip of the same second',
      'Display 1 2026-12-13 10-05-02 (2)',
      ['Display 1', ' 2026-12-13 10-05-02 (2)'],
    ],
    ['an edit', 'Space Rally 2026-12-14 18-30-00 edit 3', ['Space Rally', ' 2026-12-14 18-30-00 edit 3']],
    [
      'a date inside the name: the last one counts',
      'Recap 2026-01-01 00-00-00 2026-12-14 18-30-00',
      ['Recap 2026-01-01 00-00-00', ' 2026-12-14 18-30-00'],
    ],
    ['no date: the last characters', 'my favourite clip of all time', ['my favourite clip', ' of all time']],
    ['short: half of it', 'abcd', ['ab', 'cd']],
  ])('%s', (_n, title, want) => {
    expect(titleParts(title)).toEqual(want);
    expect(titleParts(title).join('')).toBe(title);
  });
});

describe('numbers held to their bounds', () => {
  const fps = { min: 1, max: 240, whole: true, unit: 'fps' };
  it.each([
    ['60', fps, { value: 60, note: null }],
    ['0', fps, { value: 1, note: 'Changed to 1 fps, the lowest allowed.' }],
    ['999', fps, { value: 240, note: 'Changed to 240 fps, the highest allowed.' }],
    ['29.6', fps, { value: 30, note: 'Changed to 30 fps: whole numbers only.' }],
    [
      '-5',
      { min: 0, max: 3600, whole: true, unit: 'seconds' },
      { value: 0, note: 'Changed to 0 seconds, the lowest allowed.' },
    ],
    ['', fps, null],
    ['-', fps, null],
  ])('%s', (text, bounds, want) => {
    expect(boundNumber(text, bounds)).toEqual(want);
  });
});
