// The clip editor: kept ranges with speeds, sound, music and fades, exported through the back end.
import { useEffect, useReducer, useRef, useState } from 'preact/hooks';
import { errorText, mediaUrl } from '../api/bridge';
import { api, listen } from '../api/commands';
import type { ClipEntry } from '../api/types';
import { useApp } from '../app/model';
import { ErrorLine, Panel, ScreenHead, WarningLine } from '../components/common';
import { baseName, formatPercent, formatTimecode } from '../lib/format';
import { boundFade, editProblem, editReducer, fadesWarning, MAX_FADE, MAX_SPEED, MIN_SPEED, newEdit, markShift, outputDuration, rulerMarks, segmentFieldNotes, segmentOutputSecs, splitIndex, toProject, type EditAction, type EditState, type SegmentField } from '../lib/edit';
import { exportReducer, idleExport, newClipPaths } from '../lib/exportJob';
import { releaseMedia, useClickGuard, usePoll, useReleasingMediaRef } from '../lib/hooks';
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
        <canvas key={i} width={128} height={72} ref={(el) => {
            canvases.current[i] = el;
          }} data-testid="film-frame" />
      ))}
    </div>
  );
}

/** How far the pointer may wander on a segment before a press becomes a drag instead of a click. */
const DRAG_SLOP_PX = 4;

/**
 * The clip's time line: a press anywhere seeks there (and a drag across it scrubs); a press on a
 * segment also selects it, and dragging it moves it; its edges drag its start and end.
 */
function Timeline({ src, edit, time, duration, selected, onSeek, onSelect, onShift, onTrim }: { src: string; edit: EditState; time: number; duration: number; selected: number; onSeek: (t: number) => void; onSelect: (i: number) => void; onShift: (i: number, start: number) => void; onTrim: (i: number, edge: 'start' | 'end', at: number) => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const pct = (t: number) => (duration > 0 ? (t / duration) * 100 : 0);
  const timeAt = (clientX: number) => {
    const r = ref.current!.getBoundingClientRect();
    return Math.max(0, Math.min(duration, ((clientX - r.left) / r.width) * duration));
  };

  const follow = (move: (m: MouseEvent) => void) => {
    const up = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };

  const press = (e: MouseEvent) => {
    if (e.button !== 0 || !(duration > 0)) return;
    e.preventDefault(); // no text selection while dragging; the slider keeps the focus
    ref.current?.focus();
    const target = e.target as HTMLElement;
    const segEl = target.closest<HTMLElement>('[data-seg]');
    const i = segEl ? Number(segEl.dataset.seg) : -1;
    const edge = target.dataset.edge as 'start' | 'end' | undefined;
    if (i >= 0) onSelect(i);
    if (i >= 0 && edge) {
      follow((m) => onTrim(i, edge, timeAt(m.clientX)));
      return;
    }
    onSeek(timeAt(e.clientX));
    if (i < 0) {
      follow((m) => onSeek(timeAt(m.clientX)));
      return;
    }
    const startX = e.clientX;
    const startSec = edit.segments[i].startSec;
    const width = ref.current!.getBoundingClientRect().width;
    let dragging = false;
    follow((m) => {
      if (!dragging && Math.abs(m.clientX - startX) < DRAG_SLOP_PX) return;
      dragging = true;
      onShift(i, startSec + ((m.clientX - startX) / width) * duration);
    });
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
      onMouseDown={press}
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
        // No title: the system's tooltips outlive a segment that moves under them.
        <div
          key={i}
          class={`seg ${i === selected ? 'sel' : ''}`}
          style={{ left: `${pct(s.startSec)}%`, width: `${Math.max(0.5, pct(s.endSec - s.startSec))}%` }}
          aria-label={`Segment ${i + 1}: ${formatTimecode(s.startSec)} – ${formatTimecode(s.endSec)} at ${s.speed}×`}
          data-seg={i}
          data-testid="timeline-segment"
        >
          <span class="edge start" data-edge="start" />
          <span class="seg-label">
            {i + 1}
            {s.speed !== 1 ? ` · ${s.speed}×` : ''}
          </span>
          <span class="edge end" data-edge="end" />
        </div>
      ))}
      <div class="head" style={{ left: `${pct(time)}%` }} />
    </div>
  );
}

