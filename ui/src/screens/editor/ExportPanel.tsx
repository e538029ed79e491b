// One export of the edit: the request, its progress and its outcome, with Export and Cancel in one place.
import { useEffect, useReducer, useRef, useState } from 'preact/hooks';
import { errorText } from '../../api/bridge';
import { api, listen } from '../../api/commands';
import { useClips } from '../../app/clips';
import { useNav } from '../../app/nav';
import { useNotify } from '../../app/notices';
import { ErrorLine, Panel, WarningLine } from '../../components/common';
import { editProblem, outputDuration, toProject, type EditState } from '../../lib/edit';
import { exportReducer, idleExport, newClipPaths } from '../../lib/exportJob';
import { baseName, formatTimecode } from '../../lib/format';
import { useClickGuard, usePoll } from '../../lib/hooks';

const EXPORT_POLL_MS = 500;

export function ExportPanel({ edit, available }: { edit: EditState; available: boolean | null }) {
  const { clips, refreshClips, selectClip } = useClips();
  const { go } = useNav();
  const notify = useNotify();
  const [job, dispatchJob] = useReducer(exportReducer, idleExport);
  const [cancelError, setCancelError] = useState<string | null>(null);
  const clipsBefore = useRef<string[]>([]);

  useEffect(() => {
    const offProgress = listen('editor:export-progress', (p) =>
      dispatchJob({ type: 'progress', value: typeof p === 'number' ? p : 0 }),
    );
    const offDone = listen('editor:export-done', () => {
      void (async () => {
        const status = await api.exportStatus().catch(() => null);
        const after = (await refreshClips()) ?? [];
        const found =
          newClipPaths(
            clipsBefore.current,
            after.map((c) => c.path),
          ).find((p) => baseName(p).includes(' edit')) ?? null;
        dispatchJob({ type: 'done', status, found });
      })();
    });
    return () => {
      offProgress();
      offDone();
    };
  }, []);

  usePoll(
    async () => {
      try {
        dispatchJob({ type: 'status', status: await api.exportStatus() });
      } catch {
        // The done event still ends the export.
      }
    },
    EXPORT_POLL_MS,
    job.phase === 'running',
  );

  useEffect(() => {
    if (job.phase === 'finished') notify('success', `Export saved: ${baseName(job.output)}`);
    else if (job.phase === 'failed') notify('error', job.problem);
    else if (job.phase === 'cancelled') notify('info', 'Export cancelled');
  }, [job.phase]);

  // The status under the buttons never shrinks while an export runs: were it the last thing on
  // a page scrolled to its end, the buttons would move down under the pointer.
  const statusBox = useRef<HTMLDivElement>(null);
  const [statusHold, setStatusHold] = useState(0);

  const startExport = async () => {
    setStatusHold(statusBox.current?.offsetHeight ?? 0);
    dispatchJob({ type: 'start' });
    clipsBefore.current = (clips ?? []).map((c) => c.path);
    try {
      await api.exportEdit(toProject(edit));
      dispatchJob({ type: 'started' });
    } catch (e) {
      dispatchJob({ type: 'refused', text: errorText(e) });
    }
  };

  const cancel = async () => {
    setCancelError(null);
    dispatchJob({ type: 'cancel' });
    try {
      // Commands run in the order sent, so this reaches an export that export_edit registered.
      await api.cancelExport();
    } catch (e) {
      setCancelError(errorText(e));
    }
  };

  const total = outputDuration(edit.segments);
  const problem = editProblem(edit);
  const busy = job.phase === 'running' || job.phase === 'starting';
  // Export and Cancel take turns in one place: a click meant for the one that was there a
  // moment ago, or the second click of a double click, does nothing.
  const guarded = useClickGuard(busy);
  const exportClicked = guarded(startExport);
  const cancelClicked = guarded(cancel);

  return (
    <Panel title="Export" label="Export" class="export-panel">
      <div class="row export-row">
        <span>
          Result:{' '}
          <strong class="mono" data-testid="output-duration">
            {formatTimecode(total)}
          </strong>
          <span class="low">
            {' '}
            from {edit.segments.length} {edit.segments.length === 1 ? 'segment' : 'segments'}
          </span>
        </span>
        <span style={{ flex: 1 }} />
        {/* Both in one place and of one size, so neither lands on the other under the pointer. */}
        {busy ? (
          <button
            class="btn danger export-action"
            onClick={cancelClicked}
            disabled={!!job.cancelling}
            data-testid="cancel-export"
          >
            {job.cancelling ? 'Cancelling…' : 'Cancel'}
          </button>
        ) : (
          <button
            class="btn primary export-action"
            disabled={!!problem || available === false}
            onClick={exportClicked}
            data-testid="export"
          >
            Export
          </button>
        )}
      </div>
      <div
        class="export-status"
        ref={statusBox}
        style={busy && statusHold ? { minHeight: `${statusHold}px` } : undefined}
        data-testid="export-status"
      >
        {!busy && problem && <p class="low">{problem}</p>}
        {busy && (
          <>
            <div
              class="progress"
              role="progressbar"
              aria-label="Export progress"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={Math.round((job.phase === 'running' ? job.progress : 0) * 100)}
              data-testid={job.phase === 'running' ? 'export-progress' : undefined}
            >
              <div style={{ width: `${(job.phase === 'running' ? job.progress : 0) * 100}%` }} />
            </div>
            <span class="low mono">
              {job.phase === 'running' ? `${Math.round(job.progress * 100)}% rendered` : 'Starting…'}
            </span>
          </>
        )}
        {job.phase === 'finished' && (
          <p class="ok" data-testid="export-done">
            Saved as{' '}
            <button
              class="link"
              onClick={() => {
                selectClip(job.output);
                go('clips');
              }}
            >
              {baseName(job.output)}
            </button>
          </p>
        )}
        <ErrorLine text={job.phase === 'failed' ? job.problem : null} testId="export-error" />
        {job.phase === 'cancelled' && (
          <p class="low" data-testid="export-cancelled">
            Export cancelled. No file was written.
          </p>
        )}
        <ErrorLine text={cancelError} />
        {job.phase === 'ended' && (
          <WarningLine text="The export ended, but its result was not reported. Look for it in the clip library." />
        )}
      </div>
    </Panel>
  );
}
