// The kept segments as a table: their ranges, speeds and order.
import { Panel } from '../../components/common';
import {
  MAX_SPEED,
  MIN_SPEED,
  segmentOutputSecs,
  type EditAction,
  type EditState,
  type SegmentField,
} from '../../lib/edit';
import { formatTimecode } from '../../lib/format';
import { TimeInput } from './TimeInput';

const SPEEDS = [0.25, 0.5, 0.75, 1, 1.25, 1.5, 2, 3, 4];

/** What the last typed start or end of a segment was changed to, and why. */
export type SegmentNotes = { index: number; notes: Partial<Record<SegmentField, string>> } | null;

export function SegmentsPanel({
  edit,
  current,
  time,
  notes,
  noteText,
  onSelect,
  onCommit,
  dispatch,
}: {
  edit: EditState;
  current: number;
  time: number;
  notes: SegmentNotes;
  noteText: string | null;
  onSelect: (i: number) => void;
  onCommit: (i: number, field: SegmentField, v: number) => void;
  dispatch: (a: EditAction) => void;
}) {
  const seg = edit.segments[current];
  return (
    <Panel title="Segments" label="Segments">
      {edit.segments.length === 0 ? (
        <p class="muted">No segments. Add one at the playhead.</p>
      ) : (
        <table class="segments" data-testid="segments">
          <thead>
            <tr>
              <th>#</th>
              <th>Start (s)</th>
              <th>End (s)</th>
              <th>Speed</th>
              <th>Length</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {edit.segments.map((s, i) => (
              <tr key={i} class={i === current ? 'sel' : ''} onFocusIn={() => onSelect(i)} onClick={() => onSelect(i)}>
                <td>{i + 1}</td>
                <td>
                  <TimeInput
                    label={`Start of segment ${i + 1}`}
                    value={s.startSec}
                    onCommit={(v) => onCommit(i, 'startSec', v)}
                    corrected={notes?.index === i && !!notes.notes.startSec}
                    describedBy="segment-note"
                  />
                </td>
                <td>
                  <TimeInput
                    label={`End of segment ${i + 1}`}
                    value={s.endSec}
                    onCommit={(v) => onCommit(i, 'endSec', v)}
                    corrected={notes?.index === i && !!notes.notes.endSec}
                    describedBy="segment-note"
                  />
                </td>
                <td>
                  <select
                    aria-label={`Speed of segment ${i + 1}`}
                    value={String(s.speed)}
                    onChange={(e) =>
                      dispatch({
                        type: 'update',
                        index: i,
                        patch: { speed: Number((e.currentTarget as HTMLSelectElement).value) },
                      })
                    }
                  >
                    {SPEEDS.filter((v) => v >= MIN_SPEED && v <= MAX_SPEED).map((v) => (
                      <option key={v} value={String(v)}>
                        {v}×
                      </option>
                    ))}
                  </select>
                </td>
                <td class="mono">{formatTimecode(segmentOutputSecs(s))}</td>
                <td>
                  <span class="row" style={{ gap: '4px', flexWrap: 'nowrap' }}>
                    <button
                      class="btn ghost small"
                      aria-label={`Move segment ${i + 1} earlier`}
                      disabled={i === 0}
                      onClick={() => dispatch({ type: 'move', index: i, by: -1 })}
                    >
                      ↑
                    </button>
                    <button
                      class="btn ghost small"
                      aria-label={`Move segment ${i + 1} later`}
                      disabled={i === edit.segments.length - 1}
                      onClick={() => dispatch({ type: 'move', index: i, by: 1 })}
                    >
                      ↓
                    </button>
                    <button
                      class="btn ghost small"
                      aria-label={`Remove segment ${i + 1}`}
                      onClick={() => dispatch({ type: 'remove', index: i })}
                      data-testid="remove-segment"
                    >
                      ✕
                    </button>
                  </span>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <p class="field-note lines-2" id="segment-note" data-testid="segment-note" role="status">
        {noteText}
      </p>
      {seg && (
        <div class="row">
          <button
            class="btn small"
            onClick={() => dispatch({ type: 'update', index: current, patch: { startSec: time } })}
          >
            Start at playhead
          </button>
          <button
            class="btn small"
            onClick={() => dispatch({ type: 'update', index: current, patch: { endSec: time } })}
          >
            End at playhead
          </button>
        </div>
      )}
    </Panel>
  );
}
