// What to capture, the replay buffer and direct recording.
import { useState } from 'preact/hooks';
import type { CaptureTarget } from '../api/types';
import { useApp } from '../app/model';
import { ErrorLine, Panel, ScreenHead, Stat, WarningLine } from '../components/common';
import { baseName, formatBytes, formatDuration, formatFps } from '../lib/format';
import { bufferFill, chosenTarget } from '../lib/session';

function TargetCard({ t, chosen, onChoose }: { t: CaptureTarget; chosen: boolean; onChoose: () => void }) {
  const size = t.width > 0 && t.height > 0 ? `${t.width}×${t.height}` : '';
  const hz = t.refreshHz ? ` · ${Math.round(t.refreshHz)} Hz` : '';
  return (
    <button class="target" aria-pressed={chosen} onClick={onChoose} data-testid={`target-${t.id}`} title={t.detail || t.name}>
      <span class="row" style={{ gap: '6px' }}>
        <span class="badge">{t.kind === 'display' ? 'Display' : 'Window'}</span>
        {t.primary && <span class="badge accent">Primary</span>}
        {t.foreground && <span class="badge accent">In front</span>}
      </span>
      <span class="name">{t.name || t.id}</span>
      <span class="detail">{t.kind === 'window' ? t.detail || 'Unknown program' : t.detail}</span>
      <span class="detail">
        {size}
        {hz}
      </span>
    </button>
  );
}

function TargetGroup({ title, targets, chosenId, onChoose }: { title: string; targets: CaptureTarget[]; chosenId: string; onChoose: (t: CaptureTarget) => Promise<void> }) {
  if (targets.length === 0) return null;
  return (
    <>
      <h3 class="muted">{title}</h3>
      <div class="targets" role="group" aria-label={title}>
        {targets.map((t) => (
          <TargetCard key={t.id} t={t} chosen={t.id === chosenId} onChoose={() => void onChoose(t)} />
        ))}
      </div>
    </>
  );
}

