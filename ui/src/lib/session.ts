// Decisions about the replay buffer and recordings that do not depend on the screen.
import type { CaptureTarget, ReplayStatus, Settings } from '../api/types';

/** Displays first, then windows, each group in the order the back end listed it. */
export function orderTargets(targets: readonly CaptureTarget[]): CaptureTarget[] {
  return [...targets.filter((t) => t.kind === 'display'), ...targets.filter((t) => t.kind !== 'display')];
}

/** True when a status shows a clip save that finished since the previous one. */
export function saveFinished(prev: ReplayStatus | null, next: ReplayStatus): boolean {
  if (!prev) return false;
  if (next.lastSaved && next.lastSaved !== prev.lastSaved) return true;
  return prev.saving && !next.saving;
}

/** A problem text that newly appeared in the status. */
export function newProblem(prev: ReplayStatus | null, next: ReplayStatus): string | null {
  if (!next.problem) return null;
  return prev?.problem === next.problem ? null : next.problem;
}

export const SHORTCUT_FAILED_PREFIX = 'Settings saved, but the shortcut failed: ';

/**
 * set_settings can fail after the settings were written, when only rebinding a hotkey failed.
 * That is a warning about the hotkeys, not a lost save.
 */
export function classifySaveError(text: string): { saved: boolean; message: string } {
  return text.startsWith(SHORTCUT_FAILED_PREFIX) ? { saved: true, message: text } : { saved: false, message: text };
}

/** The target to capture: the one the user picked, if the back end still lists it. */
export function chosenTarget(settings: Settings | null, targets: readonly CaptureTarget[]): CaptureTarget | null {
  if (!settings?.replayTargetId) return null;
  return targets.find((t) => t.id === settings.replayTargetId) ?? null;
}

/** Buffer fill as a fraction of the replay window, 0 to 1. */
export function bufferFill(s: ReplayStatus): number {
  const window = s.windowSecs > 0 ? s.windowSecs : 5;
  return Math.max(0, Math.min(1, s.bufferedSecs / window));
}

/** What the page knew when it asked for a save, and whether a status has shown it running. */
export interface SaveWatch {
  lastSaved: string | null;
  problem: string | null;
  sawSaving: boolean;
  /** When the save was asked for (ms): a save that shows no change for this long has ended. */
  askedAt: number;
}

/**
 * A save ends within seconds; one that failed again with the same text faster than a poll
 * leaves no trace in the status, so the watch gives up after this long.
 */
export const SAVE_FOLLOW_LIMIT_MS = 15_000;

export type SaveProgress =
  | { kind: 'waiting'; watch: SaveWatch }
  | { kind: 'saved'; path: string }
  | { kind: 'failed'; problem: string }
  /** The save ended without a clip or a problem: it lapsed, or the buffer stopped. */
  | { kind: 'ended' };

export function watchSave(status: ReplayStatus | null, now = Date.now()): SaveWatch {
  return { lastSaved: status?.lastSaved ?? null, problem: status?.problem ?? null, sawSaving: false, askedAt: now };
}

/**
 * Follows one requested save through the statuses that come after the request. The buffer
 * marks a save only once the next frame arrives, so "not saving" right after the request
 * means "not started yet", not "done".
 */
export function followSave(watch: SaveWatch, next: ReplayStatus, now = Date.now()): SaveProgress {
  if (next.lastSaved && next.lastSaved !== watch.lastSaved) return { kind: 'saved', path: next.lastSaved };
  if (next.problem && next.problem !== watch.problem) return { kind: 'failed', problem: next.problem };
  if (watch.sawSaving && !next.saving)
    return next.problem ? { kind: 'failed', problem: next.problem } : { kind: 'ended' };
  if (!next.running) return { kind: 'ended' };
  if (now - watch.askedAt >= SAVE_FOLLOW_LIMIT_MS && !next.saving)
    return next.problem ? { kind: 'failed', problem: next.problem } : { kind: 'ended' };
  return { kind: 'waiting', watch: next.saving && !watch.sawSaving ? { ...watch, sawSaving: true } : watch };
}
