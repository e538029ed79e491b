// The editor's view of one export: from the request through progress to its outcome.
import type { ExportStatus } from '../api/types';

export type ExportPhase =
  | { phase: 'idle' }
  | { phase: 'starting'; cancelling?: boolean }
  | { phase: 'running'; progress: number; cancelling: boolean }
  | { phase: 'finished'; output: string }
  | { phase: 'failed'; problem: string }
  /** Ended as the user asked: no file, and nothing went wrong. */
  | { phase: 'cancelled' }
  /** The export ended but its outcome could not be learnt. */
  | { phase: 'ended' };

export type ExportAction =
  | { type: 'start' }
  | { type: 'refused'; text: string }
  | { type: 'started' }
  | { type: 'progress'; value: number }
  | { type: 'cancel' }
  | { type: 'status'; status: ExportStatus }
  /** "editor:export-done" arrived; `status` is export_status asked right after, `found` a new file seen in the library. */
  | { type: 'done'; status: ExportStatus | null; found: string | null }
  | { type: 'reset' };

export const idleExport: ExportPhase = { phase: 'idle' };

/** The back end's text for an export that ended on a cancel. */
export const EXPORT_CANCELLED = 'export cancelled';

function outcomeOf(s: ExportStatus | null): ExportPhase | null {
  if (!s || s.running) return null;
  if (s.lastOutput) return { phase: 'finished', output: s.lastOutput };
  if (s.problem === EXPORT_CANCELLED) return { phase: 'cancelled' };
  if (s.problem) return { phase: 'failed', problem: s.problem };
  return null;
}

function clampProgress(v: number): number {
  return Number.isFinite(v) ? Math.max(0, Math.min(1, v)) : 0;
}

export function exportReducer(state: ExportPhase, action: ExportAction): ExportPhase {
  switch (action.type) {
    case 'start':
      return state.phase === 'running' || state.phase === 'starting' ? state : { phase: 'starting' };
    case 'refused':
      return { phase: 'failed', problem: action.text };
    case 'started':
      return state.phase === 'starting' ? { phase: 'running', progress: 0, cancelling: !!state.cancelling } : state;
    case 'progress':
      // Progress only grows; a late event never winds the bar back.
      if (state.phase !== 'running' && state.phase !== 'starting') return state;
      return {
        phase: 'running',
        progress: Math.max(state.phase === 'running' ? state.progress : 0, clampProgress(action.value)),
        cancelling: !!state.cancelling,
      };
    case 'cancel':
      // Also before export_edit replied: the cancel then reaches the export as soon as it exists.
      return state.phase === 'running' || state.phase === 'starting' ? { ...state, cancelling: true } : state;
    case 'status': {
      if (state.phase !== 'running') return state;
      if (action.status.running)
        return { ...state, progress: Math.max(state.progress, clampProgress(action.status.progress)) };
      // The finished state lasts only a moment before the slot empties; take it when seen.
      return outcomeOf(action.status) ?? state;
    }
    case 'done': {
      if (state.phase !== 'running' && state.phase !== 'starting') return state;
      const seen = outcomeOf(action.status);
      if (seen) return seen;
      if (action.found) return { phase: 'finished', output: action.found };
      // The slot may already be empty; a cancel the user asked for is still known here.
      if (state.cancelling) return { phase: 'cancelled' };
      return { phase: 'ended' };
    }
    case 'reset':
      return idleExport;
  }
}

/** Clip paths in `after` that `before` did not hold: where a finished export's file shows up. */
export function newClipPaths(before: readonly string[], after: readonly string[]): string[] {
  const old = new Set(before);
  return after.filter((p) => !old.has(p));
}
