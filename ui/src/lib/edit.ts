// The editor's model of one edit: kept ranges of a clip with speeds, sound and fades.
import type { EditProject, Segment } from '../api/types';
import { boundNumber, formatNumber } from './numbers';

export interface EditState {
  sourcePath: string;
  clipDuration: number;
  segments: Segment[];
  originalVolume: number;
  music: { path: string; name: string; volume: number } | null;
  fadeInSec: number;
  fadeOutSec: number;
}

/** Shortest edit the back end renders; shorter ones it refuses as empty. */
export const MIN_OUTPUT_SECS = 0.05;
export const MIN_SPEED = 0.25;
export const MAX_SPEED = 4;
export const MIN_SEGMENT = 0.1;
/** Longest fade in or out, in seconds. */
export const MAX_FADE = 10;

export function newEdit(sourcePath: string, clipDuration: number): EditState {
  const d = Math.max(0, clipDuration);
  return {
    sourcePath,
    clipDuration: d,
    segments: d > 0 ? [{ startSec: 0, endSec: round3(d), speed: 1 }] : [],
    originalVolume: 1,
    music: null,
    fadeInSec: 0,
    fadeOutSec: 0,
  };
}

function round3(v: number): number {
  return Math.round(v * 1000) / 1000;
}

function clamp(v: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, v));
}

/** Output seconds of one range: its length divided by its speed; nothing for a stopped or reversed range. */
export function segmentOutputSecs(s: Segment): number {
  return s.speed > 0 ? Math.max(s.endSec - s.startSec, 0) / s.speed : 0;
}

/** Length of the exported clip, in the same way the back end measures it. */
export function outputDuration(segments: readonly Segment[]): number {
  return segments.reduce((sum, s) => sum + segmentOutputSecs(s), 0);
}

export type EditAction =
  | { type: 'add'; at: number; length?: number }
  | { type: 'update'; index: number; patch: Partial<Segment> }
  | { type: 'move'; index: number; by: -1 | 1 }
  | { type: 'shift'; index: number; startSec: number }
  /** Moves one edge of a range, the other staying where it is. */
  | { type: 'trim'; index: number; edge: 'start' | 'end'; at: number }
  | { type: 'remove'; index: number }
  | { type: 'duration'; value: number }
  | { type: 'split'; at: number }
  | { type: 'volume'; value: number }
  | { type: 'music'; music: { path: string; name: string } | null }
  | { type: 'musicVolume'; value: number }
  | { type: 'fades'; fadeInSec?: number; fadeOutSec?: number };

/** Keeps a range inside the clip and at least MIN_SEGMENT long. */
function fitSegment(s: Segment, duration: number): Segment {
  const speed = clamp(Number.isFinite(s.speed) ? s.speed : 1, MIN_SPEED, MAX_SPEED);
  if (duration <= 0) return { startSec: 0, endSec: 0, speed };
  const minLen = Math.min(MIN_SEGMENT, duration);
  let start = clamp(Number.isFinite(s.startSec) ? s.startSec : 0, 0, duration - minLen);
  let end = clamp(Number.isFinite(s.endSec) ? s.endSec : duration, 0, duration);
  if (end - start < minLen) end = Math.min(duration, start + minLen);
  if (end - start < minLen) start = Math.max(0, end - minLen);
  return { startSec: round3(start), endSec: round3(end), speed };
}

