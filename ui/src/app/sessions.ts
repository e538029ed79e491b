// The replay buffer and the recording: their statuses, polled while they run, and their actions.
// Each status is a context of its own, so its ticks re-render only what shows it.
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText } from '../api/bridge';
import { api, listen } from '../api/commands';
import type { RecordingStarted, RecordingStatus, ReplayStatus, Settings } from '../api/types';
import { baseName } from '../lib/format';
import { usePoll } from '../lib/hooks';
import { refusalTone } from '../lib/notices';
import { followSave, newProblem, saveFinished, watchSave, type SaveWatch } from '../lib/session';
import { areaContext } from './context';
import type { Notify } from './notices';
import type { HotkeyTaker } from './settings';

export interface Replay {
  replay: ReplayStatus | null;
  /** The target the running buffer captures, as the page started it (the chosen one may differ since). */
  replayCapturing: string | null;
  replayBusy: boolean;
  replayError: string | null;
  /** A clip save is under way: asked for and not yet finished, as the status and the request tell. */
  saving: boolean;
}

export interface Recording {
  recording: RecordingStatus | null;
  recordingFacts: RecordingStarted | null;
  recordingBusy: boolean;
  recordingError: string | null;
  lastRecording: string | null;
}

export interface SessionActions {
  startReplay: () => Promise<void>;
  stopReplay: () => Promise<void>;
  saveClip: () => Promise<void>;
  startRecording: () => Promise<void>;
  stopRecording: () => Promise<void>;
}

/** Whether a session runs, for what only needs to know that: it changes on a start or an end, not on a tick. */
export interface SessionsRunning {
  replayRunning: boolean;
  recordingRunning: boolean;
}

export const [ReplayContext, useReplay] = areaContext<Replay>('useReplay');
export const [RecordingContext, useRecording] = areaContext<Recording>('useRecording');
export const [SessionActionsContext, useSessionActions] = areaContext<SessionActions>('useSessionActions');
export const [SessionsRunningContext, useSessionsRunning] = areaContext<SessionsRunning>('useSessionsRunning');

const REPLAY_POLL_MS = 500;
const SAVE_NOTICE = 'clip-save';
const RECORDING_POLL_MS = 1000;

export interface SessionsDeps {
  notify: Notify;
  dismissKey: (key: string) => void;
  liveSettings: { current: Settings | null };
  hotkeyTaker: { current: HotkeyTaker | null };
  refreshClips: () => Promise<unknown>;
  refreshTargets: () => Promise<void>;
}

export interface SessionsArea {
  replay: Replay;
  recording: Recording;
  actions: SessionActions;
  running: SessionsRunning;
  /** Reads the sessions' states at start; the replay status, null when it could not be read. */
  load: (cancelled: () => boolean) => Promise<ReplayStatus | null>;
}

