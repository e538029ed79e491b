// What to capture, the replay buffer and direct recording.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { CaptureTarget } from '../api/types';
import { useClips } from '../app/clips';
import { useNav } from '../app/nav';
import { useRecording, useReplay, useSessionActions } from '../app/sessions';
import { useSettings } from '../app/settings';
import { useTargets } from '../app/targets';
import { ErrorLine, Panel, ScreenHead, Stat, WarningLine } from '../components/common';
import { baseName, formatBytes, formatDuration, formatFps } from '../lib/format';
import { saveClipHint } from '../lib/hotkey';
import { useClickGuard, usePoll } from '../lib/hooks';
import { bufferFill, chosenTarget } from '../lib/session';

/** How often the list of displays and windows is read again while this screen is shown. */
const TARGETS_POLL_MS = 3000;

function TargetCard({
  t,
  chosen,
  capturing,
  onChoose,
}: {
  t: CaptureTarget;
  chosen: boolean;
  capturing: boolean;
  onChoose: () => void;
}) {
  const size = t.width > 0 && t.height > 0 ? `${t.width}×${t.height}` : '';
  const hz = t.refreshHz ? ` · ${Math.round(t.refreshHz)} Hz` : '';
  return (
    <button
      class="target"
      aria-pressed={chosen}
      onClick={onChoose}
      data-testid={`target-${t.id}`}
      title={t.detail || t.name}
    >
      <span class="row" style={{ gap: '6px' }}>
        <span class="badge">{t.kind === 'display' ? 'Display' : 'Window'}</span>
        {t.primary && <span class="badge accent">Primary</span>}
        {t.foreground && <span class="badge accent">In front</span>}
        {capturing && (
          <span class="badge rec" data-testid="capturing-badge">
            Capturing
          </span>
        )}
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

function TargetGroup({
  title,
  targets,
  chosenId,
  capturingId,
  onChoose,
}: {
  title: string;
  targets: CaptureTarget[];
  chosenId: string;
  capturingId: string | null;
  onChoose: (t: CaptureTarget) => Promise<void>;
}) {
  if (targets.length === 0) return null;
  return (
    <>
      <h3 class="muted">{title}</h3>
      <div class="targets" role="group" aria-label={title}>
        {targets.map((t) => (
          <TargetCard
            key={t.id}
            t={t}
            chosen={t.id === chosenId}
            capturing={t.id === capturingId}
            onChoose={() => void onChoose(t)}
          />
        ))}
      </div>
    </>
  );
}

/** How full the buffer is; it moves with each status, as the figures beside it do. */
function FillBar({ fill }: { fill: number }) {
  return (
    <div
      class="bar"
      aria-label="Buffer filled"
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(fill * 100)}
      data-testid="replay-fill"
    >
      <div style={{ width: `${fill * 100}%` }} />
    </div>
  );
}

/** Two lines of text that never wrap further: a long window title is cut, not pushing the buttons down. */
function TwoLines({ first, second }: { first: string; second: string }) {
  return (
    <p class="muted two-lines">
      <span title={first}>{first}</span>
      <span>{second || '\u00a0'}</span>
    </p>
  );
}

export function CaptureScreen() {
  const { settings, settingsError, saveSettings, hotkeys } = useSettings();
  const { targets, targetsError, refreshTargets } = useTargets();
  const { replay, replayBusy, replayCapturing, replayError, saving } = useReplay();
  const { recording, recordingFacts, recordingBusy, recordingError, lastRecording } = useRecording();
  const { startReplay, stopReplay, saveClip, startRecording, stopRecording } = useSessionActions();
  const { selectClip, refreshClips } = useClips();
  const { go } = useNav();
  const [chooseError, setChooseError] = useState<string | null>(null);
  const [chooseWarning, setChooseWarning] = useState<string | null>(null);
  const chosen = chosenTarget(settings, targets);
  const targetId = settings?.replayTargetId ?? '';
  const running = !!replay?.running;
  const isRecording = !!recording?.recording;
  // Windows open and close while the screen is shown: the list follows them.
  useEffect(() => {
    void refreshTargets();
  }, []);
  usePoll(refreshTargets, TARGETS_POLL_MS, true);
  const guardReplay = useClickGuard(running || replayBusy);
  // Save clip keeps its meaning (it is only disabled while a save runs): only double clicks are held.
  const guardSave = useClickGuard(true);
  const guardRecording = useClickGuard(isRecording || recordingBusy);
  // The buffer keeps what it started with; a target picked since is for the next start.
  const capturingId = running ? replayCapturing : null;
  const replayLine = !running
    ? chosen
      ? `Ready to capture ${chosen.name}.`
      : 'Choose what to capture above.'
    : capturingId && chosen && capturingId !== chosen.id
      ? `Capturing ${replay?.targetName}. ${chosen.name} is picked for the next start.`
      : `Capturing ${replay?.targetName}.`;

  // A card clicked before the settings have arrived is chosen once they do.
  const pendingChoice = useRef<CaptureTarget | null>(null);
  const choose = async (t: CaptureTarget) => {
    if (!settings) {
      pendingChoice.current = t;
      return;
    }
    if (t.id === settings.replayTargetId) return;
    setChooseError(null);
    setChooseWarning(null);
    const out = await saveSettings({ ...settings, replayTargetId: t.id });
    if (!out.saved) setChooseError(out.message);
    else setChooseWarning(out.message);
  };

  useEffect(() => {
    const t = pendingChoice.current;
    if (!settings || !t) return;
    pendingChoice.current = null;
    void choose(t);
  }, [settings]);

  const displays = targets.filter((t) => t.kind === 'display');
  const windows = targets.filter((t) => t.kind !== 'display');

  return (
    <div class="screen" data-testid="screen-capture">
      <ScreenHead
        title="Capture"
        sub="Pick a display or a window, keep a replay running, and save the last moments with a hotkey."
      />

      <Panel
        title="What to capture"
        actions={
          <button class="btn small" onClick={() => void refreshTargets()} data-testid="refresh-targets">
            Refresh
          </button>
        }
      >
        {targets.length === 0 && !targetsError && <p class="muted">No displays or windows found yet.</p>}
        <TargetGroup
          title="Displays"
          targets={displays}
          chosenId={targetId}
          capturingId={capturingId}
          onChoose={choose}
        />
        <TargetGroup
          title="Windows"
          targets={windows}
          chosenId={targetId}
          capturingId={capturingId}
          onChoose={choose}
        />
        {/* Below the cards: a line that appears after a choice moves no card under the pointer. */}
        <ErrorLine text={settingsError} testId="settings-error" />
        <ErrorLine text={targetsError} testId="targets-error" />
        <ErrorLine text={chooseError} />
        <WarningLine text={chooseWarning} />
        {targetId && !chosen && targets.length > 0 && (
          <WarningLine text="The chosen target is no longer listed. Pick another one." />
        )}
      </Panel>

      <div class="grid2">
        <Panel
          title="Replay buffer"
          actions={running ? <span class="badge accent">Running</span> : <span class="badge">Off</span>}
        >
          <TwoLines first={replayLine} second={settings ? saveClipHint(settings.saveClipHotkey, hotkeys) : ''} />
          <WarningLine text={hotkeys?.notice ?? null} testId="hotkeys-notice" />
          {/* The buttons come before anything that appears or goes, so they stay where they are. */}
          <div class="row">
            {running ? (
              <button class="btn" disabled={replayBusy} onClick={guardReplay(stopReplay)} data-testid="stop-replay">
                Stop buffer
              </button>
            ) : (
              <button
                class="btn primary"
                disabled={replayBusy || !targetId}
                onClick={guardReplay(startReplay)}
                data-testid="start-replay"
              >
                {replayBusy ? 'Starting…' : 'Start buffer'}
              </button>
            )}
            <button class="btn" disabled={!running || saving} onClick={guardSave(saveClip)} data-testid="save-clip">
              Save clip
            </button>
          </div>
          {replay && running && (
            <>
              <FillBar fill={bufferFill(replay)} />
              <p class="low" style={{ margin: 0 }} data-testid="replay-window">
                Replay length {formatDuration(replay.windowSecs)}. Once the bar is full, a clip holds between one and
                two replay lengths.
              </p>
              <div class="stats">
                {/* The buffer holds one to two replay lengths by design; what counts is what a save gives now. */}
                <Stat label="A clip now" value={formatDuration(replay.bufferedSecs)} testId="replay-buffered" />
                <Stat label="In memory" value={formatBytes(replay.bytes)} testId="replay-bytes" />
                <Stat label="Frames captured" value={replay.frames.toLocaleString()} testId="replay-frames" />
                <Stat label="Saving" value={saving ? 'Yes' : 'No'} testId="replay-saving" />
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
                  selectClip(replay.lastSaved);
                  void refreshClips();
                  go('clips');
                }}
              >
                {baseName(replay.lastSaved)}
              </button>
            </p>
          )}
          <ErrorLine text={replay?.problem} testId="replay-problem" />
          <ErrorLine text={replayError} testId="replay-error" />
        </Panel>

        <Panel
          title="Recording"
          actions={isRecording ? <span class="badge rec">REC</span> : <span class="badge">Off</span>}
        >
          <TwoLines
            first={
              isRecording
                ? `Recording ${recording?.targetName} to ${baseName(recording?.path ?? '')}.`
                : 'Record straight to a file, as long as you like.'
            }
            second={settings?.recordHotkey ? `Hotkey: ${settings.recordHotkey}.` : ''}
          />
          <div class="row">
            {isRecording ? (
              <button
                class="btn rec"
                disabled={recordingBusy}
                onClick={guardRecording(stopRecording)}
                data-testid="stop-recording"
              >
                {recordingBusy ? 'Finishing…' : 'Stop recording'}
              </button>
            ) : (
              <button
                class="btn"
                disabled={recordingBusy || !targetId}
                onClick={guardRecording(startRecording)}
                data-testid="start-recording"
              >
                {recordingBusy ? 'Starting…' : 'Start recording'}
              </button>
            )}
          </div>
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
          <ErrorLine text={isRecording ? recording?.problem : null} testId="rec-problem" />
          {lastRecording && !isRecording && (
            <p style={{ margin: 0 }} class="muted">
              Last recording:{' '}
              <button
                class="link"
                onClick={() => {
                  selectClip(lastRecording);
                  void refreshClips();
                  go('clips');
                }}
              >
                {baseName(lastRecording)}
              </button>
            </p>
          )}
          <ErrorLine text={recordingError} testId="rec-error" />
        </Panel>
      </div>
    </div>
  );
}