/** A seconds field that keeps what is being typed until it is committed (change, Enter). */
function TimeInput({ label, value, onCommit, max, step, corrected, describedBy }: { label: string; value: number; onCommit: (v: number, text: string) => void; max?: number; step?: number; corrected?: boolean; describedBy?: string }) {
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

/** "Fade in" + "Changed to 10 s, …" → "Fade in changed to 10 s, …" */
function withSubject(subject: string, note: string): string {
  return `${subject} ${note.charAt(0).toLowerCase()}${note.slice(1)}`;
}

function EditorBody({ clip }: { clip: ClipEntry }) {
  const app = useApp();
  const [edit, dispatchEdit] = useReducer(editReducer, undefined, () => newEdit(clip.path, clip.durationSecs));
  // What the last typed start, end or fade was changed to, and why; any other change clears it.
  const [segmentNotes, setSegmentNotes] = useState<{ index: number; notes: Partial<Record<SegmentField, string>> } | null>(null);
  const [fadeNote, setFadeNote] = useState<string | null>(null);
  const dispatch = (a: EditAction) => {
    setSegmentNotes(null);
    setFadeNote(null);
    dispatchEdit(a);
  };
  const [job, dispatchJob] = useReducer(exportReducer, idleExport);
  const [available, setAvailable] = useState<boolean | null>(null);
  const [time, setTime] = useState(0);
  const [selected, setSelected] = useState(0);
  const [musicError, setMusicError] = useState<string | null>(null);
  const [cancelError, setCancelError] = useState<string | null>(null);
  const video = useRef<HTMLVideoElement>(null);
  const videoRef = useReleasingMediaRef(video);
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
    else if (job.phase === 'cancelled') app.notify('info', 'Export cancelled');
  }, [job.phase]);

  const seek = (t: number) => {
    setTime(t);
    if (video.current) video.current.currentTime = t;
  };

  const startExport = async () => {
    setStatusHold(statusBox.current?.offsetHeight ?? 0);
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
  // Export and Cancel take turns in one place: a click meant for the one that was there a
  // moment ago, or the second click of a double click, does nothing.
  const guarded = useClickGuard(busy);
  const exportClicked = guarded(startExport);
  const cancelClicked = guarded(cancel);
  // The status under the buttons never shrinks while an export runs: were it the last thing on
  // a page scrolled to its end, the buttons would move down under the pointer.
  const statusBox = useRef<HTMLDivElement>(null);
  const [statusHold, setStatusHold] = useState(0);
  const commitSegment = (i: number, field: SegmentField, v: number) => {
    const notes = segmentFieldNotes(edit.segments[i], field, v, edit.clipDuration);
    dispatch({ type: 'update', index: i, patch: { [field]: v } });
    setSegmentNotes(Object.keys(notes).length ? { index: i, notes } : null);
  };
  const commitFade = (which: 'fadeInSec' | 'fadeOutSec', text: string) => {
    const kept = boundFade(text);
    if (!kept) return;
    dispatch({ type: 'fades', [which]: kept.value });
    setFadeNote(kept.note && withSubject(which === 'fadeInSec' ? 'Fade in' : 'Fade out', kept.note));
  };
  const segmentNoteText = segmentNotes
    ? (['startSec', 'endSec'] as const)
        .filter((f) => segmentNotes.notes[f])
        .map((f) => withSubject(`${f === 'startSec' ? 'Start' : 'End'} of segment ${segmentNotes.index + 1}`, segmentNotes.notes[f]!))
        .join(' ')
    : null;
  const fadesOverlap = fadesWarning(edit);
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
          ref={videoRef}
          src={playableUrl(clip.path)}
          preload="metadata"
          controls
          data-testid="editor-video"
          aria-label={`Video of ${clip.title}`}
          onTimeUpdate={() => setTime(video.current?.currentTime ?? 0)}
          onLoadedMetadata={onMetadata}
        />
        <Timeline
          src={mediaUrl(clip.path)}
          edit={edit}
          time={time}
          duration={edit.clipDuration}
          selected={current}
          onSeek={seek}
          onSelect={setSelected}
          onShift={(i, start) => dispatch({ type: 'shift', index: i, startSec: start })}
          onTrim={(i, edge, at) => dispatch({ type: 'trim', index: i, edge, at })}
        />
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
                      <TimeInput label={`Start of segment ${i + 1}`} value={s.startSec} onCommit={(v) => commitSegment(i, 'startSec', v)} corrected={segmentNotes?.index === i && !!segmentNotes.notes.startSec} describedBy="segment-note" />
                    </td>
                    <td>
                      <TimeInput label={`End of segment ${i + 1}`} value={s.endSec} onCommit={(v) => commitSegment(i, 'endSec', v)} corrected={segmentNotes?.index === i && !!segmentNotes.notes.endSec} describedBy="segment-note" />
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
          <p class="field-note lines-2" id="segment-note" data-testid="segment-note" role="status">
            {segmentNoteText}
          </p>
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
              <TimeInput label="Fade in in seconds" max={MAX_FADE} step={0.5} value={edit.fadeInSec} onCommit={(_v, text) => commitFade('fadeInSec', text)} corrected={!!fadeNote?.startsWith('Fade in')} describedBy="fade-note" />
            </label>
            <label class="field">
              <span class="label">Fade out (s)</span>
              <TimeInput label="Fade out in seconds" max={MAX_FADE} step={0.5} value={edit.fadeOutSec} onCommit={(_v, text) => commitFade('fadeOutSec', text)} corrected={!!fadeNote?.startsWith('Fade out')} describedBy="fade-note" />
            </label>
          </div>
          <p class="field-note lines-2" id="fade-note" data-testid="fade-note" role="status">
            {fadeNote}
            {fadeNote && fadesOverlap ? ' ' : ''}
            {fadesOverlap}
          </p>
        </Panel>
      </div>

      <Panel title="Export" label="Export" class="export-panel">
        <div class="row export-row">
          <span>
            Result: <strong class="mono" data-testid="output-duration">{formatTimecode(total)}</strong>
            <span class="low"> from {edit.segments.length} {edit.segments.length === 1 ? 'segment' : 'segments'}</span>
          </span>
          <span style={{ flex: 1 }} />
          {/* Both in one place and of one size, so neither lands on the other under the pointer. */}
          {busy ? (
            <button class="btn danger export-action" onClick={cancelClicked} disabled={!!job.cancelling} data-testid="cancel-export">
              {job.cancelling ? 'Cancelling…' : 'Cancel'}
            </button>
          ) : (
            <button class="btn primary export-action" disabled={!!problem || available === false} onClick={exportClicked} data-testid="export">
              Export
            </button>
          )}
        </div>
        <div class="export-status" ref={statusBox} style={busy && statusHold ? { minHeight: `${statusHold}px` } : undefined} data-testid="export-status">
          {!busy && problem && <p class="low">{problem}</p>}
          {busy && (
            <>
              <div class="progress" role="progressbar" aria-label="Export progress" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round((job.phase === 'running' ? job.progress : 0) * 100)} data-testid={job.phase === 'running' ? 'export-progress' : undefined}>
                <div style={{ width: `${(job.phase === 'running' ? job.progress : 0) * 100}%` }} />
              </div>
              <span class="low mono">{job.phase === 'running' ? `${Math.round(job.progress * 100)}% rendered` : 'Starting…'}</span>
            </>
          )}
          {job.phase === 'finished' && (
            <p class="ok" data-testid="export-done">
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
          {job.phase === 'cancelled' && (
            <p class="low" data-testid="export-cancelled">
              Export cancelled. No file was written.
            </p>
          )}
          <ErrorLine text={cancelError} />
          {job.phase === 'ended' && <WarningLine text="The export ended, but its result was not reported. Look for it in the clip library." />}
        </div>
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