export function useSessionsArea({
  notify,
  dismissKey,
  liveSettings,
  hotkeyTaker,
  refreshClips,
  refreshTargets,
}: SessionsDeps): SessionsArea {
  const [replay, setReplay] = useState<ReplayStatus | null>(null);
  const [replayCapturing, setReplayCapturing] = useState<string | null>(null);
  const [replayBusy, setReplayBusy] = useState(false);
  const [replayError, setReplayError] = useState<string | null>(null);
  // One save from its request to its outcome; its notices share the key SAVE_NOTICE.
  const saveWatch = useRef<SaveWatch | null>(null);
  const [savePending, setSavePending] = useState(false);

  const [recording, setRecording] = useState<RecordingStatus | null>(null);
  const [recordingFacts, setRecordingFacts] = useState<RecordingStarted | null>(null);
  const [recordingBusy, setRecordingBusy] = useState(false);
  const [recordingError, setRecordingError] = useState<string | null>(null);
  const [lastRecording, setLastRecording] = useState<string | null>(null);

  // Event handlers and pollers read the newest values through these.
  const live = useRef({ replay, recording });
  live.current = { replay, recording };
  const busyRef = useRef({ replay: false, recording: false });

  const applyReplayStatus = useCallback(
    (next: ReplayStatus) => {
      const prev = live.current.replay;
      live.current.replay = next; // a second reply before the next render compares with this one
      setReplay(next);
      const watch = saveWatch.current;
      if (watch) {
        const seen = followSave(watch, next);
        if (seen.kind === 'waiting') saveWatch.current = seen.watch;
        else {
          saveWatch.current = null;
          setSavePending(false);
          if (seen.kind === 'saved') notify('success', `Clip saved: ${baseName(seen.path)}`, { key: SAVE_NOTICE });
          else if (seen.kind === 'failed') notify('error', seen.problem, { key: SAVE_NOTICE });
          else dismissKey(SAVE_NOTICE);
          void refreshClips();
        }
        return;
      }
      if (saveFinished(prev, next)) {
        if (next.lastSaved && next.lastSaved !== prev?.lastSaved)
          notify('success', `Clip saved: ${baseName(next.lastSaved)}`, { key: SAVE_NOTICE });
        void refreshClips();
      }
      const problem = newProblem(prev, next);
      if (problem) {
        notify('error', problem);
        // A capture that ended on a problem most often lost its window: the list moves on too.
        void refreshTargets();
      }
    },
    [notify, dismissKey, refreshClips, refreshTargets],
  );

  const refreshReplay = useCallback(async () => {
    try {
      applyReplayStatus(await api.replayStatus());
    } catch (e) {
      setReplayError(errorText(e));
    }
  }, [applyReplayStatus]);

  /** A save was accepted: say so once, and keep saying it until the status shows how it ended. */
  const saveAccepted = useCallback(() => {
    saveWatch.current = watchSave(live.current.replay);
    setSavePending(true);
    notify('info', 'Saving a clip…', { key: SAVE_NOTICE, pending: true });
  }, [notify]);

  const refreshRecording = useCallback(async () => {
    try {
      const next = await api.recordingStatus();
      // Ended without a stop from here: its window may have closed.
      if (live.current.recording?.recording && !next.recording && !busyRef.current.recording) void refreshTargets();
      setRecording(next);
    } catch (e) {
      setRecordingError(errorText(e));
    }
  }, [refreshTargets]);

  /**
   * One start, stop or save of a session: refuses while the same session is busy, needs a chosen
   * target for a start, and shows a failure both on the capture screen and as a notice.
   */
  const sessionAction = useCallback(
    async (
      kind: 'replay' | 'recording',
      opts: { needsTarget?: boolean; marksBusy?: boolean },
      body: (target: string) => Promise<void>,
      after?: () => Promise<unknown>,
    ) => {
      const setBusy = kind === 'replay' ? setReplayBusy : setRecordingBusy;
      const setError = kind === 'replay' ? setReplayError : setRecordingError;
      const marksBusy = opts.marksBusy ?? true;
      // A ref, not the state: two hotkey presses in one tick must not both start a session.
      if (marksBusy && busyRef.current[kind]) return;
      const target = liveSettings.current?.replayTargetId ?? '';
      if (opts.needsTarget && !target) {
        const text = 'Choose what to capture first.';
        setError(text);
        notify('warning', text);
        return;
      }
      if (marksBusy) {
        busyRef.current[kind] = true;
        setBusy(true);
      }
      setError(null);
      try {
        await body(target);
      } catch (e) {
        const text = errorText(e);
        setError(text);
        notify(refusalTone(text), text);
      } finally {
        if (marksBusy) {
          busyRef.current[kind] = false;
          setBusy(false);
        }
        await after?.();
      }
    },
    [notify, liveSettings],
  );

  const startReplay = useCallback(
    () =>
      sessionAction('replay', { needsTarget: true }, async (target) => {
        applyReplayStatus(await api.startReplay(target));
        setReplayCapturing(target);
        notify('success', 'Replay buffer started');
      }),
    [sessionAction, applyReplayStatus, notify],
  );

  const stopReplay = useCallback(
    () =>
      sessionAction(
        'replay',
        {},
        async () => {
          await api.stopReplay();
          notify('info', 'Replay buffer stopped');
        },
        refreshReplay,
      ),
    [sessionAction, notify, refreshReplay],
  );

  const saveClip = useCallback(
    () =>
      sessionAction('replay', { marksBusy: false }, async () => {
        await api.saveReplay();
        saveAccepted();
        await refreshReplay();
      }),
    [sessionAction, saveAccepted, refreshReplay],
  );

  const startRecording = useCallback(
    () =>
      sessionAction(
        'recording',
        { needsTarget: true },
        async (target) => {
          const facts = await api.startRecording(target);
          setRecordingFacts(facts);
          notify('success', `Recording ${facts.targetName}`);
          if (facts.audioNote) notify('warning', facts.audioNote);
        },
        refreshRecording,
      ),
    [sessionAction, notify, refreshRecording],
  );

  const stopRecording = useCallback(
    () =>
      sessionAction(
        'recording',
        {},
        async () => {
          const done = await api.stopRecording();
          setLastRecording(done.path);
          setRecordingFacts(null);
          notify('success', `Recording saved: ${baseName(done.path)}`);
          void refreshClips();
        },
        refreshRecording,
      ),
    [sessionAction, notify, refreshClips, refreshRecording],
  );

  const load = useCallback(
    async (cancelled: () => boolean) => {
      let status: ReplayStatus | null = null;
      try {
        status = await api.replayStatus();
        if (!cancelled()) setReplay(status);
      } catch (e) {
        if (!cancelled()) setReplayError(errorText(e));
      }
      void refreshRecording();
      return status;
    },
    [refreshRecording],
  );

  // Hotkeys tell the page; the page decides what to toggle.
  useEffect(() => {
    const offs = [
      listen('hotkey:toggle-buffer', () => {
        if (hotkeyTaker.current) return hotkeyTaker.current('toggleBufferHotkey');
        void (live.current.replay?.running ? stopReplay() : startReplay());
      }),
      listen('hotkey:toggle-record', () => {
        if (hotkeyTaker.current) return hotkeyTaker.current('recordHotkey');
        void (live.current.recording?.recording ? stopRecording() : startRecording());
      }),
      listen('hotkey:saved-clip', (refusal) => {
        // The back end has asked for the save already; the field still gets its combination.
        if (hotkeyTaker.current) hotkeyTaker.current('saveClipHotkey');
        else if (refusal) notify(refusalTone(refusal), refusal);
        else {
          saveAccepted();
          void refreshReplay();
        }
      }),
    ];
    return () => offs.forEach((off) => off());
  }, [startReplay, stopReplay, startRecording, stopRecording, notify, saveAccepted, refreshReplay, hotkeyTaker]);

  const replayRunning = !!replay?.running;
  const recordingRunning = !!recording?.recording;
  usePoll(refreshReplay, REPLAY_POLL_MS, replayRunning);
  usePoll(refreshRecording, RECORDING_POLL_MS, recordingRunning);

  const replayModel = useMemo(
    () => ({
      replay,
      replayCapturing: replayRunning ? replayCapturing : null,
      replayBusy,
      replayError,
      saving: replayRunning && (!!replay?.saving || savePending),
    }),
    [replay, replayRunning, replayCapturing, replayBusy, replayError, savePending],
  );
  const recordingModel = useMemo(
    () => ({ recording, recordingFacts, recordingBusy, recordingError, lastRecording }),
    [recording, recordingFacts, recordingBusy, recordingError, lastRecording],
  );
  const actions = useMemo(
    () => ({ startReplay, stopReplay, saveClip, startRecording, stopRecording }),
    [startReplay, stopReplay, saveClip, startRecording, stopRecording],
  );
  const running = useMemo(() => ({ replayRunning, recordingRunning }), [replayRunning, recordingRunning]);
  return { replay: replayModel, recording: recordingModel, actions, running, load };
}
