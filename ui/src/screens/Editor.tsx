// The clip editor: kept ranges with speeds, sound, music and fades, exported through the back end.
import { useEffect, useReducer, useRef, useState } from 'preact/hooks';
import { errorText, mediaUrl } from '../api/bridge';
import { api, listen } from '../api/commands';
import type { ClipEntry } from '../api/types';
import { useApp } from '../app/model';
import { ErrorLine, Panel, ScreenHead, WarningLine } from '../components/common';
import { baseName, formatPercent, formatTimecode } from '../lib/format';
import { editProblem, editReducer, MAX_SPEED, MIN_SPEED, newEdit, markShift, outputDuration, rulerMarks, segmentOutputSecs, splitIndex, toProject, type EditState } from '../lib/edit';
import { exportReducer, idleExport, newClipPaths } from '../lib/exportJob';
import { usePoll } from '../lib/hooks';
import { findClip, playableUrl } from './Clips';

const SPEEDS = [0.25, 0.5, 0.75, 1, 1.25, 1.5, 2, 3, 4];
const EXPORT_POLL_MS = 500;

const FILM_FRAMES = 10;

/**
 * Frames of the clip spread along the timeline, drawn from a player of their own that seeks
 * from one to the next. Any failure leaves the strip empty; the timeline works without it.
 */
function Filmstrip({ src, duration }: { src: string; duration: number }) {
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
    })().catch(() => undefined);
    return () => {
      cancelled = true;
      v.removeAttribute('src');
      v.load();
    };
  }, [src, duration]);
  return (
    <div class="filmstrip" aria-hidden="true">
      {Array.from({ length: FILM_FRAMES }, (_, i) => (
        <canvas key={i} width={128} height={72} ref={(el) => {
            canvases.current[i] = el;
          }} data-testid="film-frame" />
      ))}
    </div>
  );
}

function Timeline({ src, edit, time, duration, selected, onSeek, onSelect, onShift }: { src: string; edit: EditState; time: number; duration: number; selected: number; onSeek: (t: number) => void; onSelect: (i: number) => void; onShift: (i: number, start: number) => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const pct = (t: number) => (duration > 0 ? (t / duration) * 100 : 0);
  const timeAt = (clientX: number) => {
    const r = ref.current!.getBoundingClientRect();
    return Math.max(0, Math.min(duration, ((clientX - r.left) / r.width) * duration));
  };

  const dragSegment = (i: number, e: MouseEvent) => {
    e.stopPropagation();
    onSelect(i);
    const startX = e.clientX;
    const startSec = edit.segments[i].startSec;
    const width = ref.current!.getBoundingClientRect().width;
    const move = (m: MouseEvent) => onShift(i, startSec + ((m.clientX - startX) / width) * duration);
    const up = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };

  return (
    <div
      class="timeline"
      ref={ref}
      role="slider"
      tabIndex={0}
      aria-label="Timeline"
      aria-valuemin={0}
      aria-valuemax={duration}
      aria-valuenow={time}
      aria-valuetext={formatTimecode(time)}
      data-testid="timeline"
      onMouseDown={(e) => onSeek(timeAt(e.clientX))}
      onKeyDown={(e) => {
        const step = e.shiftKey ? 5 : 0.5;
        if (e.key === 'ArrowRight') onSeek(Math.min(duration, time + step));
        else if (e.key === 'ArrowLeft') onSeek(Math.max(0, time - step));
        else if (e.key === 'Home') onSeek(0);
        else if (e.key === 'End') onSeek(duration);
        else return;
        e.preventDefault();
      }}
    >
      <Filmstrip src={src} duration={duration} />
      {rulerMarks(duration).map((m) => (
        <span key={`t${m}`}>
          <span class="tick" style={{ left: `${pct(m)}%` }} />
          <span class="mark mono" style={{ left: `${pct(m)}%`, transform: markShift(m, duration) }}>
            {formatTimecode(m)}
          </span>
        </span>
      ))}
      {edit.segments.map((s, i) => (
        <div
          key={i}
          class={`seg ${i === selected ? 'sel' : ''}`}
          style={{ left: `${pct(s.startSec)}%`, width: `${Math.max(0.5, pct(s.endSec - s.startSec))}%` }}
          title={`Segment ${i + 1}: ${formatTimecode(s.startSec)} – ${formatTimecode(s.endSec)} at ${s.speed}×`}
          onMouseDown={(e) => dragSegment(i, e)}
          data-testid="timeline-segment"
        >
          {i + 1}
          {s.speed !== 1 ? ` · ${s.speed}×` : ''}
        </div>
      ))}
      <div class="head" style={{ left: `${pct(time)}%` }} />
    </div>
  );
}

/** A seconds field that keeps what is being typed until it is committed (change, Enter). */
function TimeInput({ label, value, onChange, max, step }: { label: string; value: number; onChange: (v: number) => void; max?: number; step?: number }) {
  const [typed, setTyped] = useState<string | null>(null);
  const commit = (text: string) => {
    setTyped(null);
    const v = Number(text);
    if (text.trim() !== '' && Number.isFinite(v)) onChange(v);
  };
  return (
    <input
      type="number"
      step={step ?? 0.1}
      min={0}
      max={max}
      value={typed ?? String(value)}
      aria-label={label}
      style={{ width: '76px' }}
      onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value)}
      onChange={(e) => commit((e.currentTarget as HTMLInputElement).value)}
    />
  );
}

