import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../api/bridge';
import { ClickGuard } from './clickGuard';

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

/**
 * One place whose button changes meaning with `state` (Start becomes Stop, Apply becomes
 * Saving…). `guarded(act)` is a click handler that acts once per click: the second click of
 * a double click, or a click meant for the button that stood there a moment ago, does nothing.
 */
export function useClickGuard(state: unknown): (act: () => unknown) => () => void {
  const guard = useRef<ClickGuard | null>(null);
  if (!guard.current) guard.current = new ClickGuard();
  const last = useRef(state);
  if (last.current !== state) {
    last.current = state;
    guard.current.changed(performance.now());
  }
  const g = guard.current;
  return (act) => () => {
    if (g.accept(performance.now())) void act();
  };
}

/** Lets go of a media element's player: its decoder, buffers and threads go at once, not at the next collection. */
export function releaseMedia(v: HTMLMediaElement): void {
  v.pause();
  v.removeAttribute('src');
  v.load();
}

/**
 * Lets go of an image's decoded picture. A removed <img> keeps it until the element is
 * collected, and a clip's thumbnail is a whole captured frame (8 MB at 1080p).
 */
export function releaseImage(img: HTMLImageElement): void {
  img.removeAttribute('src');
}

function useReleasingRef<T extends Element>(release: (el: T) => void, also?: { current: T | null }) {
  const held = useRef<T | null>(null);
  return useCallback((el: T | null) => {
    if (held.current && held.current !== el) release(held.current);
    held.current = el;
    if (also) also.current = el;
  }, []);
}

/**
 * A ref for a <video> or <audio> that releases the element's player once the element leaves
 * (another clip, another screen). A removed element is only paused, and its player would
 * stay until the element is collected. `also` receives the element too.
 */
export function useReleasingMediaRef<T extends HTMLMediaElement>(also?: { current: T | null }): (el: T | null) => void {
  return useReleasingRef<T>(releaseMedia, also);
}

/** A ref for an <img> that lets go of its picture once the element leaves. */
export function useReleasingImageRef(): (el: HTMLImageElement | null) => void {
  return useReleasingRef<HTMLImageElement>(releaseImage);
}
