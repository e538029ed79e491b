// The clip editor: kept ranges with speeds, sound, music and fades, exported through the back end.
import { useEffect, useReducer, useRef, useState } from 'preact/hooks';
import { mediaUrl } from '../api/bridge';
import { api } from '../api/commands';
import type { ClipEntry } from '../api/types';
import { useClips } from '../app/clips';
import { useNav } from '../app/nav';
import { Panel, ScreenHead, WarningLine } from '../components/common';
import { findClip, playableUrl } from '../lib/clips';
import {
  boundFade,
  editReducer,
  newEdit,
  segmentFieldNotes,
  splitIndex,
  withSubject,
  type EditAction,
  type SegmentField,
} from '../lib/edit';
import { formatTimecode } from '../lib/format';
import { useReleasingMediaRef } from '../lib/hooks';
import { ExportPanel } from './editor/ExportPanel';
import { SegmentsPanel, type SegmentNotes } from './editor/SegmentsPanel';
import { SoundPanel, type FadeField } from './editor/SoundPanel';
import { Timeline } from './editor/Timeline';

function EditorBody({ clip }: { clip: ClipEntry }) {
  const [edit, dispatchEdit] = useReducer(editReducer, undefined, () => newEdit(clip.path, clip.durationSecs));
  // What the last typed start, end or fade was changed to, and why; any other change clears it.
  const [segmentNotes, setSegmentNotes] = useState<SegmentNotes>(null);
  const [fadeNote, setFadeNote] = useState<string | null>(null);
  const dispatch = (a: EditAction) => {
    setSegmentNotes(null);
    setFadeNote(null);
    dispatchEdit(a);
  };
  const [available, setAvailable] = useState<boolean | null>(null);
  const [time, setTime] = useState(0);
  const [selected, setSelected] = useState(0);
  const video = useRef<HTMLVideoElement>(null);
  const videoRef = useReleasingMediaRef(video);
  const fps = clip.fps > 0 ? clip.fps : 0;

  useEffect(() => {
    api.editorAvailable().then(setAvailable, () => setAvailable(false));
  }, []);

  // The sidecar's length is a good first guess; the player's own reading replaces it when it differs.
  const onMetadata = () => {
    const d = video.current?.duration;
    if (d && Number.isFinite(d) && Math.abs(d - edit.clipDuration) > 0.05) dispatch({ type: 'duration', value: d });
  };

  const seek = (t: number) => {
    setTime(t);
    if (video.current) video.current.currentTime = t;
  };

  const commitSegment = (i: number, field: SegmentField, v: number) => {
    const notes = segmentFieldNotes(edit.segments[i], field, v, edit.clipDuration);
    dispatch({ type: 'update', index: i, patch: { [field]: v } });
    setSegmentNotes(Object.keys(notes).length ? { index: i, notes } : null);
  };
  const commitFade = (which: FadeField, text: string) => {
    const kept = boundFade(text);
    if (!kept) return;
    dispatch({ type: 'fades', [which]: kept.value });
    setFadeNote(kept.note && withSubject(which === 'fadeInSec' ? 'Fade in' : 'Fade out', kept.note));
  };
  const segmentNoteText = segmentNotes
    ? (['startSec', 'endSec'] as const)
        .filter((f) => segmentNotes.notes[f])
        .map((f) =>
          withSubject(
            `${f === 'startSec' ? 'Start' : 'End'} of segment ${segmentNotes.index + 1}`,
            segmentNotes.notes[f]!,
          ),
        )
        .join(' ')
    : null;
  // The selection follows removals: it never points past the last segment.
  const current = Math.min(selected, edit.segments.length - 1);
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
          <button
            class="btn small"
            aria-label="One frame on"
            onClick={() => seek(Math.min(edit.clipDuration, time + frameStep))}
          >
            frame ▶
          </button>
          <span class="grow" style={{ flex: 1 }} />
          <button class="btn small" onClick={() => dispatch({ type: 'add', at: time })} data-testid="add-segment">
            Add segment here
          </button>
          <button
            class="btn small"
            disabled={splitIndex(edit.segments, time) < 0}
            onClick={() => dispatch({ type: 'split', at: time })}
            data-testid="split-segment"
          >
            Split here
          </button>
        </div>
      </Panel>

      <div class="editor-grid">
        <SegmentsPanel
          edit={edit}
          current={current}
          time={time}
          notes={segmentNotes}
          noteText={segmentNoteText}
          onSelect={setSelected}
          onCommit={commitSegment}
          dispatch={dispatch}
        />
        <SoundPanel edit={edit} fadeNote={fadeNote} onFade={commitFade} dispatch={dispatch} />
      </div>

      <ExportPanel edit={edit} available={available} />
    </>
  );
}

export function EditorScreen() {
  const { clips } = useClips();
  const { editorClip, go } = useNav();
  const clip = findClip(clips ?? [], editorClip);
  return (
    <div class="screen" data-testid="screen-editor">
      <ScreenHead
        title="Editor"
        sub="Keep the best parts, change their speed, add music and fades, then export a new clip."
      >
        <button class="btn" onClick={() => go('clips')}>
          Back to clips
        </button>
      </ScreenHead>
      {clip ? (
        <EditorBody key={clip.path} clip={clip} />
      ) : (
        <div class="glass empty">Choose a clip in the library and press Edit.</div>
      )}
    </div>
  );
}
