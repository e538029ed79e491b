// Records exchanged with the back end, keys as the commands write them.

export interface AudioSource {
  id: string;
  label: string;
  volume: number;
  muted: boolean;
}

export interface AudioPreset {
  name: string;
  sources: AudioSource[];
}

export interface AudioSettings {
  enabled: boolean;
  sampleRate: number;
  channels: number;
  bitrateKbps: number;
  sources: AudioSource[];
  presets: AudioPreset[];
}

export interface Settings {
  clipDirectory: string;
  fps: number;
  bitrateMbps: number;
  codec: string;
  replaySeconds: number;
  captureHeight: number;
  captureCursor: boolean;
  recordHotkey: string;
  showHotkey: string;
  saveClipHotkey: string;
  toggleBufferHotkey: string;
  replayTargetId: string;
  soundCues: boolean;
  autostartReplay: boolean;
  activeProfile: string;
  audio: AudioSettings;
}

export interface ProfileListing {
  active: string;
  names: string[];
}

export interface EncoderInfo {
  name: string;
  hardware: boolean;
  codec: string;
}

export interface EncoderList {
  encoders: EncoderInfo[];
  hasHardware: boolean;
  active: EncoderInfo | null;
}

export interface CaptureTarget {
  id: string;
  kind: 'display' | 'window';
  name: string;
  detail: string;
  width: number;
  height: number;
  refreshHz: number | null;
  primary: boolean;
  foreground: boolean;
}

export interface ReplayStatus {
  running: boolean;
  targetName: string;
  bufferedSecs: number;
  windowSecs: number;
  bytes: number;
  frames: number;
  saving: boolean;
  lastSaved: string | null;
  problem: string | null;
}

export interface RecordingStarted {
  targetId: string;
  targetName: string;
  path: string;
  width: number;
  height: number;
  fps: number;
  codec: string;
  audioNote: string | null;
}

export interface RecordingFinished {
  path: string;
  targetName: string;
  durationSecs: number;
  frames: number;
  sizeBytes: number;
  avgFps: number;
}

export interface RecordingStatus {
  recording: boolean;
  targetName: string;
  path: string;
  elapsedSecs: number;
  frames: number;
  liveFps: number;
  sizeBytes: number;
  audioNote: string | null;
  /** Why the recording ended by itself (its window closed, the disk is full); Stop still finishes the file. */
  problem?: string | null;
}

export interface AudioSourceEntry {
  id: string;
  label: string;
  detail: string;
  kind: 'desktop' | 'mic' | 'app';
  active: boolean;
}

export interface AudioOutputInfo {
  name: string;
  volume: number | null;
  muted: boolean;
  peak: number | null;
}

export interface AudioAppEntry {
  pid: number;
  id: string;
  sourceId: string;
  name: string;
  label: string;
  volume: number | null;
  muted: boolean;
  peak: number | null;
  active: boolean;
}

export interface AudioManagerView {
  output: AudioOutputInfo | null;
  apps: AudioAppEntry[];
}

/** Source id to level; null when the level is not finite. */
export type AudioLevels = Record<string, number | null>;

export interface ClipEntry {
  id: string;
  title: string;
  target: string;
  path: string;
  thumbnail: string | null;
  durationSecs: number;
  sizeBytes: number;
  createdAtMs: number;
  width: number;
  height: number;
  fps: number;
  codec: string;
}

export interface Segment {
  startSec: number;
  endSec: number;
  speed: number;
}

export interface Music {
  path: string;
  volume: number;
}

export interface EditProject {
  sourcePath: string;
  segments: Segment[];
  originalVolume: number;
  music: Music | null;
  fadeInSec: number;
  fadeOutSec: number;
}

export interface PickedMusic {
  path: string;
  name: string;
}

export interface ExportStatus {
  running: boolean;
  progress: number;
  lastOutput: string | null;
  problem: string | null;
}

/** What the hotkeys can do on this desktop (hotkey_status). */
export interface HotkeyStatus {
  /** Set when the hotkeys work only in part here (no shortcut portal on Wayland). */
  notice: string | null;
  /** The failures of the last binding, e.g. keys another running copy holds. */
  failures: string | null;
  /** Per settings key what is bound, named as the desktop names it; null: not bound. */
  bound: Record<'recordHotkey' | 'toggleBufferHotkey' | 'saveClipHotkey' | 'showHotkey', string | null>;
}

/** Payloads of the events the back end sends. */
export interface EventPayloads {
  'hotkey:toggle-record': null;
  'hotkey:toggle-buffer': null;
  'hotkey:saved-clip': string | null;
  'editor:export-progress': number;
  'editor:export-done': null;
  /** A settings or profiles file that could not be read was kept aside; the text says where. */
  'settings:kept-aside': string;
}

export type EventName = keyof EventPayloads;