function EditorBody({ clip }: { clip: ClipEntry }) {
  const app = useApp();
  const [edit, dispatch] = useReducer(editReducer, undefined, () => newEdit(clip.path, clip.durationSecs));
  const [job, dispatchJob] = useReducer(exportReducer, idleExport);
  const [available, setAvailable] = useState<boolean | null>(null);
  const [time, setTime] = useState(0);
  const [selected, setSelected] = useState(0);
  const [musicError, setMusicError] = useState<string | null>(null);
  const [cancelError, setCancelError] = useState<string | null>(null);
  const video = useRef<HTMLVideoElement>(null);
  const clipsBefore = useRef<string[]>([]);
  const fps = clip.fps > 0 ? clip.fps : 0;

  useEffect(() => {
    api.editorAvailable().then(setAvailable, () => setAvailable(false));
  }, []);

  // The sidecar's length is a good first guess; the player's own reading replaces it when it differs.
  const onMetadata = () => {
    const d = video.current?.duration;
    if (d && Number.isFinite(d) && Math.abs(d - edit.clipDuration) > 0.05) dispatch({ type: 'duration', value: d });
  };

  useEffect(() => {
    const offProgress = listen('editor:export-progress', (p) => dispatchJob({ type: 'progress', value: typeof p === 'number' ? p : 0 }));
    const offDone = listen('editor:export-done', () => {
      void (async () => {
        let status = null;
        try {
          status = await api.exportStatus();
        } catch {
          status = null;
        }
        const after = (await app.refreshClips()) ?? [];
        const found = newClipPaths(clipsBefore.current, after.map((c) => c.path)).find((p) => baseName(p).includes(' edit')) ?? null;
        dispatchJob({ type: 'done', status, found });
      })();
    });
    return () => {
      offProgress();
      offDone();
    };
  }, []);

  usePoll(
    async () => {
      try {
        dispatchJob({ type: 'status', status: await api.exportStatus() });
      } catch {
        // The done event still ends the export.
      }
    },
    EXPORT_POLL_MS,
    job.phase === 'running',
  );

  useEffect(() => {
    if (job.phase === 'finished') app.notify('success', `Export saved: ${baseName(job.output)}`);
    else if (job.phase === 'failed') app.notify('error', job.problem);
  }, [job.phase]);

  const seek = (t: number) => {
    setTime(t);
    if (video.current) video.current.currentTime = t;
  };

  const startExport = async () => {
    dispatchJob({ type: 'start' });
    clipsBefore.current = (app.clips ?? []).map((c) => c.path);
    try {
      await api.exportEdit(toProject(edit));
      dispatchJob({ type: 'started' });
    } catch (e) {
      dispatchJob({ type: 'refused', text: errorText(e) });
    }
  };

  const cancel = async () => {
    setCancelError(null);
    dispatchJob({ type: 'cancel' });
    try {
      // Commands run in the order sent, so this reaches an export that export_edit registered.
      await api.cancelExport();
    } catch (e) {
      setCancelError(errorText(e));
    }
  };

  const pickMusic = async () => {
    setMusicError(null);
    try {
      const m = await api.pickMusic();
      if (m) dispatch({ type: 'music', music: m });
    } catch (e) {
      setMusicError(errorText(e));
    }
  };

  const total = outputDuration(edit.segments);
  const problem = editProblem(edit);
  const busy = job.phase === 'running' || job.phase === 'starting';
  // Export takes Cancel's place when an export ends; a click aimed at Cancel just then
  // must not start a second export.
  const endedAt = useRef(0);
  const wasBusy = useRef(false);
  useEffect(() => {
    if (wasBusy.current && !busy) endedAt.current = performance.now();
    wasBusy.current = busy;
  }, [busy]);
  const exportClicked = () => {
    if (performance.now() - endedAt.current < 800) return;
    void startExport();
  };
  // The selection follows removals: it never points past the last segment.
  const current = Math.min(selected, edit.segments.length - 1);
  const seg = edit.segments[current];
  const frameStep = fps > 0 ? 1 / fps : 1 / 30;

  return (
    <>
      {available === false && (
        <WarningLine
          testId="editor-unavailable"
          text="Exporting needs FFmpeg, which Pelko Clips could not find. Put an ffmpeg program beside Pelko Clips (or into the binaries folder of a development build) and open the editor again. You can still watch and plan the edit."
        />
      )}
      <Panel title={clip.title} label="Preview">
        <video
          ref={video}
          src={playableUrl(clip.path)}
          preload="metadata"
          controls
          data-testid="editor-video"
          aria-label={`Video of ${clip.title}`}
          onTimeUpdate={() => setTime(video.current?.currentTime ?? 0)}
          onLoadedMetadata={onMetadata}
        />
        <Timeline src={mediaUrl(clip.path)} edit={edit} time={time} duration={edit.clipDuration} selected={current} onSeek={seek} onSelect={setSelected} onShift={(i, start) => dispatch({ type: 'shift', index: i, startSec: start })} />
        <div class="row">
          <span class="mono" data-testid="playhead">
            {formatTimecode(time)}
            {fps > 0 && ` · frame ${Math.round(time * fps)}`}
          </span>
          <button class="btn small" aria-label="One frame back" onClick={() => seek(Math.max(0, time - frameStep))}>
            ◀ frame
          </button>
          <button class="btn small" aria-label="One frame on" onClick={() => seek(Math.min(edit.clipDuration, time + frameStep))}>
            frame ▶
          </button>
          <span class="grow" style={{ flex: 1 }} />
          <button class="btn small" onClick={() => dispatch({ type: 'add', at: time })} data-testid="add-segment">
            Add segment here
          </button>
          <button class="btn small" disabled={splitIndex(edit.segments, time) < 0} onClick={() => dispatch({ type: 'split', at: time })} data-testid="split-segment">
            Split here
          </button>
        </div>
      </Panel>

      <div class="editor-grid">
        <Panel title="Segments" label="Segments">
          {edit.segments.length === 0 ? (
            <p class="muted">No segments. Add one at the playhead.</p>
          ) : (
            <table class="segments" data-testid="segments">
              <thead>
                <tr>
                  <th>#</th>
                  <th>Start (s)</th>
                  <th>End (s)</th>
                  <th>Speed</th>
                  <th>Length</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {edit.segments.map((s, i) => (
                  <tr key={i} class={i === current ? 'sel' : ''} onFocusIn={() => setSelected(i)} onClick={() => setSelected(i)}>
                    <td>{i + 1}</td>
                    <td>
                      <TimeInput label={`Start of segment ${i + 1}`} value={s.startSec} onChange={(v) => dispatch({ type: 'update', index: i, patch: { startSec: v } })} />
                    </td>
                    <td>
                      <TimeInput label={`End of segment ${i + 1}`} value={s.endSec} onChange={(v) => dispatch({ type: 'update', index: i, patch: { endSec: v } })} />
                    </td>
                    <td>
                      <select aria-label={`Speed of segment ${i + 1}`} value={String(s.speed)} onChange={(e) => dispatch({ type: 'update', index: i, patch: { speed: Number((e.currentTarget as HTMLSelectElement).value) } })}>
                        {SPEEDS.filter((v) => v >= MIN_SPEED && v <= MAX_SPEED).map((v) => (
                          <option key={v} value={String(v)}>
                            {v}×
                          </option>
                        ))}
                      </select>
                    </td>
                    <td class="mono">{formatTimecode(segmentOutputSecs(s))}</td>
                    <td>
                      <span class="row" style={{ gap: '4px', flexWrap: 'nowrap' }}>
                        <button class="btn ghost small" aria-label={`Move segment ${i + 1} earlier`} disabled={i === 0} onClick={() => dispatch({ type: 'move', index: i, by: -1 })}>
                          ↑
                        </button>
                        <button class="btn ghost small" aria-label={`Move segment ${i + 1} later`} disabled={i === edit.segments.length - 1} onClick={() => dispatch({ type: 'move', index: i, by: 1 })}>
                          ↓
                        </button>
                        <button class="btn ghost small" aria-label={`Remove segment ${i + 1}`} onClick={() => dispatch({ type: 'remove', index: i })} data-testid="remove-segment">
                          ✕
                        </button>
                      </span>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          {seg && (
            <div class="row">
              <button class="btn small" onClick={() => dispatch({ type: 'update', index: current, patch: { startSec: time } })}>
                Start at playhead
              </button>
              <button class="btn small" onClick={() => dispatch({ type: 'update', index: current, patch: { endSec: time } })}>
                End at playhead
              </button>
            </div>
          )}
        </Panel>

        <Panel title="Sound and fades" label="Sound and fades">
          <label class="field">
            <span class="label">Clip sound {formatPercent(edit.originalVolume)}</span>
            <input type="range" min={0} max={2} step={0.05} value={edit.originalVolume} onInput={(e) => dispatch({ type: 'volume', value: Number((e.currentTarget as HTMLInputElement).value) })} aria-label="Clip sound volume" />
          </label>
          <div class="field">
            <span class="label">Music</span>
            {edit.music ? (
              <>
                <span class="row">
                  <span data-testid="music-name">{edit.music.name}</span>
                  <button class="btn small" onClick={() => void pickMusic()}>
                    Change
                  </button>
                  <button class="btn ghost small" onClick={() => dispatch({ type: 'music', music: null })}>
                    Remove
                  </button>
                </span>
                <audio src={mediaUrl(edit.music.path)} controls preload="metadata" aria-label="Music preview" style={{ width: '100%' }} />
                <label class="field">
                  <span class="label">Music volume {formatPercent(edit.music.volume)}</span>
                  <input type="range" min={0} max={2} step={0.05} value={edit.music.volume} onInput={(e) => dispatch({ type: 'musicVolume', value: Number((e.currentTarget as HTMLInputElement).value) })} aria-label="Music volume" />
                </label>
              </>
            ) : (
              <span>
                <button class="btn small" onClick={() => void pickMusic()} data-testid="pick-music">
                  Choose music…
                </button>
              </span>
            )}
            <ErrorLine text={musicError} testId="music-error" />
          </div>
          <div class="row">
            <label class="field">
              <span class="label">Fade in (s)</span>
              <TimeInput label="Fade in in seconds" max={10} step={0.5} value={edit.fadeInSec} onChange={(v) => dispatch({ type: 'fades', fadeInSec: v })} />
            </label>
            <label class="field">
              <span class="label">Fade out (s)</span>
              <TimeInput label="Fade out in seconds" max={10} step={0.5} value={edit.fadeOutSec} onChange={(v) => dispatch({ type: 'fades', fadeOutSec: v })} />
            </label>
          </div>
        </Panel>
      </div>

      <Panel title="Export" label="Export">
        <div class="row">
          <span>
            Result: <strong class="mono" data-testid="output-duration">{formatTimecode(total)}</strong>
            <span class="low"> from {edit.segments.length} {edit.segments.length === 1 ? 'segment' : 'segments'}</span>
          </span>
          <span style={{ flex: 1 }} />
          {busy ? (
            <button class="btn danger" onClick={() => void cancel()} disabled={!!job.cancelling} data-testid="cancel-export">
              {job.cancelling ? 'Cancelling…' : 'Cancel'}
            </button>
          ) : (
            <button class="btn primary" disabled={!!problem || available === false} onClick={exportClicked} data-testid="export">
              Export
            </button>
          )}
        </div>
        {problem && !busy && <p class="low" style={{ margin: 0 }}>{problem}</p>}
        {job.phase === 'running' && (
          <div class="progress" role="progressbar" aria-label="Export progress" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(job.progress * 100)} data-testid="export-progress">
            <div style={{ width: `${job.progress * 100}%` }} />
          </div>
        )}
        {job.phase === 'running' && <span class="low mono">{Math.round(job.progress * 100)}% rendered</span>}
        {job.phase === 'finished' && (
          <p class="ok" style={{ margin: 0 }} data-testid="export-done">
            Saved as{' '}
            <button
              class="link"
              onClick={() => {
                app.selectClip(job.output);
                app.go('clips');
              }}
            >
              {baseName(job.output)}
            </button>
          </p>
        )}
        <ErrorLine text={job.phase === 'failed' ? job.problem : null} testId="export-error" />
        <ErrorLine text={cancelError} />
        {job.phase === 'ended' && <WarningLine text="The export ended, but its result was not reported. Look for it in the clip library." />}
      </Panel>
    </>
  );
}

export function EditorScreen() {
  const app = useApp();
  const clip = findClip(app.clips ?? [], app.editorClip);
  return (
    <div class="screen" data-testid="screen-editor">
      <ScreenHead title="Editor" sub="Keep the best parts, change their speed, add music and fades, then export a new clip.">
        <button class="btn" onClick={() => app.go('clips')}>
          Back to clips
        </button>
      </ScreenHead>
      {clip ? <EditorBody key={clip.path} clip={clip} /> : <div class="glass empty">Choose a clip in the library and press Edit.</div>}
    </div>
  );
}
