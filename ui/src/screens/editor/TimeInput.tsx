// A seconds field of the editor.
import { useState } from 'preact/hooks';

/** A seconds field that keeps what is being typed until it is committed (change, Enter). */
export function TimeInput({
  label,
  value,
  onCommit,
  max,
  step,
  corrected,
  describedBy,
}: {
  label: string;
  value: number;
  onCommit: (v: number, text: string) => void;
  max?: number;
  step?: number;
  corrected?: boolean;
  describedBy?: string;
}) {
  const [typed, setTyped] = useState<string | null>(null);
  const commit = (text: string) => {
    setTyped(null);
    const v = Number(text);
    if (text.trim() !== '' && Number.isFinite(v)) onCommit(v, text);
  };
  return (
    <input
      type="number"
      class={corrected ? 'time corrected' : 'time'}
      step={step ?? 0.1}
      min={0}
      max={max}
      value={typed ?? String(value)}
      aria-label={label}
      aria-describedby={corrected ? describedBy : undefined}
      onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value)}
      onChange={(e) => commit((e.currentTarget as HTMLInputElement).value)}
    />
  );
}
