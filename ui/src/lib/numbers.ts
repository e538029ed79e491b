// Typed numbers held to a field's bounds, with a word on what was changed.

export interface NumberBounds {
  min: number;
  max: number;
  /** Whole numbers only. */
  whole?: boolean;
  /** Shown after the number in the note: "fps", "seconds". */
  unit?: string;
}

export interface Bounded {
  value: number;
  /** What was changed and why; null when the typed number stands. */
  note: string | null;
}

/** A number as the fields show it: up to three decimals, no trailing zeros. */
export function formatNumber(v: number): string {
  return String(Math.round(v * 1000) / 1000);
}

/** The number a field keeps for `text`, or null while the text is no number (empty, "-"). */
export function boundNumber(text: string, b: NumberBounds): Bounded | null {
  const typed = Number(text);
  if (text.trim() === '' || !Number.isFinite(typed)) return null;
  const rounded = b.whole ? Math.round(typed) : typed;
  const value = Math.min(b.max, Math.max(b.min, rounded));
  if (value === typed) return { value, note: null };
  const shown = `${formatNumber(value)}${b.unit ? ` ${b.unit}` : ''}`;
  if (typed < b.min) return { value, note: `Changed to ${shown}, the lowest allowed.` };
  if (typed > b.max) return { value, note: `Changed to ${shown}, the highest allowed.` };
  return { value, note: `Changed to ${shown}: whole numbers only.` };
}
