// A stand-in for the program's window.pelko, answering commands from fixtures.
// Installed before the page's scripts; options come from window.__fakeOptions.
// Tests drive it through window.__fake (fire events, inject failures, read the calls).
(() => {
  const opts = Object.assign(
    {
      mediaBase: '/media/',
      assetBase: '/asset/',
      editorAvailable: true,
      autostartReplay: false,
      clips: 'default',
      exportStepMs: 120,
    },
    window.__fakeOptions || {},
  );
  const folder = '/home/player/Videos/Pelko Clips';
  const clone = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

  const settings = {
    clipDirectory: folder,
    fps: 60,
    bitrateMbps: 30,
    codec: 'h264',
    replaySeconds: 60,
    captureHeight: 0,
    captureCursor: false,
    recordHotkey: 'Alt+F9',
    showHotkey: 'Alt+F10',
    saveClipHotkey: 'F9',
    toggleBufferHotkey: 'Alt+F8',
    replayTargetId: opts.autostartReplay ? 'display:1' : '',
    soundCues: true,
    autostartReplay: !!opts.autostartReplay,
    activeProfile: 'Default',
    audio: {
      enabled: true,
      sampleRate: 48000,
      channels: 2,
      bitrateKbps: 192,
      sources: [{ id: 'desktop', label: 'Desktop audio', volume: 1.0, muted: false }],
      presets: [],
    },
  };

  // Window first on purpose: the page lists displays first.
  const targets = [
    {
      id: 'window:4194307',
      kind: 'window',
      name: 'Space Rally',
      detail: 'rally.bin',
      width: 1600,
      height: 900,
      refreshHz: null,
      primary: false,
      foreground: true,
    },
    {
      id: 'display:1',
      kind: 'display',
      name: 'Display 1',
      detail: 'DP-1 · Dell U2720Q',
      width: 2560,
      height: 1440,
      refreshHz: 144,
      primary: true,
      foreground: false,
    },
    {
      id: 'display:2',
      kind: 'display',
      name: 'Display 2',
      detail: 'HDMI-1',
      width: 1920,
      height: 1080,
      refreshHz: 60,
      primary: false,
      foreground: false,
    },
  ];

  const clip = (title, secs, createdAtMs) => ({
    id: title,
    title,
    target: 'Display 1',
    path: `${folder}/${title}.mp4`,
    thumbnail: `${folder}/${title}.jpg`,
    durationSecs: secs,
    sizeBytes: Math.round(secs * 3.7e6),
    createdAtMs,
    width: 1920,
    height: 1080,
    fps: 60,
    codec: 'H.264',
  });
  let clips =
    opts.clips === 'none'
      ? []
      : [
          clip('Display 1 2026-12-15 21-04-11', 62.4, 1765832651000),
          clip('Space Rally 2026-12-14 18-30-00', 95.1, 1765737000000),
        ];
  // Names as long as a window's can be: clips of one source differ only at their end.
  const LONG = 'testsrc2=size=800x450-rate=30 - ffplay with a long window title';
  if (opts.long) {
    clips.push(
      clip(`${LONG} 2026-12-13 10-00-01`, 12, 1765620001000),
      clip(`${LONG} 2026-12-13 10-05-02`, 14, 1765620302000),
    );
    targets.push({
      id: 'window:77',
      kind: 'window',
      name: `${LONG}, which goes on past any card`,
      detail: 'ffplay',
      width: 800,
      height: 450,
      refreshHz: null,
      primary: false,
      foreground: false,
    });
  }

  let profiles = { active: 'Default', names: ['Default', 'Ranked'] };
  const store = {
    Default: clone(settings),
    Ranked: Object.assign(clone(settings), { fps: 144, activeProfile: 'Ranked' }),
  };

  const idleReplay = () => ({
    running: false,
    targetName: '',
    bufferedSecs: 0,
    windowSecs: settings.replaySeconds,
    bytes: 0,
    frames: 0,
    saving: false,
    lastSaved: null,
    problem: null,
  });
  let replay = idleReplay();
  // As the buffer does: the save starts with the next frame, so the first status after the
  // request does not show it yet. 1: not yet, 2: saving, 3: the clip (or the failure).
  let savePending = 0;
  let recording = null;
  let exportSlot = null;
  let outputMuted = false,
    outputVolume = 0.8;
  const apps = [
    {
      pid: 4242,
      id: 'app:4242',
      sourceId: 'proc:rally.bin',
      name: 'rally.bin',
      label: 'rally.bin',
      volume: 1.0,
      muted: false,
      peak: 0.42,
      active: true,
    },
    {
      pid: 5150,
      id: 'app:5150',
      sourceId: 'proc:music-player',
      name: 'music-player',
      label: 'music-player',
      volume: 0.5,
      muted: false,
      peak: 0.0,
      active: false,
    },
  ];

  const listeners = new Map();
  const emit = (name, payload) => {
    for (const h of [...(listeners.get(name) || [])]) h(payload, name);
  };

  const calls = [];
  const failures = {}; // command name -> error text for its next call
  // Command name -> error text for every call until removed: for a command the page also polls,
  // whose next call may be the poll's rather than the one the test makes.
  const failing = {};

  const requestSave = () => {
    if (!replay.running) return 'the replay buffer is not running';
    if (replay.saving || savePending) return 'a clip is already being saved';
    savePending = 1;
    return null;
  };

  const need = (args, key, kind) => {
    if (!args || !(key in args))
      throw `invalid args \`${key}\` for command \`${calls[calls.length - 1].name}\`: command missing required key ${key}`;
    if (typeof args[key] !== kind)
      throw `invalid args \`${key}\` for command \`${calls[calls.length - 1].name}\`: invalid type`;
    return args[key];
  };

  const findClip = (path) => {
    const c = clips.find((x) => x.path === path);
    if (!c) throw `no such clip: No such file or directory (os error 2)`;
    return c;
  };

  const commands = {
    get_settings: () => clone(settings),
    set_settings: (a) => {
      const s = need(a, 'settings', 'object');
      Object.assign(settings, clone(s));
      if (window.__fake.shortcutFailure)
        throw `Settings saved, but the shortcut failed: ${window.__fake.shortcutFailure}`;
      return clone(settings);
    },
    pick_clip_directory: () => {
      settings.clipDirectory = '/media/games/clips';
      return clone(settings);
    },
    profiles_list: () => clone(profiles),
    profile_save: (a) => {
      const name = need(a, 'name', 'string').trim();
      if (!name) throw 'a profile needs a name';
      if (!profiles.names.includes(name)) profiles.names.push(name);
      settings.activeProfile = name;
      profiles.active = name;
      store[name] = clone(settings);
      return clone(profiles);
    },
    profile_apply: (a) => {
      const name = need(a, 'name', 'string');
      if (!store[name]) throw `there is no profile called ${name}`;
      Object.assign(settings, clone(store[name]), { activeProfile: name });
      profiles.active = name;
      return clone(settings);
    },
    profile_delete: (a) => {
      const name = need(a, 'name', 'string');
      if (profiles.names.length === 1) throw 'keep at least one profile';
      if (!profiles.names.includes(name)) throw `there is no profile called ${name}`;
      profiles.names = profiles.names.filter((n) => n !== name);
      if (profiles.active === name) settings.activeProfile = profiles.active = profiles.names[0];
      return clone(profiles);
    },
    profile_duplicate: (a) => {
      const from = need(a, 'from', 'string'),
        to = need(a, 'to', 'string');
      if (!profiles.names.includes(from)) throw `there is no profile called ${from}`;
      if (profiles.names.includes(to)) throw `a profile called ${to} already exists`;
      profiles.names.push(to);
      store[to] = clone(store[from]);
      return clone(profiles);
    },
    profile_export: (a) => (need(a, 'name', 'string'), true),
    profile_import: () => {
      profiles.names.push('Imported');
      store.Imported = clone(settings);
      return 'Imported';
    },
    app_version: () => '0.2.1',
    list_encoders: () => {
      const encoders = [
        { name: 'libx264', hardware: false, codec: 'h264' },
        { name: 'libx265', hardware: false, codec: 'hevc' },
      ];
      return {
        encoders,
        hasHardware: false,
        active: encoders.find((e) => e.codec === settings.codec.toLowerCase()) || null,
      };
    },
    validate_hotkey: (a) => {
      const combo = need(a, 'combo', 'string');
      if (!combo.trim()) throw 'that is not a usable shortcut';
      if (combo === 'Ctrl+Alt+Delete') throw `${combo} is already taken by another app`;
      return null;
    },
    apply_hotkeys: () => null,
    hotkey_status: () => {
      const bound = (k) => (settings[k].trim() ? settings[k] : null);
      return clone(
        window.__fake.hotkeyStatus || {
          notice: null,
          failures: null,
          bound: {
            recordHotkey: bound('recordHotkey'),
            toggleBufferHotkey: bound('toggleBufferHotkey'),
            saveClipHotkey: bound('saveClipHotkey'),
            showHotkey: bound('showHotkey'),
          },
        },
      );
    },
    capture_targets: () => clone(targets),
    start_replay: (a) => {
      const id = need(a, 'targetId', 'string');
      if (replay.running) throw 'the replay buffer is already running';
      const t = targets.find((x) => x.id === id);
      if (!t) throw 'that window is no longer available';
      replay = Object.assign(idleReplay(), { running: true, targetName: t.name, windowSecs: settings.replaySeconds });
      return clone(replay);
    },
    stop_replay: () => {
      replay = idleReplay();
      savePending = 0;
      return null;
    },
    save_replay: () => {
      const refusal = requestSave();
      if (refusal) throw refusal;
      return null;
    },
    replay_status: () => {
      if (replay.running) {
        replay.bufferedSecs = Math.min(replay.windowSecs * 2, replay.bufferedSecs + 0.5);
        replay.frames += 30;
        replay.bytes += 1500000;
        if (savePending === 1) {
          savePending = 2;
        } else if (savePending === 2) {
          replay.saving = true;
          savePending = 3;
        } else if (savePending === 3) {
          if (window.__fake.failNextSave) {
            replay.problem = window.__fake.failNextSave;
            window.__fake.failNextSave = null;
          } else {
            const c = clip(`Display 1 2026-12-16 09-1${clips.length}-00`, 30, Date.now());
            clips = [c, ...clips];
            replay.lastSaved = c.path;
            replay.problem = null;
          }
          // The save starts the buffer over.
          replay.bufferedSecs = 0;
          replay.saving = false;
          savePending = 0;
        }
      }
      return clone(replay);
    },
    is_replay_running: () => replay.running,
    start_recording: (a) => {
      const id = need(a, 'targetId', 'string');
      if (recording) throw 'a recording is already running';
      const t = targets.find((x) => x.id === id);
      if (!t) throw 'that window is no longer available';
      recording = { started: Date.now(), target: t, path: `${folder}/${t.name} recording.mp4`, frames: 0 };
      return {
        targetId: id,
        targetName: t.name,
        path: recording.path,
        width: 1920,
        height: 1080,
        fps: 60,
        codec: 'H.264',
        audioNote: 'Recording without audio. mic: no such device',
      };
    },
    stop_recording: () => {
      if (!recording) throw 'no recording is running';
      const secs = (Date.now() - recording.started) / 1000;
      const out = {
        path: recording.path,
        targetName: recording.target.name,
        durationSecs: secs,
        frames: recording.frames,
        sizeBytes: 1234567,
        avgFps: 59.8,
      };
      clips = [
        Object.assign(clip(`${recording.target.name} recording`, secs, Date.now()), { path: recording.path }),
        ...clips,
      ];
      recording = null;
      return out;
    },
    recording_status: () => {
      if (!recording)
        return {
          recording: false,
          targetName: '',
          path: '',
          elapsedSecs: 0,
          frames: 0,
          liveFps: 0,
          sizeBytes: 0,
          audioNote: null,
        };
      recording.frames += 60;
      return {
        recording: true,
        targetName: recording.target.name,
        path: recording.path,
        elapsedSecs: (Date.now() - recording.started) / 1000,
        frames: recording.frames,
        liveFps: 59.7,
        sizeBytes: recording.frames * 20000,
        audioNote: 'Recording without audio. mic: no such device',
      };
    },
    is_recording: () => !!recording,
    audio_sources: () => [
      { id: 'desktop', label: 'Desktop audio', detail: 'Built-in Audio Analog Stereo', kind: 'desktop', active: true },
      { id: 'mic', label: 'Microphone', detail: 'USB Headset Mono', kind: 'mic', active: true },
      { id: 'proc:rally.bin', label: 'rally.bin', detail: 'rally.bin', kind: 'app', active: true },
    ],
    audio_manager: () => ({
      output: { name: 'Built-in Audio Analog Stereo', volume: outputVolume, muted: outputMuted, peak: 0.3 },
      apps: clone(apps),
    }),
    audio_levels: () => (replay.running || recording ? { desktop: 0.55, mic: null } : {}),
    set_output_volume: (a) => {
      outputVolume = Math.min(1, Math.max(0, need(a, 'volume', 'number')));
      return null;
    },
    set_output_mute: (a) => ((outputMuted = need(a, 'muted', 'boolean')), null),
    set_app_volume: (a) => {
      const pid = need(a, 'pid', 'number');
      const app = apps.find((x) => x.pid === pid);
      if (!app) throw 'that app is no longer playing audio';
      app.volume = need(a, 'volume', 'number');
      return null;
    },
    set_app_mute: (a) => {
      const app = apps.find((x) => x.pid === need(a, 'pid', 'number'));
      if (!app) throw 'that app is no longer playing audio';
      app.muted = need(a, 'muted', 'boolean');
      return null;
    },
    list_clips: () => clone(clips),
    delete_clip: (a) => {
      const c = findClip(need(a, 'path', 'string'));
      clips = clips.filter((x) => x !== c);
      return null;
    },
    open_clip: (a) => (findClip(need(a, 'path', 'string')), null),
    reveal_clip: (a) => (findClip(need(a, 'path', 'string')), null),
    open_clip_directory: () => null,
    pick_music: () => ({ path: '/home/player/Music/drive.ogg', name: 'drive.ogg' }),
    editor_available: () => opts.editorAvailable,
    export_edit: (a) => {
      const p = need(a, 'project', 'object');
      if (exportSlot) throw 'an export is already running';
      if (!opts.editorAvailable) throw "the video editor's render engine (FFmpeg) is not available in this build";
      if (!p.segments.length) throw 'there is nothing to export';
      const src = findClip(p.sourcePath);
      window.__fake.lastProject = clone(p);
      const state = { running: true, progress: 0, lastOutput: null, problem: null, cancel: false };
      exportSlot = state;
      const steps = [0.2, 0.45, 0.7, 0.95, 1];
      let i = 0;
      const tick = () => {
        if (state.cancel) {
          state.running = false;
          state.problem = 'export cancelled';
          emit('editor:export-done', null);
          exportSlot = null;
          return;
        }
        if (i < steps.length) {
          state.progress = steps[i];
          emit('editor:export-progress', steps[i++]);
          setTimeout(tick, window.__fake.exportStepMs ?? opts.exportStepMs);
          return;
        }
        const out = Object.assign(clip(`${src.title} edit`, 10, Date.now()), {});
        clips = [out, ...clips];
        state.running = false;
        state.lastOutput = out.path;
        emit('editor:export-done', null);
        exportSlot = null; // as in the program: the slot empties right after the event
      };
      setTimeout(tick, window.__fake.exportStepMs ?? opts.exportStepMs);
      return null;
    },
    export_status: () =>
      exportSlot
        ? {
            running: exportSlot.running,
            progress: exportSlot.progress,
            lastOutput: exportSlot.lastOutput,
            problem: exportSlot.problem,
          }
        : { running: false, progress: 0, lastOutput: null, problem: null },
    cancel_export: () => {
      if (exportSlot) exportSlot.cancel = true;
      return null;
    },
    'plugin:window|minimize': () => null,
    'plugin:window|toggle_maximize': () => ((window.__fake.maximized = !window.__fake.maximized), null),
    'plugin:window|is_maximized': () => !!window.__fake.maximized,
    'plugin:window|close': () => null,
    'plugin:window|start_dragging': () => null,
    'plugin:window|grab_keyboard': (a) => {
      window.__fake.keyboardGrabbed = !!a.grab && !opts.noGrab;
      return window.__fake.keyboardGrabbed;
    },
    'plugin:autostart|is_enabled': () => !!window.__fake.autostart,
    'plugin:autostart|enable': () => ((window.__fake.autostart = true), null),
    'plugin:autostart|disable': () => ((window.__fake.autostart = false), null),
    'plugin:updater|check': () => null,
  };

  window.__fake = {
    /** Every command answered here, for the page's unit test against its client. */
    commandNames: Object.keys(commands),
    calls,
    failures,
    failing,
    emit,
    shortcutFailure: null,
    maximized: false,
    autostart: false,
    lastProject: null,
    /** A failed save, as the buffer records it in its status. */
    setReplayProblem(text) {
      replay.problem = text;
    },
    keyboardGrabbed: false,
    /**
     * A key press that a global hotkey is bound to: the shortcut takes it (and sends its event)
     * unless the window holds the keyboard. False when the shortcut did not take it.
     */
    pressBound(combo) {
      if (window.__fake.keyboardGrabbed) return false;
      if (combo === settings.toggleBufferHotkey) emit('hotkey:toggle-buffer', null);
      else if (combo === settings.recordHotkey) emit('hotkey:toggle-record', null);
      else if (combo === settings.saveClipHotkey) emit('hotkey:saved-clip', requestSave());
      else return false;
      return true;
    },
    /** A window closes: it is no longer listed, and a buffer capturing it says so. */
    closeWindow(id) {
      const i = targets.findIndex((t) => t.id === id);
      if (i >= 0) targets.splice(i, 1);
    },
    /** What the save-clip hotkey does: ask the buffer, then tell the page. */
    pressSaveClip() {
      emit('hotkey:saved-clip', requestSave());
    },
    /** The problem text the next save ends with, instead of a clip. */
    failNextSave: null,
    /** Exports may be slowed down or sped up while a test runs. */
    exportStepMs: null,
    /** Command name -> how long its reply takes, in ms (5 otherwise). */
    delays: { ...(opts.delays || {}) },
    /** Files the exports wrote. */
    editCount() {
      return clips.filter((c) => / edit\.mp4$/.test(c.path)).length;
    },
    count(name) {
      return calls.filter((c) => c.name === name).length;
    },
  };

  Object.defineProperty(window, 'pelko', {
    value: Object.freeze({
      invoke(name, args) {
        calls.push({ name, args: clone(args) });
        return new Promise((resolve, reject) => {
          setTimeout(() => {
            if (failures[name]) {
              const text = failures[name];
              delete failures[name];
              return reject(text);
            }
            if (failing[name]) return reject(failing[name]);
            const body = commands[name];
            if (!body) return reject(`Command ${name} not found`);
            try {
              resolve(body(args));
            } catch (e) {
              reject(typeof e === 'string' ? e : String(e));
            }
          }, window.__fake.delays[name] ?? 5);
        });
      },
      listen(event, handler) {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(handler);
        return () => listeners.get(event).delete(handler);
      },
      assetUrl: (path) => opts.assetBase + encodeURIComponent(path),
      mediaUrl: (path) => opts.mediaBase + encodeURIComponent(path),
    }),
  });
})();
