// The page's own title bar: the system draws none around this window.
import { useEffect, useState } from 'preact/hooks';
import { windowControls } from '../api/bridge';
import type { RecordingStatus, ReplayStatus } from '../api/types';
import { formatDuration } from '../lib/format';

export function TitleBar({
  replay,
  recording,
  saving,
}: {
  replay: ReplayStatus | null;
  recording: RecordingStatus | null;
  saving: boolean;
}) {
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    const sync = () => void windowControls.isMaximized().then(setMaximized, () => undefined);
    // A resize by dragging fires many events; ask once it settles.
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onResize = () => {
      clearTimeout(timer);
      timer = setTimeout(sync, 200);
    };
    sync();
    window.addEventListener('resize', onResize);
    return () => {
      clearTimeout(timer);
      window.removeEventListener('resize', onResize);
    };
  }, []);

  const onDragStart = (e: MouseEvent) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest('button')) return;
    if (e.detail === 2) void windowControls.toggleMaximize();
    else void windowControls.startDragging();
  };

  return (
    <header class="titlebar">
      <div class="drag" onMouseDown={onDragStart} data-testid="titlebar-drag">
        <span class="brand">
          <img src="/pelko-clips-144.png" alt="" />
          Pelko Clips
        </span>
        <span class="glance" data-testid="glance">
          <span
            class="chip"
            title={
              replay?.running
                ? `Replay buffer: a clip saved now is ${formatDuration(replay.bufferedSecs)} long (replay length ${formatDuration(replay.windowSecs)})`
                : 'Replay buffer'
            }
            data-testid="glance-replay"
          >
            <span class={`dot ${replay?.running ? 'on' : ''}`} />
            {replay?.running
              ? `Replay · clip ${formatDuration(replay.bufferedSecs)}${saving ? ' · saving' : ''}`
              : 'Replay off'}
          </span>
          {recording?.recording && (
            <span class="chip" title="Recording">
              <span class="dot rec" />
              REC {formatDuration(recording.elapsedSecs)}
            </span>
          )}
        </span>
      </div>
      <div class="winbtns">
        <button class="winbtn" aria-label="Minimise" title="Minimise" onClick={() => void windowControls.minimize()}>
          <svg viewBox="0 0 12 12" aria-hidden="true">
            <path d="M1 6h10" stroke="currentColor" stroke-width="1.2" />
          </svg>
        </button>
        <button
          class="winbtn"
          aria-label={maximized ? 'Restore' : 'Maximise'}
          title={maximized ? 'Restore' : 'Maximise'}
          onClick={() =>
            void windowControls
              .toggleMaximize()
              .then(() => windowControls.isMaximized().then(setMaximized, () => undefined))
          }
        >
          <svg viewBox="0 0 12 12" aria-hidden="true">
            {maximized ? (
              <path d="M3 1.5h7.5V9M1.5 3h7.5v7.5H1.5z" fill="none" stroke="currentColor" stroke-width="1.2" />
            ) : (
              <rect x="1.5" y="1.5" width="9" height="9" fill="none" stroke="currentColor" stroke-width="1.2" />
            )}
          </svg>
        </button>
        <button class="winbtn close" aria-label="Close" title="Close" onClick={() => void windowControls.close()}>
          <svg viewBox="0 0 12 12" aria-hidden="true">
            <path d="M1.5 1.5l9 9M10.5 1.5l-9 9" stroke="currentColor" stroke-width="1.2" />
          </svg>
        </button>
      </div>
    </header>
  );
}
