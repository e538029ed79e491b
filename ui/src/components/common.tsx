// Small building blocks shared by the screens.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { noticeLifetimeMs, type Notice } from '../lib/notices';
import { boundNumber } from '../lib/numbers';

/** A back-end error text, shown where the call was made, in the back end's words. */
export function ErrorLine({ text, testId }: { text: string | null | undefined; testId?: string }) {
  if (!text) return null;
  return (
    <div class="error" role="alert" data-testid={testId}>
      {text}
    </div>
  );
}

export function WarningLine({ text, testId }: { text: string | null | undefined; testId?: string }) {
  if (!text) return null;
  return (
    <div class="warning" role="status" data-testid={testId}>
      {text}
    </div>
  );
}

/**
 * Room kept for a status or error line, taken whether or not there is one, so the line
 * appearing or going moves nothing under the pointer. A long text still shows whole.
 */
export function StatusSlot({
  children,
  testId,
  lines = 1,
}: {
  children?: ComponentChildren;
  testId?: string;
  lines?: 1 | 2;
}) {
  return (
    <div class={`status-slot lines-${lines}`} data-testid={testId}>
      {children}
    </div>
  );
}

export function Panel({
  title,
  actions,
  children,
  class: cls,
  label,
}: {
  title?: string;
  actions?: ComponentChildren;
  children: ComponentChildren;
  class?: string;
  label?: string;
}) {
  return (
    <section class={`glass panel rise ${cls ?? ''}`} aria-label={label ?? title}>
      {(title || actions) && (
        <div class="panel-head">
          {title && <h2 class="grow">{title}</h2>}
          {actions}
        </div>
      )}
      {children}
    </section>
  );
}

export function ScreenHead({ title, sub, children }: { title: string; sub?: string; children?: ComponentChildren }) {
  return (
    <header class="screen-head">
      <div class="grow">
        <h1>{title}</h1>
        {sub && <p class="sub">{sub}</p>}
      </div>
      {children}
    </header>
  );
}

export function Stat({ label, value, testId }: { label: string; value: ComponentChildren; testId?: string }) {
  return (
    <div class="stat">
      <div class="k">{label}</div>
      <div class="v" data-testid={testId}>
        {value}
      </div>
    </div>
  );
}

/** A level between 0 and 1 as a horizontal meter. */
export function Meter({ level, label }: { level: number | null; label: string }) {
  const v = level === null || !Number.isFinite(level) ? 0 : Math.max(0, Math.min(1, level));
  return (
    <div class="meter" role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={1} aria-valuenow={v}>
      <div style={{ width: `${v * 100}%` }} />
    </div>
  );
}

/**
 * A modal question with a confirm and a cancel button; Escape cancels. Render it outside any
 * panel: a panel's blur and rise animation make it the frame of what is fixed inside it, and
 * the dimming would cover that panel only.
 */
export function ConfirmDialog({
  title,
  text,
  confirm,
  danger,
  onConfirm,
  onCancel,
}: {
  title: string;
  text: string;
  confirm: string;
  danger?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const cancelRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    cancelRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onCancel();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onCancel]);
  return (
    <div class="scrim" onClick={(e) => e.target === e.currentTarget && onCancel()}>
      <div
        class="glass dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="dlg-title"
        aria-describedby="dlg-text"
      >
        <h2 id="dlg-title">{title}</h2>
        <p id="dlg-text" class="muted" style={{ margin: 0 }}>
          {text}
        </p>
        <div class="row" style={{ justifyContent: 'flex-end' }}>
          <button class="btn" ref={cancelRef} onClick={onCancel}>
            Cancel
          </button>
          <button class={`btn ${danger ? 'danger' : 'primary'}`} onClick={onConfirm}>
            {confirm}
          </button>
        </div>
      </div>
    </div>
  );
}

/** The notices, newest at the bottom, in the side bar's free room above the profile line. */
export function Notices({ notices, dismiss }: { notices: Notice[]; dismiss: (id: number) => void }) {
  return (
    <div class="notices" aria-live="polite" data-testid="notices">
      {notices.map((n) => (
        <NoticeItem key={n.id} notice={n} onDismiss={dismiss} />
      ))}
    </div>
  );
}

function NoticeItem({ notice, onDismiss }: { notice: Notice; onDismiss: (id: number) => void }) {
  const { id, tone, text, pending } = notice;
  useEffect(() => {
    const t = setTimeout(() => onDismiss(id), noticeLifetimeMs(tone, pending));
    return () => clearTimeout(t);
  }, [id, tone, pending, onDismiss]);
  return (
    <div class={`glass notice ${tone}`} role={tone === 'error' ? 'alert' : 'status'} data-tone={tone}>
      <span class="text">{text}</span>
      <button class="btn ghost small" aria-label="Dismiss" onClick={() => onDismiss(id)}>
        ✕
      </button>
    </div>
  );
}

/**
 * A whole-number field that keeps what is being typed while it has the focus, so a re-render
 * never undoes a keystroke. A number past the bounds is held to them, and the line under the
 * field (room kept for it) says what was changed.
 */
export function NumberField({
  label,
  value,
  min,
  max,
  step,
  onChange,
  testId,
  suffix,
  unit,
}: {
  label: string;
  value: number;
  min: number;
  max: number;
  step?: number;
  onChange: (v: number) => void;
  testId?: string;
  suffix?: string;
  unit?: string;
}) {
  const [typed, setTyped] = useState<string | null>(null);
  // The note speaks of the value it gave; once the value is set from elsewhere (undo, a profile) it goes.
  const [noted, setNoted] = useState<{ text: string | null; value: number } | null>(null);
  const note = noted && noted.value === value ? noted.text : null;
  const noteId = testId ? `${testId}-note` : undefined;
  return (
    <div class="field">
      <label class="label" for={testId}>
        {label}
      </label>
      <span class="row" style={{ gap: '6px', flexWrap: 'nowrap' }}>
        <input
          type="number"
          id={testId}
          class={note ? 'corrected' : undefined}
          value={typed ?? String(value)}
          min={min}
          max={max}
          step={step ?? 1}
          data-testid={testId}
          aria-describedby={note ? noteId : undefined}
          onInput={(e) => {
            const text = (e.currentTarget as HTMLInputElement).value;
            setTyped(text);
            // The browser does not hold a typed number to min/max; the field does, and says so.
            const kept = boundNumber(text, { min, max, whole: true, unit: unit ?? suffix });
            if (!kept) return;
            setNoted({ text: kept.note, value: kept.value });
            onChange(kept.value);
          }}
          onBlur={() => setTyped(null)}
        />
        {suffix && <span class="low">{suffix}</span>}
      </span>
      <span class="field-note" id={noteId} data-testid={noteId} role="status">
        {note}
      </span>
    </div>
  );
}
