// Display forms of times, sizes and dates.

/** Seconds as m:ss, or h:mm:ss from an hour up; fractions are dropped. */
export function formatDuration(secs: number): string {
  if (!Number.isFinite(secs) || secs < 0) secs = 0;
  // Whole seconds, but a file a few ms short of one (its AAC track ends a little early) reads as it.
  const total = Math.floor(secs + 0.05);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const ss = String(s).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

/** Seconds with tenths for the editor: 1:05.3 */
export function formatTimecode(secs: number): string {
  if (!Number.isFinite(secs) || secs < 0) secs = 0;
  const tenths = Math.round(secs * 10);
  const whole = Math.floor(tenths / 10);
  return `${formatDuration(whole)}.${tenths % 10}`;
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** Bytes in binary steps with one decimal from KB up: 1.5 MB */
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) bytes = 0;
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return u === 0 ? `${v} B` : `${v.toFixed(1)} ${UNITS[u]}`;
}

/** A clip's creation time in the user's locale; "Unknown date" for 0. */
export function formatDate(ms: number, locale?: string): string {
  if (!ms) return 'Unknown date';
  return new Date(ms).toLocaleString(locale, {
    year: 'numeric',
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}

export function formatResolution(width: number, height: number): string {
  return width > 0 && height > 0 ? `${width}×${height}` : '';
}

export function formatFps(fps: number): string {
  if (!Number.isFinite(fps)) return '–';
  return `${fps >= 100 ? Math.round(fps) : Math.round(fps * 10) / 10} fps`;
}

/** A volume (linear gain) as a whole percentage. */
export function formatPercent(v: number | null): string {
  return v === null || !Number.isFinite(v) ? '–' : `${Math.round(v * 100)}%`;
}

/** The file name of a path, either separator. */
export function baseName(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return i >= 0 ? path.slice(i + 1) : path;
}

/** The file name without its last extension. */
export function stemOf(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

const CLIP_DATE = /\d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}/g;

/**
 * A clip title in two parts for an ellipsis in the middle: the tail is what tells clips of one
 * source apart (from the date and time the names end with, through " (2)" and " edit"), the head
 * is the source's name, which gives way first when the card is narrow.
 */
export function titleParts(title: string): [head: string, tail: string] {
  const dates = [...title.matchAll(CLIP_DATE)];
  const last = dates[dates.length - 1];
  if (last?.index !== undefined) {
    // The space before the date goes with the tail, so the head's ellipsis sits right up to it.
    const at = last.index > 0 && title[last.index - 1] === ' ' ? last.index - 1 : last.index;
    return [title.slice(0, at), title.slice(at)];
  }
  const keep = Math.min(12, Math.floor(title.length / 2));
  return [title.slice(0, title.length - keep), title.slice(title.length - keep)];
}
