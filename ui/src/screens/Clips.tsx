// The clip library: thumbnails, a player and the file actions.
import { useEffect, useRef, useState } from 'preact/hooks';
import { assetUrl, errorText } from '../api/bridge';
import { api } from '../api/commands';
import type { ClipEntry } from '../api/types';
import { useClips } from '../app/clips';
import { useNav } from '../app/nav';
import { useNotify } from '../app/notices';
import { ConfirmDialog, ErrorLine, Panel, ScreenHead } from '../components/common';
import { formatBytes, formatDate, formatDuration, formatResolution, titleParts } from '../lib/format';
import { findClip, playableUrl } from '../lib/clips';
import { useReleasingImageRef, useReleasingMediaRef } from '../lib/hooks';

function Thumb({ clip }: { clip: ClipEntry }) {
  const [failed, setFailed] = useState(false);
  const ref = useReleasingImageRef();
  if (!clip.thumbnail || failed) return <span class="low">No preview</span>;
  return <img ref={ref} src={assetUrl(clip.thumbnail)} alt="" loading="lazy" onError={() => setFailed(true)} />;
}

/** A title cut in the middle when it does not fit: the end, with the time, always shows. */
function MiddleCut({ text }: { text: string }) {
  const [head, tail] = titleParts(text);
  return (
    <span class="title middle-cut" title={text} aria-label={text} data-testid="clip-title">
      <span class="head" aria-hidden="true">
        {head}
      </span>
      <span class="tail" aria-hidden="true">
        {tail}
      </span>
    </span>
  );
}

function ClipCard({ clip, current, onSelect }: { clip: ClipEntry; current: boolean; onSelect: () => void }) {
  const details = [formatResolution(clip.width, clip.height), clip.codec].filter(Boolean).join(' · ');
  return (
    <article class="clip rise" aria-current={current} data-testid="clip-card" data-path={clip.path}>
      <button class="thumb" onClick={onSelect} aria-label={`Play ${clip.title}`}>
        <Thumb clip={clip} />
        <span class="dur mono">{formatDuration(clip.durationSecs)}</span>
      </button>
      <div class="meta">
        <MiddleCut text={clip.title} />
        <span class="low">
          {formatDate(clip.createdAtMs)} · {formatBytes(clip.sizeBytes)}
        </span>
        <span class="low">{details || clip.target || '\u00a0'}</span>
      </div>
    </article>
  );
}

function Player({ clip }: { clip: ClipEntry }) {
  const notify = useNotify();
  const { selectClip, refreshClips } = useClips();
  const { openEditor } = useNav();
  const playerRef = useReleasingMediaRef<HTMLVideoElement>();
  const [actionError, setActionError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [videoError, setVideoError] = useState<string | null>(null);

  const panel = useRef<HTMLDivElement>(null);
  useEffect(() => {
    setActionError(null);
    setVideoError(null);
    // A clip picked further down the grid: bring its player into view.
    panel.current?.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
  }, [clip.path]);

  const run = async (f: () => Promise<unknown>) => {
    setActionError(null);
    try {
      await f();
    } catch (e) {
      setActionError(errorText(e));
    }
  };

  const remove = async () => {
    setConfirming(false);
    await run(async () => {
      await api.deleteClip(clip.path);
      notify('info', `Deleted ${clip.title}`);
      selectClip(null);
      await refreshClips();
    });
  };

  return (
    <>
      <Panel title={clip.title} label="Player">
        <div class="player" ref={panel}>
          <div>
            <video
              ref={playerRef}
              key={clip.path}
              src={playableUrl(clip.path)}
              controls
              preload="metadata"
              data-testid="player-video"
              aria-label={`Video of ${clip.title}`}
              onError={() => setVideoError('This clip cannot be played here.')}
            />
            <ErrorLine text={videoError} />
          </div>
          <div style={{ display: 'flex', flexDirection: 'column', gap: '12px' }}>
            <dl class="kv">
              <dt>Length</dt>
              <dd>{formatDuration(clip.durationSecs)}</dd>
              <dt>Size</dt>
              <dd>{formatBytes(clip.sizeBytes)}</dd>
              <dt>Created</dt>
              <dd>{formatDate(clip.createdAtMs)}</dd>
              {clip.width > 0 && (
                <>
                  <dt>Picture</dt>
                  <dd>
                    {formatResolution(clip.width, clip.height)}
                    {clip.fps ? ` at ${clip.fps} fps` : ''}
                  </dd>
                </>
              )}
              {clip.codec && (
                <>
                  <dt>Codec</dt>
                  <dd>{clip.codec}</dd>
                </>
              )}
              {clip.target && (
                <>
                  <dt>Source</dt>
                  <dd>{clip.target}</dd>
                </>
              )}
              <dt>File</dt>
              <dd class="low">{clip.path}</dd>
            </dl>
            <div class="row">
              <button class="btn primary" onClick={() => openEditor(clip.path)} data-testid="edit-clip">
                Edit
              </button>
              <button class="btn" onClick={() => void run(() => api.openClip(clip.path))} data-testid="open-clip">
                Open
              </button>
              <button class="btn" onClick={() => void run(() => api.revealClip(clip.path))} data-testid="reveal-clip">
                Show in folder
              </button>
              <button class="btn danger" onClick={() => setConfirming(true)} data-testid="delete-clip">
                Delete
              </button>
            </div>
            <ErrorLine text={actionError} testId="clip-action-error" />
          </div>
        </div>
      </Panel>
      {confirming && (
        <ConfirmDialog
          title="Delete this clip?"
          text={`${clip.title} and its thumbnail will be removed from the clip folder. This cannot be undone.`}
          confirm="Delete"
          danger
          onConfirm={() => void remove()}
          onCancel={() => setConfirming(false)}
        />
      )}
    </>
  );
}

export function ClipsScreen() {
  const library = useClips();
  const [folderError, setFolderError] = useState<string | null>(null);
  const clips = library.clips ?? [];
  const current = findClip(clips, library.selectedClip);

  useEffect(() => {
    void library.refreshClips();
  }, []);

  return (
    <div class="screen" data-testid="screen-clips">
      <ScreenHead
        title="Clips"
        sub={library.clips ? `${clips.length} ${clips.length === 1 ? 'clip' : 'clips'}, newest first` : 'Loading…'}
      >
        <button class="btn" onClick={() => void library.refreshClips()} data-testid="refresh-clips">
          Refresh
        </button>
        <button
          class="btn"
          data-testid="open-folder"
          onClick={async () => {
            setFolderError(null);
            try {
              await api.openClipDirectory();
            } catch (e) {
              setFolderError(errorText(e));
            }
          }}
        >
          Open folder
        </button>
      </ScreenHead>
      <ErrorLine text={library.clipsError} testId="clips-error" />
      <ErrorLine text={folderError} testId="folder-error" />
      {current && <Player clip={current} />}
      {library.clips && clips.length === 0 && !library.clipsError && (
        <div class="glass empty">
          No clips yet. Start the replay buffer on the Capture screen and press the save-clip hotkey.
        </div>
      )}
      <div class="clips" data-testid="clip-grid">
        {clips.map((c) => (
          <ClipCard
            key={c.path}
            clip={c}
            current={current?.path === c.path}
            onSelect={() => library.selectClip(c.path)}
          />
        ))}
      </div>
    </div>
  );
}
