// The page's shared state: settings, the replay buffer, the recording, the clip library and notices.
import { createContext } from 'preact';
import { useCallback, useContext, useEffect, useReducer, useRef, useState } from 'preact/hooks';
import { errorText } from '../api/bridge';
import { api, listen } from '../api/commands';
import type { CaptureTarget, ClipEntry, HotkeyStatus, RecordingStarted, RecordingStatus, ReplayStatus, Settings } from '../api/types';
import { baseName } from '../lib/format';
import { usePoll } from '../lib/hooks';
import type { HotkeyKey } from '../lib/hotkey';
import { initialNotices, noticesReducer, refusalTone, type Notice, type NoticeOptions, type NoticeTone } from '../lib/notices';
import { classifySaveError, followSave, newProblem, orderTargets, saveFinished, watchSave, type SaveWatch } from '../lib/session';

export type Screen = 'capture' | 'clips' | 'editor' | 'audio' | 'settings' | 'profiles' | 'about';

export interface SaveOutcome {
  saved: boolean;
  /** The back end's text: a warning when saved, the error otherwise. */
  message: string | null;
}

export interface AppModel {
  screen: Screen;
  go: (screen: Screen) => void;
  notices: Notice[];
  notify: (tone: NoticeTone, text: string, options?: NoticeOptions) => void;
  dismiss: (id: number) => void;

  settings: Settings | null;
  settingsError: string | null;
  saveSettings: (next: Settings) => Promise<SaveOutcome>;
  /** Takes a settings record the back end replied with (profile apply, folder picker). */
  adoptSettings: (s: Settings) => void;
  /** What the hotkeys can do here, read again whenever the settings change. */
  hotkeys: HotkeyStatus | null;

  targets: CaptureTarget[];
  targetsError: string | null;
  refreshTargets: () => Promise<void>;

  replay: ReplayStatus | null;
  /** The target the running buffer captures, as the page started it (the chosen one may differ since). */
  replayCapturing: string | null;
  replayBusy: boolean;
  replayError: string | null;
  /** A clip save is under way: asked for and not yet finished, as the status and the request tell. */
  saving: boolean;
  startReplay: () => Promise<void>;
  stopReplay: () => Promise<void>;
  saveClip: () => Promise<void>;

  recording: RecordingStatus | null;
  recordingFacts: RecordingStarted | null;
  recordingBusy: boolean;
  recordingError: string | null;
  lastRecording: string | null;
  startRecording: () => Promise<void>;
  stopRecording: () => Promise<void>;

  clips: ClipEntry[] | null;
  clipsError: string | null;
  refreshClips: () => Promise<ClipEntry[] | null>;
  selectedClip: string | null;
  selectClip: (path: string | null) => void;
  editorClip: string | null;
  openEditor: (path: string) => void;

  /**
   * While a hotkey field listens, a hotkey that still reaches the back end is the key press
   * meant for the field: `taker` gets which setting's combination it was, and nothing runs.
   */
  takeHotkeys: (taker: ((which: HotkeyKey) => void) | null) => void;
}

export const AppContext = createContext<AppModel | null>(null);

export function useApp(): AppModel {
  const m = useContext(AppContext);
  if (!m) throw new Error('useApp outside the app');
  return m;
}

const REPLAY_POLL_MS = 500;
const SAVE_NOTICE = 'clip-save';
const RECORDING_POLL_MS = 1000;

