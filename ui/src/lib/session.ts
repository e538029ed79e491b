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
