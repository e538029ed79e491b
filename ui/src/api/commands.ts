// Typed client for every command of the back end. Argument keys are the back end's camelCase names.
// This is the one list of the commands: the back end's table test reads the names called here
// (the first argument of each call), and the page's unit test holds the browser tests' fake bridge to them.
import { invokeRaw, listenRaw, type Unlisten } from './bridge';
import type {
  AudioLevels,
  AudioManagerView,
  AudioSourceEntry,
  CaptureTarget,
  ClipEntry,
  EditProject,
  EncoderList,
  EventName,
  EventPayloads,
  ExportStatus,
  HotkeyStatus,
  PickedMusic,
  ProfileListing,
  RecordingFinished,
  RecordingStarted,
  RecordingStatus,
  ReplayStatus,
  Settings,
} from './types';

function call<T>(name: string, args?: Record<string, unknown>): Promise<T> {
  return invokeRaw(name, args) as Promise<T>;
}

export const api = {
  // Settings, clip folder and profiles
  getSettings: () => call<Settings>('get_settings'),
  setSettings: (settings: Settings) => call<Settings>('set_settings', { settings }),
  pickClipDirectory: () => call<Settings | null>('pick_clip_directory'),
  profilesList: () => call<ProfileListing>('profiles_list'),
  profileSave: (name: string) => call<ProfileListing>('profile_save', { name }),
  profileApply: (name: string) => call<Settings>('profile_apply', { name }),
  profileDelete: (name: string) => call<ProfileListing>('profile_delete', { name }),
  profileDuplicate: (from: string, to: string) => call<ProfileListing>('profile_duplicate', { from, to }),
  profileExport: (name: string) => call<boolean>('profile_export', { name }),
  profileImport: () => call<string | null>('profile_import'),

  // Application and hotkeys
  appVersion: () => call<string>('app_version'),
  listEncoders: () => call<EncoderList>('list_encoders'),
  validateHotkey: (combo: string) => call<null>('validate_hotkey', { combo }),
  applyHotkeys: () => call<null>('apply_hotkeys'),
  hotkeyStatus: () => call<HotkeyStatus>('hotkey_status'),

  // Capture and sessions
  captureTargets: () => call<CaptureTarget[]>('capture_targets'),
  startReplay: (targetId: string) => call<ReplayStatus>('start_replay', { targetId }),
  stopReplay: () => call<null>('stop_replay'),
  saveReplay: () => call<null>('save_replay'),
  replayStatus: () => call<ReplayStatus>('replay_status'),
  isReplayRunning: () => call<boolean>('is_replay_running'),
  startRecording: (targetId: string) => call<RecordingStarted>('start_recording', { targetId }),
  stopRecording: () => call<RecordingFinished>('stop_recording'),
  recordingStatus: () => call<RecordingStatus>('recording_status'),
  isRecording: () => call<boolean>('is_recording'),

  // Audio
  audioSources: () => call<AudioSourceEntry[]>('audio_sources'),
  audioManager: () => call<AudioManagerView>('audio_manager'),
  audioLevels: () => call<AudioLevels>('audio_levels'),
  setOutputVolume: (volume: number) => call<null>('set_output_volume', { volume }),
  setOutputMute: (muted: boolean) => call<null>('set_output_mute', { muted }),
  setAppVolume: (pid: number, volume: number) => call<null>('set_app_volume', { pid, volume }),
  setAppMute: (pid: number, muted: boolean) => call<null>('set_app_mute', { pid, muted }),

  // Clip library and editor
  listClips: () => call<ClipEntry[]>('list_clips'),
  deleteClip: (path: string) => call<null>('delete_clip', { path }),
  openClip: (path: string) => call<null>('open_clip', { path }),
  revealClip: (path: string) => call<null>('reveal_clip', { path }),
  openClipDirectory: () => call<null>('open_clip_directory'),
  pickMusic: () => call<PickedMusic | null>('pick_music'),
  editorAvailable: () => call<boolean>('editor_available'),
  exportEdit: (project: EditProject) => call<null>('export_edit', { project }),
  exportStatus: () => call<ExportStatus>('export_status'),
  cancelExport: () => call<null>('cancel_export'),
};

export type Api = typeof api;

export function listen<E extends EventName>(event: E, handler: (payload: EventPayloads[E]) => void): Unlisten {
  return listenRaw(event, (p) => handler(p as EventPayloads[E]));
}