export function editReducer(state: EditState, action: EditAction): EditState {
  const d = state.clipDuration;
  switch (action.type) {
    case 'add': {
      const len = Math.min(action.length ?? 5, d);
      const start = clamp(action.at, 0, d - len);
      const seg = fitSegment({ startSec: start, endSec: start + len, speed: 1 }, d);
      return { ...state, segments: [...state.segments, seg] };
    }
    case 'update': {
      if (!state.segments[action.index]) return state;
      const segments = state.segments.map((s, i) =>
        i === action.index ? fitSegment({ ...s, ...action.patch }, d) : s,
      );
      return { ...state, segments };
    }
    case 'move': {
      const j = action.index + action.by;
      if (!state.segments[action.index] || j < 0 || j >= state.segments.length) return state;
      const segments = state.segments.slice();
      [segments[action.index], segments[j]] = [segments[j], segments[action.index]];
      return { ...state, segments };
    }
    case 'shift': {
      // Moves a range in time, keeping its length and staying inside the clip.
      const s = state.segments[action.index];
      if (!s) return state;
      const len = s.endSec - s.startSec;
      const start = clamp(action.startSec, 0, Math.max(0, d - len));
      const segments = state.segments.map((x, i) =>
        i === action.index ? { ...x, startSec: round3(start), endSec: round3(start + len) } : x,
      );
      return { ...state, segments };
    }
    case 'trim': {
      const s = state.segments[action.index];
      if (!s || !Number.isFinite(action.at)) return state;
      const minLen = Math.min(MIN_SEGMENT, d);
      const moved =
        action.edge === 'start'
          ? { ...s, startSec: round3(clamp(action.at, 0, s.endSec - minLen)) }
          : { ...s, endSec: round3(clamp(action.at, s.startSec + minLen, d)) };
      return { ...state, segments: state.segments.map((x, i) => (i === action.index ? moved : x)) };
    }
    case 'duration': {
      // The player's reading of the clip's length replaces the sidecar's; an untouched edit follows it.
      const nd = Math.max(0, action.value);
      if (!Number.isFinite(nd) || Math.abs(nd - d) < 0.001) return state;
      const untouched =
        state.segments.length === 1 &&
        state.segments[0].startSec === 0 &&
        state.segments[0].endSec === round3(d) &&
        state.segments[0].speed === 1;
      const segments =
        untouched || (state.segments.length === 0 && d === 0)
          ? [{ startSec: 0, endSec: round3(nd), speed: 1 }]
          : state.segments.map((x) => fitSegment(x, nd));
      return { ...state, clipDuration: nd, segments };
    }
    case 'remove':
      if (!state.segments[action.index]) return state;
      return { ...state, segments: state.segments.filter((_, i) => i !== action.index) };
    case 'split': {
      // Cuts the range that holds the source time `at` in two, keeping its speed in both halves.
      const i = splitIndex(state.segments, action.at);
      if (i < 0) return state;
      const s = state.segments[i];
      const at = round3(action.at);
      const segments = [
        ...state.segments.slice(0, i),
        { ...s, endSec: at },
        { ...s, startSec: at },
        ...state.segments.slice(i + 1),
      ];
      return { ...state, segments };
    }
    case 'volume':
      return { ...state, originalVolume: clamp(action.value, 0, 2) };
    case 'music':
      return { ...state, music: action.music ? { ...action.music, volume: state.music?.volume ?? 0.6 } : null };
    case 'musicVolume':
      return state.music ? { ...state, music: { ...state.music, volume: clamp(action.value, 0, 2) } } : state;
    case 'fades': {
      const fadeIn = action.fadeInSec ?? state.fadeInSec;
      const fadeOut = action.fadeOutSec ?? state.fadeOutSec;
      return {
        ...state,
        fadeInSec: clamp(Number.isFinite(fadeIn) ? fadeIn : 0, 0, MAX_FADE),
        fadeOutSec: clamp(Number.isFinite(fadeOut) ? fadeOut : 0, 0, MAX_FADE),
      };
    }
  }
}

/** Why the edit cannot be exported yet, or null when it can. */
export function editProblem(state: EditState): string | null {
  if (state.segments.length === 0) return 'Add at least one segment to export.';
  if (outputDuration(state.segments) <= MIN_OUTPUT_SECS) return 'The edit is too short to export.';
  return null;
}

/** The project the back end's export takes. */
export function toProject(state: EditState): EditProject {
  return {
    sourcePath: state.sourcePath,
    segments: state.segments.map((s) => ({ startSec: s.startSec, endSec: s.endSec, speed: s.speed })),
    originalVolume: state.originalVolume,
    music: state.music ? { path: state.music.path, volume: state.music.volume } : null,
    fadeInSec: state.fadeInSec,
    fadeOutSec: state.fadeOutSec,
  };
}

/** Where on the exported clip (in seconds) a source time lands, or null when it is cut out. */
export function sourceToOutput(segments: readonly Segment[], at: number): number | null {
  let offset = 0;
  for (const s of segments) {
    if (at >= s.startSec && at <= s.endSec && s.speed > 0) return offset + (at - s.startSec) / s.speed;
    offset += segmentOutputSecs(s);
  }
  return null;
}

