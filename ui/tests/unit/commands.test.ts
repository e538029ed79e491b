import { afterEach, describe, expect, it, vi } from 'vitest';
import { api, listen } from '../../src/api/commands';
import { errorText } from '../../src/api/bridge';
import type { EditProject, Settings } from '../../src/api/types';

type Call = { name: string; args: unknown };

function installBridge(reply: (name: string, args: unknown) => Promise<unknown>) {
  const calls: Call[] = [];
  const listeners = new Map<string, (p: unknown) => void>();
  (globalThis as { window?: unknown }).window = {
    pelko: {
      invoke: (name: string, args: unknown) => {
        calls.push({ name, args });
        return reply(name, args);
      },
      listen: (event: string, handler: (p: unknown) => void) => {
        listeners.set(event, handler);
        return Promise.resolve(() => listeners.delete(event));
      },
      assetUrl: (p: string) => `asset://${p}`,
      mediaUrl: (p: string) => `http://127.0.0.1/${p}`,
    },
  };
  return { calls, listeners };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

const settings = { fps: 60 } as Settings;
const project: EditProject = { sourcePath: '/c/a.mp4', segments: [{ startSec: 0, endSec: 1, speed: 1 }], originalVolume: 1, music: null, fadeInSec: 0, fadeOutSec: 0 };

// Each client function with the command name and the argument object the back end reads.
const CASES: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
  ['getSettings', () => api.getSettings(), 'get_settings', {}],
  ['setSettings', () => api.setSettings(settings), 'set_settings', { settings }],
  ['pickClipDirectory', () => api.pickClipDirectory(), 'pick_clip_directory', {}],
  ['profilesList', () => api.profilesList(), 'profiles_list', {}],
  ['profileSave', () => api.profileSave('Ranked'), 'profile_save', { name: 'Ranked' }],
  ['profileApply', () => api.profileApply('Ranked'), 'profile_apply', { name: 'Ranked' }],
  ['profileDelete', () => api.profileDelete('Ranked'), 'profile_delete', { name: 'Ranked' }],
  ['profileDuplicate', () => api.profileDuplicate('A', 'B'), 'profile_duplicate', { from: 'A', to: 'B' }],
  ['profileExport', () => api.profileExport('A'), 'profile_export', { name: 'A' }],
  ['profileImport', () => api.profileImport(), 'profile_import', {}],
  ['appVersion', () => api.appVersion(), 'app_version', {}],
  ['listEncoders', () => api.listEncoders(), 'list_encoders', {}],
  ['validateHotkey', () => api.validateHotkey('Alt+F9'), 'validate_hotkey', { combo: 'Alt+F9' }],
  ['applyHotkeys', () => api.applyHotkeys(), 'apply_hotkeys', {}],
  ['hotkeyStatus', () => api.hotkeyStatus(), 'hotkey_status', {}],
  ['captureTargets', () => api.captureTargets(), 'capture_targets', {}],
  ['startReplay', () => api.startReplay('display:1'), 'start_replay', { targetId: 'display:1' }],
  ['stopReplay', () => api.stopReplay(), 'stop_replay', {}],
  ['saveReplay', () => api.saveReplay(), 'save_replay', {}],
  ['replayStatus', () => api.replayStatus(), 'replay_status', {}],
  ['isReplayRunning', () => api.isReplayRunning(), 'is_replay_running', {}],
  ['startRecording', () => api.startRecording('window:77'), 'start_recording', { targetId: 'window:77' }],
  ['stopRecording', () => api.stopRecording(), 'stop_recording', {}],
  ['recordingStatus', () => api.recordingStatus(), 'recording_status', {}],
  ['isRecording', () => api.isRecording(), 'is_recording', {}],
  ['audioSources', () => api.audioSources(), 'audio_sources', {}],
  ['audioManager', () => api.audioManager(), 'audio_manager', {}],
  ['audioLevels', () => api.audioLevels(), 'audio_levels', {}],
  ['setOutputVolume', () => api.setOutputVolume(0.25), 'set_output_volume', { volume: 0.25 }],
  ['setOutputMute', () => api.setOutputMute(true), 'set_output_mute', { muted: true }],
  ['setAppVolume', () => api.setAppVolume(4242, 0.5), 'set_app_volume', { pid: 4242, volume: 0.5 }],
  ['setAppMute', () => api.setAppMute(4242, false), 'set_app_mute', { pid: 4242, muted: false }],
  ['listClips', () => api.listClips(), 'list_clips', {}],
  ['deleteClip', () => api.deleteClip('/c/a.mp4'), 'delete_clip', { path: '/c/a.mp4' }],
  ['openClip', () => api.openClip('/c/a.mp4'), 'open_clip', { path: '/c/a.mp4' }],
  ['revealClip', () => api.revealClip('/c/a.mp4'), 'reveal_clip', { path: '/c/a.mp4' }],
  ['openClipDirectory', () => api.openClipDirectory(), 'open_clip_directory', {}],
  ['pickMusic', () => api.pickMusic(), 'pick_music', {}],
  ['editorAvailable', () => api.editorAvailable(), 'editor_available', {}],
  ['exportEdit', () => api.exportEdit(project), 'export_edit', { project }],
  ['exportStatus', () => api.exportStatus(), 'export_status', {}],
  ['cancelExport', () => api.cancelExport(), 'cancel_export', {}],
];

describe('command client', () => {
  it('covers the 42 commands, each once', () => {
    expect(CASES).toHaveLength(42);
    expect(new Set(CASES.map((c) => c[2])).size).toBe(42);
    expect(Object.keys(api).sort()).toEqual(CASES.map((c) => c[0]).sort());
  });

  it.each(CASES)('%s sends its name and argument keys', async (_m, run, name, args) => {
    const { calls } = installBridge(() => Promise.resolve(null));
    await run();
    expect(calls).toEqual([{ name, args }]);
  });

  it('passes the back end reply through unchanged', async () => {
    const status = { running: true, targetName: 'Display 1', bufferedSecs: 12.5, windowSecs: 60, bytes: 10, frames: 3, saving: false, lastSaved: null, problem: null };
    installBridge(() => Promise.resolve(status));
    await expect(api.replayStatus()).resolves.toEqual(status);
  });

  it('rejects with the back end error text', async () => {
    installBridge(() => Promise.reject('the replay buffer is not running'));
    await expect(api.saveReplay()).rejects.toBe('the replay buffer is not running');
  });

  it('rejects instead of throwing when there is no bridge', async () => {
    await expect(api.appVersion()).rejects.toMatch(/not running inside Pelko Clips/);
  });
});

describe('events', () => {
  it('delivers payloads and stops after unlisten, also before the bridge confirmed', async () => {
    const { listeners } = installBridge(() => Promise.resolve(null));
    const seen: unknown[] = [];
    const off = listen('hotkey:saved-clip', (p) => seen.push(p));
    listeners.get('hotkey:saved-clip')!(null);
    listeners.get('hotkey:saved-clip')!('a clip is already being saved');
    expect(seen).toEqual([null, 'a clip is already being saved']);
    off(); // the bridge's unlisten has not arrived yet
    await Promise.resolve();
    await Promise.resolve();
    expect(listeners.has('hotkey:saved-clip')).toBe(false);
  });
});

describe('errorText', () => {
  it.each([
    ['plain text', 'no such clip: x', 'no such clip: x'],
    ['Error', new Error('boom'), 'boom'],
    ['object with message', { message: 'picker failed: x' }, 'picker failed: x'],
    ['other value', 42, '42'],
  ])('%s', (_n, input, want) => {
    expect(errorText(input)).toBe(want);
  });
});
