import { describe, expect, it } from 'vitest';
import type { CaptureTarget, ExportStatus, ReplayStatus } from '../../src/api/types';
import { exportReducer, idleExport, newClipPaths, type ExportPhase } from '../../src/lib/exportJob';
import { initialNotices, MAX_NOTICES, noticesReducer, refusalTone } from '../../src/lib/notices';
import { ClickGuard } from '../../src/lib/clickGuard';
import {
  SAVE_FOLLOW_LIMIT_MS,
  bufferFill,
  classifySaveError,
  followSave,
  newProblem,
  orderTargets,
  saveFinished,
  watchSave,
} from '../../src/lib/session';

const status = (over: Partial<ReplayStatus> = {}): ReplayStatus => ({
  running: true,
  targetName: 'Display 1',
  bufferedSecs: 10,
  windowSecs: 60,
  bytes: 0,
  frames: 0,
  saving: false,
  lastSaved: null,
  problem: null,
  ...over,
});

describe('replay status changes', () => {
  it.each([
    ['first status', null, status(), false],
    ['a new clip path', status(), status({ lastSaved: '/c/a.mp4' }), true],
    ['same clip again', status({ lastSaved: '/c/a.mp4' }), status({ lastSaved: '/c/a.mp4' }), false],
    ['saving ended', status({ saving: true }), status({ saving: false }), true],
    ['saving began', status(), status({ saving: true }), false],
  ])('%s', (_n, prev, next, want) => {
    expect(saveFinished(prev, next)).toBe(want);
  });

  it('reports a problem once', () => {
    expect(newProblem(status(), status({ problem: 'could not save the clip: x' }))).toBe('could not save the clip: x');
    expect(newProblem(status({ problem: 'p' }), status({ problem: 'p' }))).toBeNull();
    expect(newProblem(null, status())).toBeNull();
  });

  it('fills the buffer bar against the window, 5 s when the window is 0', () => {
    expect(bufferFill(status({ bufferedSecs: 30 }))).toBe(0.5);
    expect(bufferFill(status({ bufferedSecs: 90 }))).toBe(1);
    expect(bufferFill(status({ bufferedSecs: 2.5, windowSecs: 0 }))).toBe(0.5);
  });
});

describe('settings save outcome', () => {
  it('treats a failed shortcut as saved with a warning', () => {
    expect(classifySaveError('Settings saved, but the shortcut failed: F9: taken')).toEqual({
      saved: true,
      message: 'Settings saved, but the shortcut failed: F9: taken',
    });
    expect(classifySaveError('could not write the settings: disk full (os error 28)').saved).toBe(false);
  });
});

describe('targets', () => {
  const t = (id: string, kind: 'display' | 'window'): CaptureTarget => ({
    id,
    kind,
    name: id,
    detail: '',
    width: 1,
    height: 1,
    refreshHz: null,
    primary: false,
    foreground: false,
  });
  it('lists displays first, keeping the back end order within each kind', () => {
    const ids = orderTargets([
      t('window:1', 'window'),
      t('display:2', 'display'),
      t('window:3', 'window'),
      t('display:1', 'display'),
    ]).map((x) => x.id);
    expect(ids).toEqual(['display:2', 'display:1', 'window:1', 'window:3']);
  });
});

