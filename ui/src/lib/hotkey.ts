// Turning a key press into the "Modifier+Key" text the hotkey settings hold.
import type { HotkeyStatus } from '../api/types';

export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

export type CaptureResult =
  | { kind: 'combo'; combo: string }
  | { kind: 'pending'; modifiers: string } // only modifiers held so far
  | { kind: 'clear' } // the user asked for no hotkey
  | { kind: 'cancel' };

const MODIFIER_CODES = new Set([
  'ControlLeft',
  'ControlRight',
  'AltLeft',
  'AltRight',
  'ShiftLeft',
  'ShiftRight',
  'MetaLeft',
  'MetaRight',
  'OSLeft',
  'OSRight',
  'AltGraph',
]);

const NAMED: Record<string, string> = {
  Space: 'Space',
  Enter: 'Enter',
  NumpadEnter: 'Enter',
  Tab: 'Tab',
  Backspace: 'Backspace',
  Delete: 'Delete',
  Insert: 'Insert',
  Home: 'Home',
  End: 'End',
  PageUp: 'PageUp',
  PageDown: 'PageDown',
  ArrowUp: 'Up',
  ArrowDown: 'Down',
  ArrowLeft: 'Left',
  ArrowRight: 'Right',
  PrintScreen: 'PrintScreen',
  Pause: 'Pause',
  ScrollLock: 'ScrollLock',
  Minus: 'Minus',
  Equal: 'Equal',
  Comma: 'Comma',
  Period: 'Period',
  Slash: 'Slash',
  Semicolon: 'Semicolon',
  Quote: 'Quote',
  BracketLeft: 'BracketLeft',
  BracketRight: 'BracketRight',
  Backslash: 'Backslash',
  Backquote: 'Backquote',
  NumpadAdd: 'NumpadAdd',
  NumpadSubtract: 'NumpadSubtract',
  NumpadMultiply: 'NumpadMultiply',
  NumpadDivide: 'NumpadDivide',
  NumpadDecimal: 'NumpadDecimal',
};

/** The key's name by its position (code), so that Shift or the keyboard layout do not change it. */
export function keyName(code: string): string | null {
  let m: RegExpMatchArray | null;
  if ((m = code.match(/^Key([A-Z])$/))) return m[1];
  if ((m = code.match(/^Digit([0-9])$/))) return m[1];
  if ((m = code.match(/^Numpad([0-9])$/))) return `Numpad${m[1]}`;
  if ((m = code.match(/^F([1-9]|1[0-9]|2[0-4])$/))) return `F${m[1]}`;
  return NAMED[code] ?? null;
}

function modifierText(p: KeyPress): string[] {
  const mods: string[] = [];
  if (p.ctrlKey) mods.push('Ctrl');
  if (p.altKey) mods.push('Alt');
  if (p.shiftKey) mods.push('Shift');
  if (p.metaKey) mods.push('Super');
  return mods;
}

/**
 * One key-down while a hotkey field listens. Escape cancels; Backspace or Delete alone clears;
 * a key that has no name here is ignored (stays pending).
 */
export function captureKey(p: KeyPress): CaptureResult {
  const mods = modifierText(p);
  if (MODIFIER_CODES.has(p.code) || ['Control', 'Alt', 'Shift', 'Meta', 'AltGraph'].includes(p.key)) {
    return { kind: 'pending', modifiers: mods.join('+') };
  }
  if (mods.length === 0 && p.code === 'Escape') return { kind: 'cancel' };
  if (mods.length === 0 && (p.code === 'Backspace' || p.code === 'Delete')) return { kind: 'clear' };
  const name = keyName(p.code);
  if (!name) return { kind: 'pending', modifiers: mods.join('+') };
  return { kind: 'combo', combo: [...mods, name].join('+') };
}

/** The four hotkey settings with their labels, in the order the settings screen shows them. */
export const HOTKEY_FIELDS = [
  { key: 'saveClipHotkey', label: 'Save clip' },
  { key: 'toggleBufferHotkey', label: 'Start or stop the replay buffer' },
  { key: 'recordHotkey', label: 'Start or stop recording' },
  { key: 'showHotkey', label: 'Show the window' },
] as const;

export type HotkeyKey = (typeof HOTKEY_FIELDS)[number]['key'];

/** Hotkey settings that hold the same combination as an earlier one (only the first would bind). */
export function duplicateHotkeys(values: Record<HotkeyKey, string>): Set<HotkeyKey> {
  const seen = new Map<string, HotkeyKey>();
  const dup = new Set<HotkeyKey>();
  // The back end binds in this order, so the earlier one wins.
  const order: HotkeyKey[] = ['recordHotkey', 'toggleBufferHotkey', 'saveClipHotkey', 'showHotkey'];
  for (const k of order) {
    const v = values[k].trim().toLowerCase();
    if (!v) continue;
    if (seen.has(v)) dup.add(k);
    else seen.set(v, k);
  }
  return dup;
}

/**
 * The capture screen's line about the save-clip hotkey: the keys the back end reports as bound
 * (the desktop may name them its own way), or why pressing the stored combination does nothing.
 */
export function saveClipHint(stored: string, status: HotkeyStatus | null): string {
  if (!status) return stored.trim() ? `Press ${stored} to save a clip.` : 'Press the save-clip hotkey to save a clip.';
  const bound = status.bound.saveClipHotkey;
  if (bound) return `Press ${bound} to save a clip.`;
  if (!stored.trim()) return 'No save-clip hotkey is set; use the button.';
  return `The save-clip hotkey ${stored} does not work${status.failures ? ` (${status.failures})` : ''}; use the button.`;
}

/** Keys that type something (or edit text) when pressed alone or with Shift only. */
const TYPING_KEY =
  /^([A-Z0-9]|Numpad[0-9]|Numpad(Add|Subtract|Multiply|Divide|Decimal)|Space|Enter|Tab|Backspace|Minus|Equal|Comma|Period|Slash|Semicolon|Quote|BracketLeft|BracketRight|Backslash|Backquote)$/i;

/**
 * True for a combination that types a character in every other program ("A", "Shift+1"):
 * bound globally, it takes that key away from them.
 */
export function takesATypingKey(combo: string): boolean {
  const parts = combo
    .split('+')
    .map((p) => p.trim())
    .filter(Boolean);
  if (parts.length === 0) return false;
  const key = parts[parts.length - 1];
  const mods = parts.slice(0, -1).map((m) => m.toLowerCase());
  return mods.every((m) => m === 'shift') && TYPING_KEY.test(key);
}
