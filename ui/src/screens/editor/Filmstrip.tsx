// The frames of a clip along the editor's timeline.
import { useEffect, useRef } from 'preact/hooks';
import { releaseMedia } from '../../lib/hooks';

const FILM_FRAMES = 10;

/**
 * Frames of the clip spread along the timeline, drawn from a player of their own that seeks
 * from one to the next. Any failure leaves the strip empty; the timeline works without it.
 */
export function Filmstrip({ src, duration }: { src: string; duration: number }) {
  const canvases = useRef<(HTMLCanvasElement | null)[]>([]);
  useEffect(() => {
    if (!src || !(duration > 0)) return;
    let cancelled = false;
    const v = document.createElement('video');
    v.muted = true;
    v.preload = 'auto';
    const once = (event: string) =>
      new Promise<void>((resolve, reject) => {
        const ok = () => {
          v.removeEventListener('error', bad);
          resolve();
        };
        const bad = () => {
          v.removeEventListener(event, ok);
          reject(new Error('frame unavailable'));
        };
        v.addEventListener(event, ok, { once: true });
        v.addEventListener('error', bad, { once: true });
      });
    (async () => {
      const loaded = once('loadeddata');
      v.src = src;
      await loaded;
      for (let i = 0; i < FILM_FRAMES && !cancelled; i++) {
        const seeked = once('seeked');
        v.currentTime = (duration * (i + 0.5)) / FILM_FRAMES;
        await seeked;
        const c = canvases.current[i];
        if (c && !cancelled) {
          c.getContext('2d')?.drawImage(v, 0, 0, c.width, c.height);
          c.dataset.drawn = String(v.currentTime);
        }
      }
      // The strip is drawn: its player is not needed while the editor stays open.
      releaseMedia(v);
    })().catch(() => releaseMedia(v));
    return () => {
      cancelled = true;
      releaseMedia(v);
    };
  }, [src, duration]);
  return (
    <div class="filmstrip" aria-hidden="true">
      {Array.from({ length: FILM_FRAMES }, (_, i) => (
        <canvas
          key={i}
          width={128}
          height={72}
          ref={(el) => {
            canvases.current[i] = el;
          }}
          data-testid="film-frame"
        />
      ))}
    </div>
  );
}