describe('notices', () => {
  it('keeps the newest few and folds repeats', () => {
    let s = initialNotices;
    for (let i = 0; i < MAX_NOTICES + 2; i++) s = noticesReducer(s, { type: 'push', tone: 'info', text: `N${i}` });
    expect(s.items.map((n) => n.text)).toEqual(['N2', 'N3', 'N4']);
    s = noticesReducer(s, { type: 'push', tone: 'info', text: 'N3' });
    expect(s.items.map((n) => n.text)).toEqual(['N2', 'N4', 'N3']);
    s = noticesReducer(s, { type: 'dismiss', id: s.items[0].id });
    expect(s.items.map((n) => n.text)).toEqual(['N4', 'N3']);
  });

  it('puts the outcome of a piece of work in the place of its notice', () => {
    let s = noticesReducer(initialNotices, {
      type: 'push',
      tone: 'info',
      text: 'Saving a clip…',
      key: 'save',
      pending: true,
    });
    s = noticesReducer(s, { type: 'push', tone: 'info', text: 'Replay buffer started' });
    s = noticesReducer(s, { type: 'push', tone: 'success', text: 'Clip saved: a.mp4', key: 'save' });
    expect(s.items.map((n) => n.text)).toEqual(['Clip saved: a.mp4', 'Replay buffer started']);
    expect(s.items[0].pending).toBeUndefined();
    s = noticesReducer(s, { type: 'dismissKey', key: 'save' });
    expect(s.items.map((n) => n.text)).toEqual(['Replay buffer started']);
  });

  it.each([
    ['a refusal of the back end', 'the replay buffer is not running', 'The replay buffer is not running', 'warning'],
    ['a refusal that ends a sentence', 'Choose what to capture first.', 'Choose what to capture first', 'warning'],
    ['a failure', 'could not delete the clip: busy', 'Could not delete the clip: busy', 'error'],
    ['an engine error by its name', 'ItemClosed', 'ItemClosed', 'error'],
    ['two sentences keep their stops', 'FFmpeg failed. No such filter.', 'FFmpeg failed. No such filter.', 'error'],
  ] as const)('shows %s in the one style', (_, text, shown, tone) => {
    expect(noticesReducer(initialNotices, { type: 'push', tone: refusalTone(text), text }).items[0]).toMatchObject({
      text: shown,
      tone,
    });
  });
});

describe('one clip save followed through the statuses', () => {
  const asked = watchSave(status({ lastSaved: '/c/old.mp4' }));
  const step = (...states: ReplayStatus[]) =>
    states.reduce<ReturnType<typeof followSave>>((p, s) => (p.kind === 'waiting' ? followSave(p.watch, s) : p), {
      kind: 'waiting',
      watch: asked,
    });
  it.each([
    ['not started yet: the buffer waits for a frame', [status({ lastSaved: '/c/old.mp4' })], 'waiting'],
    ['running', [status({ lastSaved: '/c/old.mp4', saving: true })], 'waiting'],
    ['a new clip', [status({ lastSaved: '/c/old.mp4', saving: true }), status({ lastSaved: '/c/new.mp4' })], 'saved'],
    ['a new clip without a status that showed it running', [status({ lastSaved: '/c/new.mp4' })], 'saved'],
    [
      'a problem',
      [
        status({ lastSaved: '/c/old.mp4', saving: true }),
        status({ lastSaved: '/c/old.mp4', problem: 'could not save the clip: x' }),
      ],
      'failed',
    ],
    [
      'the same problem again after running',
      [
        status({ lastSaved: '/c/old.mp4', saving: true, problem: 'p' }),
        status({ lastSaved: '/c/old.mp4', problem: 'p' }),
      ],
      'failed',
    ],
    [
      'lapsed: running, then not, nothing new',
      [status({ lastSaved: '/c/old.mp4', saving: true }), status({ lastSaved: '/c/old.mp4' })],
      'ended',
    ],
    ['the buffer stopped', [status({ running: false })], 'ended'],
  ])('%s', (_n, states, want) => {
    expect(step(...states).kind).toBe(want);
  });

  it('names the clip saved', () => {
    expect(step(status({ lastSaved: '/c/new.mp4' }))).toEqual({ kind: 'saved', path: '/c/new.mp4' });
  });

  it('gives up on a save whose failure repeated the last text unseen, saying that text', () => {
    const failedBefore = watchSave(status({ lastSaved: '/c/old.mp4', problem: 'could not save the clip: x' }), 0);
    const same = status({ lastSaved: '/c/old.mp4', problem: 'could not save the clip: x' });
    expect(followSave(failedBefore, same, 1_000).kind).toBe('waiting');
    expect(followSave(failedBefore, same, SAVE_FOLLOW_LIMIT_MS)).toEqual({
      kind: 'failed',
      problem: 'could not save the clip: x',
    });
    expect(followSave(failedBefore, status({ lastSaved: '/c/old.mp4', saving: true }), SAVE_FOLLOW_LIMIT_MS).kind).toBe(
      'waiting',
    );
  });
});

