import { afterEach, describe, expect, it } from 'vitest';
import { api, listen } from '../../src/api/commands';
import { errorText } from '../../src/api/bridge';
import type { EditProject, Settings } from '../../src/api/types';
import { installFakeBridge } from './fakeBridge';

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
const project: EditProject = {
  sourcePath: '/c/a.mp4',
  segments: [{ startSec: 0, endSec: 1, speed: 1 }],
  originalVolume: 1,
  music: null,
  fadeInSec: 0,
  fadeOutSec: 0,
};

// Each client function with the argument object the back end reads. The command names are checked
// against the back end's table by its own test, which reads this client's calls.
const CASES: [string, () => Promise<unknown>, Record<string, unknown>][] = [
  ['getSettings', () => api.getSettings(), {}],
  ['setSettings', () => api.setSettings(settings), { settings }],
  ['pickClipDirectory', () => api.pickClipDirectory(), {}],
  ['profilesList', () => api.profilesList(), {}],
  ['profileSave', () => api.profileSave('Ranked'), { name: 'Ranked' }],
  ['profileApply', () => api.profileApply('Ranked'), { name: 'Ranked' }],
  ['profileDelete', () => api.profileDelete('Ranked'), { name: 'Ranked' }],
  ['profileDuplicate', () => api.profileDuplicate('A', 'B'), { from: 'A', to: 'B' }],
  ['profileExport', () => api.profileExport('A'), { name: 'A' }],
  ['profileImport', () => api.profileImport(), {}],
  ['appVersion', () => api.appVersion(), {}],
  ['listEncoders', () => api.listEncoders(), {}],
  ['validateHotkey', () => api.validateHotkey('Alt+F9'), { combo: 'Alt+F9' }],
  ['applyHotkeys', () => api.applyHotkeys(), {}],
  ['hotkeyStatus', () => api.hotkeyStatus(), {}],
  ['captureTargets', () => api.captureTargets(), {}],
  ['startReplay', () => api.startReplay('display:1'), { targetId: 'display:1' }],
  ['stopReplay', () => api.stopReplay(), {}],
  ['saveReplay', () => api.saveReplay(), {}],
  ['replayStatus', () => api.replayStatus(), {}],
  ['isReplayRunning', () => api.isReplayRunning(), {}],
  ['startRecording', () => api.startRecording('window:77'), { targetId: 'window:77' }],
  ['stopRecording', () => api.stopRecording(), {}],
  ['recordingStatus', () => api.recordingStatus(), {}],
  ['isRecording', () => api.isRecording(), {}],
  ['audioSources', () => api.audioSources(), {}],
  ['audioManager', () => api.audioManager(), {}],
  ['audioLevels', () => api.audioLevels(), {}],
  ['setOutputVolume', () => api.setOutputVolume(0.25), { volume: 0.25 }],
  ['setOutputMute', () => api.setOutputMute(true), { muted: true }],
  ['setAppVolume', () => api.setAppVolume(4242, 0.5), { pid: 4242, volume: 0.5 }],
  ['setAppMute', () => api.setAppMute(4242, false), { pid: 4242, muted: false }],
  ['listClips', () => api.listClips(), {}],
  ['deleteClip', () => api.deleteClip('/c/a.mp4'), { path: '/c/a.mp4' }],
  ['openClip', () => api.openClip('/c/a.mp4'), { path: '/c/a.mp4' }],
  ['revealClip', () => api.revealClip('/c/a.mp4'), { path: '/c/a.mp4' }],
  ['openClipDirectory', () => api.openClipDirectory(), {}],
  ['pickMusic', () => api.pickMusic(), {}],
  ['editorAvailable', () => api.editorAvailable(), {}],
  ['exportEdit', () => api.exportEdit(project), { project }],
  ['exportStatus', () => api.exportStatus(), {}],
  ['cancelExport', () => api.cancelExport(), {}],
];

/** The name a client function sends: its own, in snake case. */
const commandName = (method: string) => method.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);

describe('command client', () => {
  it('covers every client function', () => {
    expect(Object.keys(api).sort()).toEqual(CASES.map((c) => c[0]).sort());
  });

  it.each(CASES)('%s sends its name and argument keys', async (method, run, args) => {
    const { calls } = installBridge(() => Promise.resolve(null));
    await run();
    expect(calls).toEqual([{ name: commandName(method), args }]);
  });

  it("the browser tests' fake bridge answers exactly the commands the client sends", async () => {
    const sent: string[] = [];
    installBridge((name) => (sent.push(name), Promise.resolve(null)));
    for (const [, run] of CASES) await run();
    const fake = installFakeBridge({});
    const answered = fake.__fake.commandNames.filter((n) => !n.startsWith('plugin:'));
    expect(answered.sort()).toEqual([...sent].sort());
  });

  it('passes the back end reply through unchanged', async () => {
    const status = {
      running: true,
      targetName: 'Display 1',
      bufferedSecs: 12.5,
      windowSecs: 60,
      bytes: 10,
      frames: 3,
      saving: false,
      lastSaved: null,
      problem: null,
    };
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
