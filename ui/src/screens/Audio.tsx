// Sound: the sources mixed into clips, the output and each playing app, and presets of sources.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../api/bridge';
import { api } from '../api/commands';
import type { AudioLevels, AudioManagerView, AudioSource, AudioSourceEntry, Settings } from '../api/types';
import { useSessionsRunning } from '../app/sessions';
import { useSettings } from '../app/settings';
import { ErrorLine, Meter, Panel, ScreenHead, WarningLine } from '../components/common';
import { formatPercent } from '../lib/format';
import { usePoll } from '../lib/hooks';

const LEVELS_POLL_MS = 150;
const MANAGER_POLL_MS = 2000;

function useSettingsSaver() {
  const { settings, saveSettings } = useSettings();
  const [error, setError] = useState<string | null>(null);
  const [warning, setWarning] = useState<string | null>(null);
  const save = async (change: (s: Settings) => Settings) => {
    if (!settings) return;
    setError(null);
    setWarning(null);
    const out = await saveSettings(change(settings));
    if (!out.saved) setError(out.message);
    else setWarning(out.message);
  };
  return { save, error, warning };
}

/**
 * A volume slider that shows its own position while dragged and reports once, on release;
 * `onHold` tells the owner to leave the value alone meanwhile.
 */
function VolumeSlider({
  value,
  max,
  step,
  label,
  onCommit,
  onHold,
}: {
  value: number | null;
  max: number;
  step: number;
  label: string;
  onCommit: (v: number) => Promise<unknown>;
  onHold?: (held: boolean) => void;
}) {
  const [dragged, setDragged] = useState<number | null>(null);
  const v = dragged ?? value ?? 0;
  return (
    <label class="row volume" style={{ gap: '6px', flexWrap: 'nowrap' }}>
      <span class="low mono" style={{ width: '40px', textAlign: 'right' }}>
        {formatPercent(v)}
      </span>
      <span class="slider">
        <input
          type="range"
          min={0}
          max={max}
          step={step}
          value={v}
          aria-label={label}
          onPointerDown={() => onHold?.(true)}
          onInput={(e) => setDragged(Number((e.currentTarget as HTMLInputElement).value))}
          onChange={(e) => {
            onHold?.(false);
            void onCommit(Number((e.currentTarget as HTMLInputElement).value)).finally(() => setDragged(null));
          }}
        />
        {/* Where the knob stands for what: at 100 % of a 200 % slider it sits in the middle. */}
        <span class="scale" aria-hidden="true">
          <span>0%</span>
          <span>{formatPercent(max / 2)}</span>
          <span>{formatPercent(max)}</span>
        </span>
      </span>
    </label>
  );
}

function withSources(s: Settings, sources: AudioSource[]): Settings {
  return { ...s, audio: { ...s.audio, sources } };
}