describe('a place whose button changes meaning', () => {
  it('takes one click of a double click', () => {
    const g = new ClickGuard(700);
    expect(g.accept(1000)).toBe(true);
    expect(g.accept(1150)).toBe(false);
    expect(g.accept(1800)).toBe(true);
  });

  it('ignores a click aimed at the button that was there a moment ago', () => {
    const g = new ClickGuard(700);
    expect(g.accept(1000)).toBe(true);
    g.changed(5000); // the export ended: Cancel became Export
    expect(g.accept(5300)).toBe(false);
    expect(g.accept(6000)).toBe(true);
  });
});

describe('export job', () => {
  const st = (over: Partial<ExportStatus>): ExportStatus => ({
    running: false,
    progress: 0,
    lastOutput: null,
    problem: null,
    ...over,
  });
  const running = (): ExportPhase => exportReducer(exportReducer(idleExport, { type: 'start' }), { type: 'started' });

  it('shows progress that only grows', () => {
    let s = exportReducer(running(), { type: 'progress', value: 0.4 });
    s = exportReducer(s, { type: 'progress', value: 0.2 });
    s = exportReducer(s, { type: 'status', status: st({ running: true, progress: 0.3 }) });
    expect(s).toEqual({ phase: 'running', progress: 0.4, cancelling: false });
    expect(exportReducer(s, { type: 'progress', value: 7 })).toEqual({
      phase: 'running',
      progress: 1,
      cancelling: false,
    });
  });

  it.each([
    [
      'status after done has the file',
      st({ lastOutput: '/c/a edit.mp4', progress: 1 }),
      null,
      { phase: 'finished', output: '/c/a edit.mp4' },
    ],
    ['status after done says it was cancelled', st({ problem: 'export cancelled' }), null, { phase: 'cancelled' }],
    [
      'status after done has the problem',
      st({ problem: 'FFmpeg failed. no such filter' }),
      null,
      { phase: 'failed', problem: 'FFmpeg failed. no such filter' },
    ],
    [
      'slot already empty, new file in the library',
      st({}),
      '/c/a edit.mp4',
      { phase: 'finished', output: '/c/a edit.mp4' },
    ],
    ['slot already empty, nothing new', st({}), null, { phase: 'ended' }],
    ['status unreadable', null, null, { phase: 'ended' }],
  ])('done: %s', (_n, status, found, want) => {
    expect(exportReducer(running(), { type: 'done', status, found })).toEqual(want);
  });

  it('keeps a cancel asked for before the export had started', () => {
    const early = exportReducer(exportReducer(idleExport, { type: 'start' }), { type: 'cancel' });
    expect(exportReducer(early, { type: 'started' })).toEqual({ phase: 'running', progress: 0, cancelling: true });
  });

  it('knows a cancel it asked for when the slot is already empty', () => {
    const cancelling = exportReducer(running(), { type: 'cancel' });
    expect(exportReducer(cancelling, { type: 'done', status: st({}), found: null })).toEqual({ phase: 'cancelled' });
  });

  it('keeps an outcome seen while polling when the done event finds the slot empty', () => {
    const seen = exportReducer(running(), { type: 'status', status: st({ problem: 'FFmpeg failed. x' }) });
    expect(exportReducer(seen, { type: 'done', status: st({}), found: null })).toEqual({
      phase: 'failed',
      problem: 'FFmpeg failed. x',
    });
  });

  it('shows a refusal and allows no second start while one runs', () => {
    expect(exportReducer({ phase: 'starting' }, { type: 'refused', text: 'an export is already running' })).toEqual({
      phase: 'failed',
      problem: 'an export is already running',
    });
    const r = running();
    expect(exportReducer(r, { type: 'start' })).toBe(r);
    expect(exportReducer(r, { type: 'cancel' })).toEqual({ phase: 'running', progress: 0, cancelling: true });
  });

  it('finds the new paths of the library', () => {
    expect(newClipPaths(['/a', '/b'], ['/c', '/a', '/b'])).toEqual(['/c']);
  });
});
