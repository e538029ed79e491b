// The editor's timeline: the clip's frames, a ruler, the kept segments and the playhead.
import { useRef } from 'preact/hooks';
import { markShift, rulerMarks, type EditState } from '../../lib/edit';
import { formatTimecode } from '../../lib/format';
import { Filmstrip } from './Filmstrip';

/** How far the pointer may wander on a segment before a press becomes a drag instead of a click. */
const DRAG_SLOP_PX = 4;

/**
 * The clip's time line: a press anywhere seeks there (and a drag across it scrubs); a press on a
 * segment also selects it, and dragging it moves it; its edges drag its start and end.
 */
export function Timeline({
  src,
  edit,
  time,
  duration,
  selected,
  onSeek,
  onSelect,
  onShift,
  onTrim,
}: {
  src: string;
  edit: EditState;
  time: number;
  duration: number;
  selected: number;
  onSeek: (t: number) => void;
  onSelect: (i: number) => void;
  onShift: (i: number, start: number) => void;
  onTrim: (i: number, edge: 'start' | 'end', at: number) => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const pct = (t: number) => (duration > 0 ? (t / duration) * 100 : 0);
  const timeAt = (clientX: number) => {
    const r = ref.current!.getBoundingClientRect();
    return Math.max(0, Math.min(duration, ((clientX - r.left) / r.width) * duration));
  };

  const follow = (move: (m: MouseEvent) => void) => {
    const up = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };

  const press = (e: MouseEvent) => {
    if (e.button !== 0 || !(duration > 0)) return;
    e.preventDefault(); // no text selection while dragging; the slider keeps the focus
    ref.current?.focus();
    const target = e.target as HTMLElement;
    const segEl = target.closest<HTMLElement>('[data-seg]');
    const i = segEl ? Number(segEl.dataset.seg) : -1;
    const edge = target.dataset.edge as 'start' | 'end' | undefined;
    if (i >= 0) onSelect(i);
    if (i >= 0 && edge) {
      follow((m) => onTrim(i, edge, timeAt(m.clientX)));
      return;
    }
    onSeek(timeAt(e.clientX));
    if (i < 0) {
      follow((m) => onSeek(timeAt(m.clientX)));
      return;
    }
    const startX = e.clientX;
    const startSec = edit.segments[i].startSec;
    const width = ref.current!.getBoundingClientRect().width;
    let dragging = false;
    follow((m) => {
      if (!dragging && Math.abs(m.clientX - startX) < DRAG_SLOP_PX) return;
      dragging = true;
      onShift(i, startSec + ((m.clientX - startX) / width) * duration);
    });
  };

  return (
    <div
      class="timeline"
      ref={ref}
      role="slider"
      tabIndex={0}
      aria-label="Timeline"
      aria-valuemin={0}
      aria-valuemax={duration}
      aria-valuenow={time}
      aria-valuetext={formatTimecode(time)}
      data-testid="timeline"
      onMouseDown={press}
      onKeyDown={(e) => {
        const step = e.shiftKey ? 5 : 0.5;
        if (e.key === 'ArrowRight') onSeek(Math.min(duration, time + step));
        else if (e.key === 'ArrowLeft') onSeek(Math.max(0, time - step));
        else if (e.key === 'Home') onSeek(0);
        else if (e.key === 'End') onSeek(duration);
        else return;
        e.preventDefault();
      }}
    >
      <Filmstrip src={src} duration={duration} />
      {rulerMarks(duration).map((m) => (
        <span key={`t${m}`}>
          <span class="tick" style={{ left: `${pct(m)}%` }} />
          <span class="mark mono" style={{ left: `${pct(m)}%`, transform: markShift(m, duration) }}>
            {formatTimecode(m)}
          </span>
        </span>
      ))}
      {edit.segments.map((s, i) => (
        // No title: the system's tooltips outlive a segment that moves under them.
        <div
          key={i}
          class={`seg ${i === selected ? 'sel' : ''}`}
          style={{ left: `${pct(s.startSec)}%`, width: `${Math.max(0.5, pct(s.endSec - s.startSec))}%` }}
          aria-label={`Segment ${i + 1}: ${formatTimecode(s.startSec)} – ${formatTimecode(s.endSec)} at ${s.speed}×`}
          data-seg={i}
          data-testid="timeline-segment"
        >
          <span class="edge start" data-edge="start" />
          <span class="seg-label">
            {i + 1}
            {s.speed !== 1 ? ` · ${s.speed}×` : ''}
          </span>
          <span class="edge end" data-edge="end" />
        </div>
      ))}
      <div class="head" style={{ left: `${pct(time)}%` }} />
    </div>
  );
}