function SourcesPanel({ levels, sessionRunning }: { levels: AudioLevels; sessionRunning: boolean }) {
  const { settings } = useSettings();
  const { save, error, warning } = useSettingsSaver();
  const [available, setAvailable] = useState<AudioSourceEntry[]>([]);
  const [listError, setListError] = useState<string | null>(null);
  const [adding, setAdding] = useState('');
  const sources = settings?.audio.sources ?? [];

  const loadAvailable = async () => {
    try {
      setAvailable(await api.audioSources());
      setListError(null);
    } catch (e) {
      setListError(errorText(e));
    }
  };
  useEffect(() => {
    void loadAvailable();
  }, []);

  const update = (i: number, patch: Partial<AudioSource>) =>
    save((s) =>
      withSources(
        s,
        s.audio.sources.map((x, j) => (j === i ? { ...x, ...patch } : x)),
      ),
    );
  const addable = available.filter((a) => !sources.some((s) => s.id === a.id));

  return (
    <Panel
      title="Sources in clips"
      actions={
        <button class="btn small" onClick={() => void loadAvailable()}>
          Refresh
        </button>
      }
    >
      <p class="low" style={{ margin: 0 }}>
        These are mixed into every clip and recording. Changes apply to the next session.
        {sessionRunning ? '' : ' Levels show while a session runs.'}
      </p>
      <ErrorLine text={error} testId="sources-error" />
      <WarningLine text={warning} />
      {sources.length === 0 && <p class="muted">No sources: clips will be silent.</p>}
      <div class="list stacked" data-testid="sources">
        {sources.map((src, i) => {
          return (
            <div class="item" key={src.id} data-testid="source-row">
              <div class="grow">
                <div class="name">{src.label || src.id}</div>
                <div class="low">{src.id}</div>
              </div>
              {sessionRunning && <Meter level={levels[src.id] ?? null} label={`Level of ${src.label}`} />}
              <VolumeSlider
                value={src.volume}
                max={2}
                step={0.05}
                label={`Volume of ${src.label}`}
                onCommit={(v) => update(i, { volume: v })}
              />
              <label class="check">
                <input
                  type="checkbox"
                  checked={src.muted}
                  onChange={(e) => void update(i, { muted: (e.currentTarget as HTMLInputElement).checked })}
                  aria-label={`Mute ${src.label}`}
                />
                Mute
              </label>
              <button
                class="btn ghost small"
                aria-label={`Remove ${src.label}`}
                onClick={() =>
                  void save((s) =>
                    withSources(
                      s,
                      s.audio.sources.filter((_, j) => j !== i),
                    ),
                  )
                }
              >
                ✕
              </button>
            </div>
          );
        })}
      </div>
      <ErrorLine text={listError} testId="audio-sources-error" />
      <div class="row add-source">
        <select
          value={adding}
          onChange={(e) => setAdding((e.currentTarget as HTMLSelectElement).value)}
          aria-label="Source to add"
          data-testid="add-source-select"
        >
          <option value="">Add a source…</option>
          {addable.map((a) => (
            <option key={a.id} value={a.id}>
              {a.label}
              {a.detail && a.detail !== a.label ? ` (${a.detail})` : ''}
              {a.kind === 'app' && !a.active ? ' – silent now' : ''}
            </option>
          ))}
        </select>
        <button
          class="btn small"
          disabled={!adding}
          data-testid="add-source"
          onClick={() => {
            const a = available.find((x) => x.id === adding);
            if (!a) return;
            setAdding('');
            void save((s) =>
              withSources(s, [...s.audio.sources, { id: a.id, label: a.label, volume: 1, muted: false }]),
            );
          }}
        >
          Add
        </button>
      </div>
    </Panel>
  );
}

function PresetsPanel() {
  const { settings } = useSettings();
  const { save, error, warning } = useSettingsSaver();
  const [name, setName] = useState('');
  const presets = settings?.audio.presets ?? [];
  return (
    <Panel title="Presets">
      <p class="low" style={{ margin: 0 }}>
        Keep sets of sources for different games and switch between them.
      </p>
      <ErrorLine text={error} testId="presets-error" />
      <WarningLine text={warning} />
      <div class="list">
        {presets.map((p, i) => (
          <div class="item" key={`${p.name}-${i}`}>
            <div class="grow">
              <div class="name">{p.name}</div>
              <div class="low">{p.sources.map((s) => s.label || s.id).join(', ') || 'no sources'}</div>
            </div>
            <button
              class="btn small"
              onClick={() =>
                void save((s) =>
                  withSources(
                    s,
                    p.sources.map((x) => ({ ...x })),
                  ),
                )
              }
            >
              Use
            </button>
            <button
              class="btn ghost small"
              aria-label={`Delete preset ${p.name}`}
              onClick={() =>
                void save((s) => ({ ...s, audio: { ...s.audio, presets: s.audio.presets.filter((_, j) => j !== i) } }))
              }
            >
              ✕
            </button>
          </div>
        ))}
      </div>
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          const n = name.trim();
          if (!n) return;
          setName('');
          void save((s) => {
            const preset = { name: n, sources: s.audio.sources.map((x) => ({ ...x })) };
            const rest = s.audio.presets.filter((p) => p.name !== n);
            return { ...s, audio: { ...s.audio, presets: [...rest, preset] } };
          });
        }}
      >
        <input
          type="text"
          placeholder="Preset name"
          value={name}
          onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)}
          aria-label="Preset name"
        />
        <button class="btn small" type="submit" disabled={!name.trim()}>
          Save current sources
        </button>
      </form>
    </Panel>
  );
}