export function useAppModel(): AppModel {
  const [screen, setScreen] = useState<Screen>('capture');
  const [noticeState, dispatchNotice] = useReducer(noticesReducer, initialNotices);
  const notify = useCallback((tone: NoticeTone, text: string, options?: NoticeOptions) => dispatchNotice({ type: 'push', tone, text, ...options }), []);
  const dismiss = useCallback((id: number) => dispatchNotice({ type: 'dismiss', id }), []);

  const [settings, setSettingsState] = useState<Settings | null>(null);
  const [settingsError, setSettingsError] = useState<string | null>(null);
  const [hotkeys, setHotkeys] = useState<HotkeyStatus | null>(null);

  const [targets, setTargets] = useState<CaptureTarget[]>([]);
  const [targetsError, setTargetsError] = useState<string | null>(null);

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

  const [clips, setClips] = useState<ClipEntry[] | null>(null);
  const [clipsError, setClipsError] = useState<string | null>(null);
  const [selectedClip, selectClip] = useState<string | null>(null);
  const [editorClip, setEditorClip] = useState<string | null>(null);

  // Event handlers and pollers read the newest values through these.
  const live = useRef({ settings, replay, recording });
  live.current = { settings, replay, recording };
  const busyRef = useRef({ replay: false, recording: false });
  const hotkeyTaker = useRef<((which: HotkeyKey) => void) | null>(null);

  const refreshClips = useCallback(async () => {
    try {
      const list = await api.listClips();
      setClips(list);
      setClipsError(null);
      return list;
    } catch (e) {
      setClipsError(errorText(e));
      return null;
    }
  }, []);

  const refreshTargets = useCallback(async () => {
    try {
      setTargets(orderTargets(await api.captureTargets()));
      setTargetsError(null);
    } catch (e) {
      setTargetsError(errorText(e));
    }
  }, []);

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
          else dispatchNotice({ type: 'dismissKey', key: SAVE_NOTICE });
          void refreshClips();
        }
        return;
      }
      if (saveFinished(prev, next)) {
        if (next.lastSaved && next.lastSaved !== prev?.lastSaved) notify('success', `Clip saved: ${baseName(next.lastSaved)}`, { key: SAVE_NOTICE });
        void refreshClips();
      }
      const problem = newProblem(prev, next);
      if (problem) {
        notify('error', problem);
        // A capture that ended on a problem most often lost its window: the list moves on too.
        void refreshTargets();
      }
    },
    [notify, refreshClips, refreshTargets],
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

  const adoptSettings = useCallback((s: Settings) => {
    setSettingsState(s);
    setSettingsError(null);
  }, []);

  const saveSettings = useCallback(async (next: Settings): Promise<SaveOutcome> => {
    try {
      const saved = await api.setSettings(next);
      setSettingsState(saved);
      return { saved: true, message: null };
    } catch (e) {
      const outcome = classifySaveError(errorText(e));
      if (outcome.saved) {
        // Written, only a hotkey did not bind: show what the back end now holds.
        try {
          setSettingsState(await api.getSettings());
        } catch {
          setSettingsState(next);
        }
      }
      return outcome;
    }
  }, []);

  /**
   * One start, stop or save of a session: refuses while the same session is busy, needs a chosen
   * target for a start, and shows a failure both on the capture screen and as a notice.
   */
  const sessionAction = useCallback(
    async (kind: 'replay' | 'recording', opts: { needsTarget?: boolean; marksBusy?: boolean }, body: (target: string) => Promise<void>, after?: () => Promise<unknown>) => {
      const setBusy = kind === 'replay' ? setReplayBusy : setRecordingBusy;
      const setError = kind === 'replay' ? setReplayError : setRecordingError;
      const marksBusy = opts.marksBusy ?? true;
      // A ref, not the state: two hotkey presses in one tick must not both start a session.
      if (marksBusy && busyRef.current[kind]) return;
      const target = live.current.settings?.replayTargetId ?? '';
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
    [notify],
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

  // Start: settings, session states, then the autostart wish.
  useEffect(() => {
    let cancelled = false;
    (async () => {
      let s: Settings | null = null;
      try {
        s = await api.getSettings();
        if (!cancelled) setSettingsState(s);
      } catch (e) {
        if (!cancelled) setSettingsError(errorText(e));
      }
      let status: ReplayStatus | null = null;
      try {
        status = await api.replayStatus();
        if (!cancelled) setReplay(status);
      } catch (e) {
        if (!cancelled) setReplayError(errorText(e));
      }
      void refreshRecording();
      void refreshTargets();
      void refreshClips();
      if (!cancelled && s?.autostartReplay && s.replayTargetId && status && !status.running) {
        live.current.settings = s;
        await startReplay();
      }
    })();
    return () => {
      cancelled = true;
    };
  }, []);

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
      // A settings or profiles file that could not be read was kept aside under another name.
      listen('settings:kept-aside', (text) => notify('warning', text)),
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
  }, [startReplay, stopReplay, startRecording, stopRecording, notify, saveAccepted, refreshReplay]);

  // Every settings change binds the hotkeys again (set, profile apply), so read what holds.
  useEffect(() => {
    if (!settings) return;
    let cancelled = false;
    api.hotkeyStatus().then(
      (h) => {
        if (!cancelled) setHotkeys(h);
      },
      () => {
        if (!cancelled) setHotkeys(null);
      },
    );
    return () => {
      cancelled = true;
    };
  }, [settings]);

  const takeHotkeys = useCallback((taker: ((which: HotkeyKey) => void) | null) => {
    hotkeyTaker.current = taker;
  }, []);

  usePoll(refreshReplay, REPLAY_POLL_MS, !!replay?.running);
  usePoll(refreshRecording, RECORDING_POLL_MS, !!recording?.recording);

  return {
    screen,
    go: setScreen,
    notices: noticeState.items,
    notify,
    dismiss,
    settings,
    settingsError,
    saveSettings,
    adoptSettings,
    hotkeys,
    targets,
    targetsError,
    refreshTargets,
    replay,
    replayCapturing: replay?.running ? replayCapturing : null,
    replayBusy,
    replayError,
    saving: !!replay?.running && (replay.saving || savePending),
    startReplay,
    stopReplay,
    saveClip,
    recording,
    recordingFacts,
    recordingBusy,
    recordingError,
    lastRecording,
    startRecording,
    stopRecording,
    clips,
    clipsError,
    refreshClips,
    selectedClip,
    selectClip,
    editorClip,
    openEditor: (path: string) => {
      setEditorClip(path);
      setScreen('editor');
    },
    takeHotkeys,
  };
}
