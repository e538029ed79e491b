// What the settings screen edits, and the encoder it names for a codec.
import type { EncoderInfo, EncoderList, Settings } from '../api/types';

/** The fields this screen edits; everything else is taken fresh from the back end's record when applying. */
const EDITED = [
  'fps',
  'bitrateMbps',
  'codec',
  'replaySeconds',
  'captureHeight',
  'recordHotkey',
  'showHotkey',
  'saveClipHotkey',
  'toggleBufferHotkey',
  'soundCues',
  'autostartReplay',
] as const;

export function mergeEdited(current: Settings, draft: Settings): Settings {
  const out: Settings = { ...current };
  for (const k of EDITED) (out as unknown as Record<string, unknown>)[k] = draft[k];
  return out;
}

export function editedDiffers(a: Settings | null, b: Settings | null): boolean {
  if (!a || !b) return false;
  return EDITED.some((k) => a[k] !== b[k]);
}

/** The encoder the back end picks for a codec: a hardware one first. */
export function encoderFor(list: EncoderList | null, codec: string): EncoderInfo | null {
  if (!list) return null;
  const c = codec.toLowerCase();
  return list.encoders.find((e) => e.codec === c && e.hardware) ?? list.encoders.find((e) => e.codec === c) ?? null;
}
