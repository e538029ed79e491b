import { describe, expect, it } from 'vitest';
import { baseName, formatBytes, formatDuration, formatFps, formatPercent, formatResolution, formatTimecode, stemOf } from '../../src/lib/format';

describe('formatting', () => {
  it.each([
    [0, '0:00'],
    [59.9, '0:59'],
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
