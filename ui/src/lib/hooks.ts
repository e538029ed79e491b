import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../api/bridge';

/** True while the page is visible; polling stops while the window is minimised or hidden. */
export function usePageVisible(): boolean {
  const [visible, setVisible] = useState(() => document.visibilityState !== 'hidden');
  useEffect(() => {
    const on = () => setVisible(document.visibilityState !== 'hidden');
    document.addEventListener('visibilitychange', on);
    return () => document.removeEventListener('visibilitychange', on);
  }, []);
  return visible;
}

/**
 * Calls `tick` every `intervalMs` while `enabled` and the page is visible. A tick starts only after
 * the previous one settled, so a slow reply never piles calls up.
 */
export function usePoll(tick: () => Promise<unknown> | void, intervalMs: number, enabled: boolean): void {
  const visible = usePageVisible();
  const fn = useRef(tick);
  fn.current = tick;
  useEffect(() => {
    if (!enabled || !visible) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const run = async () => {
      try {
        await fn.current();
      } catch {
        // The tick reports its own errors.
      }
      if (!stopped) timer = setTimeout(run, intervalMs);
    };
    timer = setTimeout(run, intervalMs);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [enabled, visible, intervalMs]);
}

/** State for one call's error text, shown where the call was made. */
export function useErrorText(): [string | null, (e: unknown) => void, () => void] {
  const [text, setText] = useState<string | null>(null);
  return [text, (e) => setText(e === null ? null : errorText(e)), () => setText(null)];
}
