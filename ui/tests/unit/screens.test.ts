import { describe, expect, it } from 'vitest';
import type { ClipEntry, EncoderList, Settings } from '../../src/api/types';
import { findClip } from '../../src/lib/clips';
import { deletedNote } from '../../src/lib/profiles';
import { editedDiffers, encoderFor, mergeEdited } from '../../src/lib/settings';

describe('encoder shown for a codec', () => {
  const list: EncoderList = {
    encoders: [
      { name: 'x264 soft', hardware: false, codec: 'h264' },
      { name: 'VAAPI H.264', hardware: true, codec: 'h264' },
      { name: 'x265 soft', hardware: false, codec: 'hevc' },
    ],
    hasHardware: true,
    active: null,
  };
  it.each([
    ['h264', 'VAAPI H.264'],
    ['HEVC', 'x265 soft'],
    ['H.264', null],
  ])('%s', (codec, want) => {
    expect(encoderFor(list, codec)?.name ?? null).toBe(want);
  });
});

describe('applying the settings screen', () => {
  const base = { fps: 60, codec: 'h264', replayTargetId: 'display:1', audio: { sources: [] } } as unknown as Settings;
  it('takes the screen’s fields and keeps what other screens changed meanwhile', () => {
    const draft = { ...base, fps: 30, replayTargetId: '' } as Settings;
    const current = { ...base, replayTargetId: 'window:7' } as Settings;
    const merged = mergeEdited(current, draft);
    expect(merged.fps).toBe(30);
    expect(merged.replayTargetId).toBe('window:7');
    expect(editedDiffers(draft, current)).toBe(true);
    expect(editedDiffers({ ...current, replayTargetId: 'x' } as Settings, current)).toBe(false);
  });
});

describe('finding a clip by path', () => {
  const clip = (path: string) => ({ path }) as ClipEntry;
  const clips = [clip('/v/Pelko Clips/a.mp4'), clip('/v/Pelko Clips/b.mp4')];
  it.each([
    ['the same path', '/v/Pelko Clips/b.mp4', '/v/Pelko Clips/b.mp4'],
    ['another spelling of the folder, same file name', '/v/./Pelko Clips/a.mp4', '/v/Pelko Clips/a.mp4'],
    ['no such clip', '/v/Pelko Clips/c.mp4', null],
    ['nothing asked', null, null],
  ])('%s', (_n, path, want) => {
    expect(findClip(clips, path)?.path ?? null).toBe(want);
  });
});

describe('what a profile delete says', () => {
  it.each([
    ['another profile', 'Ranked', 'Default', { active: 'Default', names: ['Default'] }, 'Deleted Ranked.'],
    [
      'the active one: the back end named another',
      'Scratch',
      'Scratch',
      { active: 'Default', names: ['Default', 'Ranked'] },
      'Deleted Scratch. Default is the active profile now: the current settings stay as they are, and settings you apply are saved into Default.',
    ],
    [
      'the active one: none is active',
      'Scratch',
      'Scratch',
      { active: '', names: ['Default'] },
      'Deleted Scratch. No profile is active now: settings you apply are kept in no profile.',
    ],
    [
      'the active one: the settings still name it',
      'Scratch',
      'Scratch',
      { active: 'Scratch', names: ['Default'] },
      'Deleted Scratch, but the settings still name Scratch as their profile: settings you apply are saved as Scratch. Apply a profile to choose another.',
    ],
  ])('%s', (_n, deleted, wasActive, listing, want) => {
    expect(deletedNote(deleted, wasActive, listing)).toBe(want);
  });
});