export function CaptureScreen() {
  const app = useApp();
  const { settings, targets, replay, recording, recordingFacts } = app;
  const [chooseError, setChooseError] = useState<string | null>(null);
  const [chooseWarning, setChooseWarning] = useState<string | null>(null);
  const chosen = chosenTarget(settings, targets);
  const targetId = settings?.replayTargetId ?? '';
  const running = !!replay?.running;
  const isRecording = !!recording?.recording;

  const choose = async (t: CaptureTarget) => {
    if (!settings || t.id === settings.replayTargetId) return;
    setChooseError(null);
    setChooseWarning(null);
    const out = await app.saveSettings({ ...settings, replayTargetId: t.id });
    if (!out.saved) setChooseError(out.message);
    else setChooseWarning(out.message);
  };

  const displays = targets.filter((t) => t.kind === 'display');
  const windows = targets.filter((t) => t.kind !== 'display');

  return (
    <div class="screen" data-testid="screen-capture">
      <ScreenHead title="Capture" sub="Pick a display or a window, keep a replay running, and save the last moments with a hotkey." />

      <Panel
        title="What to capture"
        actions={
          <button class="btn small" onClick={() => void app.refreshTargets()} data-testid="refresh-targets">
            Refresh
          </button>
        }
      >
        <ErrorLine text={app.settingsError} testId="settings-error" />
        <ErrorLine text={app.targetsError} testId="targets-error" />
        <ErrorLine text={chooseError} />
        <WarningLine text={chooseWarning} />
        {targetId && !chosen && targets.length > 0 && <WarningLine text="The chosen target is no longer listed. Pick another one." />}
        {targets.length === 0 && !app.targetsError && <p class="muted">No displays or windows found yet.</p>}
        <TargetGroup title="Displays" targets={displays} chosenId={targetId} onChoose={choose} />
        <TargetGroup title="Windows" targets={windows} chosenId={targetId} onChoose={choose} />
      </Panel>

      <div class="grid2">
        <Panel
          title="Replay buffer"
          actions={running ? <span class="badge accent">Running</span> : <span class="badge">Off</span>}
        >
          <p class="muted" style={{ margin: 0 }}>
            {running ? `Capturing ${replay?.targetName}.` : chosen ? `Ready to capture ${chosen.name}.` : 'Choose what to capture above.'}
            {settings && ` Press ${settings.saveClipHotkey || 'the save-clip hotkey'} to save a clip.`}
          </p>
          {replay && running && (
            <>
              <div class="bar" aria-label="Buffer filled" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(bufferFill(replay) * 100)}>
                <div style={{ width: `${bufferFill(replay) * 100}%` }} />
              </div>
              <div class="stats">
                <Stat label="Buffered" value={`${formatDuration(replay.bufferedSecs)} / ${formatDuration(replay.windowSecs)}`} testId="replay-buffered" />
                <Stat label="In memory" value={formatBytes(replay.bytes)} testId="replay-bytes" />
                <Stat label="Frames" value={replay.frames.toLocaleString()} testId="replay-frames" />
                <Stat label="Saving" value={replay.saving ? 'Yes' : 'No'} testId="replay-saving" />
              </div>
            </>
          )}
          {replay?.lastSaved && (
            <p style={{ margin: 0 }} class="muted">
              Last clip:{' '}
              <button
                class="link"
                data-testid="last-saved"
                onClick={() => {
                  app.selectClip(replay.lastSaved);
                  void app.refreshClips();
                  app.go('clips');
                }}
              >
                {baseName(replay.lastSaved)}
              </button>
            </p>
          )}
          <ErrorLine text={replay?.problem} testId="replay-problem" />
          <ErrorLine text={app.replayError} testId="replay-error" />
          <div class="row">
            {running ? (
              <button class="btn" disabled={app.replayBusy} onClick={() => void app.stopReplay()} data-testid="stop-replay">
                Stop buffer
              </button>
            ) : (
              <button class="btn primary" disabled={app.replayBusy || !targetId} onClick={() => void app.startReplay()} data-testid="start-replay">
                {app.replayBusy ? 'Starting…' : 'Start buffer'}
              </button>
            )}
            <button class="btn" disabled={!running || !!replay?.saving} onClick={() => void app.saveClip()} data-testid="save-clip">
              Save clip
            </button>
          </div>
        </Panel>

        <Panel title="Recording" actions={isRecording ? <span class="badge rec pulse">REC</span> : <span class="badge">Off</span>}>
          <p class="muted" style={{ margin: 0 }}>
            {isRecording ? `Recording ${recording?.targetName} to ${baseName(recording?.path ?? '')}.` : 'Record straight to a file, as long as you like.'}
            {settings && !isRecording && settings.recordHotkey && ` Hotkey: ${settings.recordHotkey}.`}
          </p>
          {recording && isRecording && (
            <div class="stats">
              <Stat label="Elapsed" value={formatDuration(recording.elapsedSecs)} testId="rec-elapsed" />
              <Stat label="Live" value={formatFps(recording.liveFps)} testId="rec-fps" />
              <Stat label="Size" value={formatBytes(recording.sizeBytes)} testId="rec-size" />
              <Stat label="Frames" value={recording.frames.toLocaleString()} />
            </div>
          )}
          {isRecording && recordingFacts && (
            <p class="low" style={{ margin: 0 }}>
              {recordingFacts.width}×{recordingFacts.height} · {recordingFacts.fps} fps · {recordingFacts.codec}
            </p>
          )}
          <WarningLine text={isRecording ? recording?.audioNote : null} testId="rec-audio-note" />
          {app.lastRecording && !isRecording && (
            <p style={{ margin: 0 }} class="muted">
              Last recording:{' '}
              <button
                class="link"
                onClick={() => {
                  app.selectClip(app.lastRecording);
                  void app.refreshClips();
                  app.go('clips');
                }}
              >
                {baseName(app.lastRecording)}
              </button>
            </p>
          )}
          <ErrorLine text={app.recordingError} testId="rec-error" />
          <div class="row">
            {isRecording ? (
              <button class="btn rec" disabled={app.recordingBusy} onClick={() => void app.stopRecording()} data-testid="stop-recording">
                {app.recordingBusy ? 'Finishing…' : 'Stop recording'}
              </button>
            ) : (
              <button class="btn" disabled={app.recordingBusy || !targetId} onClick={() => void app.startRecording()} data-testid="start-recording">
                {app.recordingBusy ? 'Starting…' : 'Start recording'}
              </button>
            )}
          </div>
        </Panel>
      </div>
    </div>
  );
}