function MixerPanel() {
  const [view, setView] = useState<AudioManagerView | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const holding = useRef(false);
  // A listing asked for before or during a change may answer with the state from before it
  // (one asked while a change runs is not made; one that a change overtook is dropped).
  const changes = useRef({ running: 0, started: 0 });

  const load = async () => {
    if (holding.current || changes.current.running) return;
    const asked = changes.current.started;
    try {
      const next = await api.audioManager();
      if (changes.current.started !== asked) return;
      setView(next);
      setError(null);
    } catch (e) {
      if (changes.current.started !== asked) return;
      setError(errorText(e));
    }
  };
  useEffect(() => {
    void load();
  }, []);
  usePoll(load, MANAGER_POLL_MS, true);

  /** Runs a change; `shown` is the view as the change leaves it, drawn until the listing after it. */
  const act = async (f: () => Promise<unknown>, shown?: (v: AudioManagerView) => AudioManagerView) => {
    changes.current.running++;
    changes.current.started++;
    // The screen redraws while the change is under way (the level meters): drawn from the view
    // before it, a box the user just ticked would go back until the change is done.
    if (shown) setView((v) => v && shown(v));
    setActionError(null);
    try {
      await f();
    } catch (e) {
      setActionError(errorText(e));
    } finally {
      changes.current.running--;
    }
    await load();
  };

  const slider = (value: number | null, label: string, commit: (v: number) => Promise<unknown>) => (
    <VolumeSlider
      value={value}
      max={1}
      step={0.01}
      label={label}
      onCommit={(v) => act(() => commit(v))}
      onHold={(held) => (holding.current = held)}
    />
  );

  return (
    <Panel
      title="Output and apps"
      actions={
        <button class="btn small" onClick={() => void load()}>
          Refresh
        </button>
      }
    >
      <ErrorLine text={error} testId="mixer-error" />
      <ErrorLine text={actionError} testId="mixer-action-error" />
      <div class="list stacked" data-testid="mixer">
        {view && !view.output && <p class="muted">No output device.</p>}
        {view?.output && (
          <div class="item" data-testid="output-row">
            <div class="grow">
              <div class="name">{view.output.name}</div>
              <div class="low">Output device</div>
            </div>
            <Meter level={view.output.peak} label="Output peak" />
            {slider(view.output.volume, 'Output volume', (v) => api.setOutputVolume(v))}
            <label class="check">
              <input
                type="checkbox"
                checked={view.output.muted}
                aria-label="Mute output"
                onChange={(e) => {
                  const muted = (e.currentTarget as HTMLInputElement).checked;
                  void act(
                    () => api.setOutputMute(muted),
                    (v) => (v.output ? { ...v, output: { ...v.output, muted } } : v),
                  );
                }}
              />
              Mute
            </label>
          </div>
        )}
        {view?.apps.map((a, i) => (
          // One row per audio stream: a program can play several, under one id.
          <div class="item" key={`${a.id}-${i}`} data-testid="app-row">
            <div class="grow">
              <div class="name">
                {a.label} {a.active ? <span class="badge accent">Playing</span> : null}
              </div>
              <div class="low">
                {a.name} · pid {a.pid}
              </div>
            </div>
            <Meter level={a.peak} label={`Peak of ${a.label}`} />
            {slider(a.volume, `Volume of ${a.label}`, (v) => api.setAppVolume(a.pid, v))}
            <label class="check">
              <input
                type="checkbox"
                checked={a.muted}
                aria-label={`Mute ${a.label}`}
                onChange={(e) => {
                  const muted = (e.currentTarget as HTMLInputElement).checked;
                  void act(
                    () => api.setAppMute(a.pid, muted),
                    (v) => ({ ...v, apps: v.apps.map((x, j) => (j === i ? { ...x, muted } : x)) }),
                  );
                }}
              />
              Mute
            </label>
          </div>
        ))}
        {view && view.apps.length === 0 && <p class="muted">No app is playing sound.</p>}
      </div>
    </Panel>
  );
}

export function AudioScreen() {
  const { settingsError } = useSettings();
  const { replayRunning, recordingRunning } = useSessionsRunning();
  const [levels, setLevels] = useState<AudioLevels>({});
  const sessionRunning = replayRunning || recordingRunning;
  usePoll(
    async () => {
      try {
        setLevels(await api.audioLevels());
      } catch {
        setLevels({});
      }
    },
    LEVELS_POLL_MS,
    sessionRunning,
  );
  return (
    <div class="screen" data-testid="screen-audio">
      <ScreenHead title="Audio" sub="Choose what is heard in your clips, and set the volume of your output and apps." />
      <ErrorLine text={settingsError} />
      <div class="grid2">
        <div style={{ display: 'flex', flexDirection: 'column', gap: '16px' }}>
          <SourcesPanel levels={levels} sessionRunning={sessionRunning} />
          <PresetsPanel />
        </div>
        <MixerPanel />
      </div>
    </div>
  );
}