/** Evenly spaced ruler marks for a timeline of the given length: a step of 1, 2, 5, 10, 15, 30 or 60 s giving at most `maxMarks`. */
export function rulerMarks(duration: number, maxMarks = 12): number[] {
  if (!(duration > 0)) return [0];
  const steps = [0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600];
  const step = steps.find((s) => duration / s <= maxMarks) ?? Math.ceil(duration / maxMarks);
  const marks: number[] = [];
  for (let t = 0; t <= duration + 1e-9; t += step) marks.push(round3(t));
  return marks;
}

/**
 * How a ruler label sits against its mark: from the mark near the start, ending at it near the
 * end, centred elsewhere, so the timeline's edges never cut a label off.
 */
export function markShift(mark: number, duration: number): string | undefined {
  if (!(duration > 0) || mark <= duration * 0.04) return 'none';
  if (mark >= duration * 0.96) return 'translateX(-100%)';
  return undefined;
}

/** The segment a split at source time `at` would cut, leaving both halves at least MIN_SEGMENT long; -1 when none. */
export function splitIndex(segments: readonly Segment[], at: number): number {
  return segments.findIndex((s) => at > s.startSec + MIN_SEGMENT && at < s.endSec - MIN_SEGMENT);
}

export type SegmentField = 'startSec' | 'endSec';

/**
 * What a typed start or end turns into and why, for each of the range's two fields the edit
 * changed from what was typed or from what it was: the reducer's `update` keeps a range inside
 * the clip, at least MIN_SEGMENT long, to the millisecond.
 */
export function segmentFieldNotes(
  before: Segment,
  field: SegmentField,
  typed: number,
  duration: number,
): Partial<Record<SegmentField, string>> {
  const after = fitSegment({ ...before, [field]: typed }, duration);
  const notes: Partial<Record<SegmentField, string>> = {};
  const got = after[field];
  if (Math.abs(got - typed) > 1e-9) {
    const shown = `${formatNumber(got)} s`;
    if (field === 'startSec') {
      if (typed < 0) notes.startSec = `Changed to ${shown}: the clip starts at 0.`;
      else if (typed > got)
        notes.startSec = `Changed to ${shown}: a segment starts at least ${MIN_SEGMENT} s before the clip ends.`;
      else notes.startSec = `Changed to ${shown}: times are kept to the millisecond.`;
    } else if (typed > duration) notes.endSec = `Changed to ${shown}: the clip ends there.`;
    else if (typed < got) notes.endSec = `Changed to ${shown}: a segment lasts at least ${MIN_SEGMENT} s.`;
    else notes.endSec = `Changed to ${shown}: times are kept to the millisecond.`;
  }
  const other: SegmentField = field === 'startSec' ? 'endSec' : 'startSec';
  if (Math.abs(after[other] - before[other]) > 1e-9) {
    const shown = `${formatNumber(after[other])} s`;
    notes[other] =
      other === 'endSec'
        ? `Moved to ${shown}: a segment lasts at least ${MIN_SEGMENT} s.`
        : `Moved to ${shown}: a segment lasts at least ${MIN_SEGMENT} s and ends inside the clip.`;
  }
  return notes;
}

/** A fade length as the edit keeps it, with a word when that is not what was typed. */
export function boundFade(text: string) {
  return boundNumber(text, { min: 0, max: MAX_FADE, unit: 's' });
}

/** Fades that together outlast the result overlap: the picture never reaches full strength. */
export function fadesWarning(state: EditState): string | null {
  const fades = state.fadeInSec + state.fadeOutSec;
  const total = outputDuration(state.segments);
  if (!(total > 0) || fades <= total) return null;
  return `Fade in and fade out together (${formatNumber(fades)} s) are longer than the ${formatNumber(Math.round(total * 10) / 10)} s result, so they overlap.`;
}

/** "Fade in" + "Changed to 10 s, …" → "Fade in changed to 10 s, …" */
export function withSubject(subject: string, note: string): string {
  return `${subject} ${note.charAt(0).toLowerCase()}${note.slice(1)}`;
}
