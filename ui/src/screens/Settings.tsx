// Settings: clip folder, video, hotkeys, sound cues and start-up.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { appFacilities, errorText, windowControls } from '../api/bridge';
import { api } from '../api/commands';
import type { EncoderList, Settings } from '../api/types';
import { useClips } from '../app/clips';
import { useSettings } from '../app/settings';
import { ErrorLine, NumberField, Panel, ScreenHead, WarningLine } from '../components/common';
import { useClickGuard } from '../lib/hooks';
import { captureKey, duplicateHotkeys, HOTKEY_FIELDS, takesATypingKey, type HotkeyKey } from '../lib/hotkey';
import { editedDiffers, encoderFor, mergeEdited } from '../lib/settings';

function HotkeyField({
  label,
  value,
  onChange,
  duplicate,
}: {
  label: string;
  value: string;
  onChange: (v: string) => void;
  duplicate: boolean;
}) {
  const { settings, takeHotkeys } = useSettings();
  const [listening, setListening] = useState(false);
  const [pending, setPending] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);

  const take = async (combo: string) => {
    setListening(false);
    setChecking(true);
    setError(null);
    try {
      await api.validateHotkey(combo);
      onChange(combo);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setChecking(false);
    }
  };
  const takeRef = useRef(take);
  takeRef.current = take;

  // While the field listens, the window holds the keyboard, so a combination that is bound
  // now reaches the field instead of running its action. Should a bound one still get
  // through (no grab to be had), its event is the key press, and the page runs nothing.
  useEffect(() => {
    if (!listening) return;
    void windowControls.grabKeyboard(true).catch(() => false);
    takeHotkeys((which) => {
      const combo = settings?.[which];
      if (combo) void takeRef.current(combo);
    });
    return () => {
      takeHotkeys(null);
      void windowControls.grabKeyboard(false).catch(() => false);
    };
  }, [listening]);

  // The keys go to the field wherever the page's focus is (a click by script does not focus
  // the button); Space and Enter would activate a button, so their key-up is swallowed too.
  const onKeyRef = useRef<(e: KeyboardEvent) => void>(() => undefined);
  onKeyRef.current = (e: KeyboardEvent) => {
    e.preventDefault();
    e.stopPropagation();
    const r = captureKey(e);
    if (r.kind === 'pending') setPending(r.modifiers);
    else if (r.kind === 'cancel') setListening(false);
    else if (r.kind === 'clear') {
      setListening(false);
      setError(null);
      onChange('');
    } else void take(r.combo);
  };
  // Right after the render that starts the listening, not after the next paint: a key
  // pressed at once must not be lost.
  useLayoutEffect(() => {
    if (!listening) return;
    const down = (e: KeyboardEvent) => onKeyRef.current(e);
    const up = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
    };
    window.addEventListener('keydown', down, true);
    window.addEventListener('keyup', up, true);
    return () => {
      window.removeEventListener('keydown', down, true);
      // The key-up of the key that ended the listening comes after this; it is swallowed once.
      window.removeEventListener('keyup', up, true);
      window.addEventListener('keyup', up, { capture: true, once: true });
    };
  }, [listening]);

  const shown = listening ? (pending ? `${pending}+…` : 'Press keys…') : checking ? 'Checking…' : value || 'None';
  return (
    <div class="field">
      <span class="label">{label}</span>
      <span class="row" style={{ gap: '6px' }}>
        <button
          class={`btn hotkey ${listening ? 'listening' : ''}`}
          aria-label={`${label}: ${value || 'none'}. Press to change.`}
          onClick={() => {
            setListening(!listening);
            setPending('');
          }}
          onBlur={() => setListening(false)}
          data-testid={`hotkey-${label}`}
        >
          {shown}
        </button>
      </span>
      {listening && <span class="low">Esc cancels, Backspace removes the hotkey.</span>}
      {duplicate && !error && <span class="warning">Another action already uses this combination.</span>}
      {!error && takesATypingKey(value) && (
        <span class="warning" data-testid={`hotkey-typing-${label}`}>
          {value} alone types a character: bound as a global hotkey, it no longer types in any other program. Add Ctrl
          or Alt.
        </span>
      )}
      <ErrorLine text={error} />
    </div>
  );
}

export function SettingsScreen() {
  const store = useSettings();
  const { refreshClips } = useClips();
  const [draft, setDraft] = useState<Settings | null>(store.settings);
  const [encoders, setEncoders] = useState<EncoderList | null>(null);
  const [result, setResult] = useState<{ tone: 'ok' | 'warning' | 'error'; text: string } | null>(null);
  const [saving, setSaving] = useState(false);
  const [folderError, setFolderError] = useState<string | null>(null);
  const [folderNote, setFolderNote] = useState<string | null>(null);
  const [autostart, setAutostart] = useState<boolean | null>(null);
  const [autostartError, setAutostartError] = useState<string | null>(null);
  // The query itself failed: the facility is not offered here, which is no fault of the user's.
  const [autostartMissing, setAutostartMissing] = useState<string | null>(null);
  const [bindError, setBindError] = useState<string | null>(null);
  // Apply keeps its meaning (Saving… only while it works): only the second click of a double click is held.
  const guardApply = useClickGuard(true);

  useEffect(() => {
    if (!draft && store.settings) setDraft(store.settings);
  }, [store.settings, draft]);

  useEffect(() => {
    api.listEncoders().then(setEncoders, () => setEncoders(null));
    appFacilities.autostartIsEnabled().then(setAutostart, (e) => setAutostartMissing(errorText(e)));
  }, []);

  if (!draft) {
    return (
      <div class="screen" data-testid="screen-settings">
        <ScreenHead title="Settings" />
        <ErrorLine text={store.settingsError} />
      </div>
    );
  }

  const set = <K extends keyof Settings>(k: K, v: Settings[K]) => {
    setDraft({ ...draft, [k]: v });
    setResult(null);
  };
  const dirty = editedDiffers(draft, store.settings);
  const dups = duplicateHotkeys(draft);
  const encoder = encoderFor(encoders, draft.codec);

  const apply = async () => {
    setSaving(true);
    setResult(null);
    const out = await store.saveSettings(store.settings ? mergeEdited(store.settings, draft) : draft);
    setSaving(false);
    if (out.saved) {
      setResult(out.message ? { tone: 'warning', text: out.message } : { tone: 'ok', text: 'Settings saved.' });
      setDraft(null); // picks up what the back end holds now
    } else setResult({ tone: 'error', text: out.message ?? 'Could not save the settings.' });
  };

  const pickFolder = async () => {
    setFolderError(null);
    setFolderNote(null);
    try {
      const s = await api.pickClipDirectory();
      if (s) {
        store.adoptSettings(s);
        setDraft({ ...draft, clipDirectory: s.clipDirectory });
        setFolderNote('New clips go to this folder. The library shows the clips already in it.');
        void refreshClips();
      }
    } catch (e) {
      setFolderError(errorText(e));
    }
  };

  return (
    <div class="screen" data-testid="screen-settings">
      <ScreenHead title="Settings" sub="Video settings apply to the next replay buffer or recording you start." />

      <Panel title="Clip folder">
        <div class="row">
          <code class="grow" style={{ flex: 1, overflowWrap: 'anywhere' }} data-testid="clip-folder">
            {draft.clipDirectory.trim() || 'The default folder (Videos/Pelko Clips)'}
          </code>
          <button class="btn" onClick={() => void pickFolder()} data-testid="pick-folder">
            Choose…
          </button>
        </div>
        <ErrorLine text={folderError} testId="folder-pick-error" />
        <WarningLine text={folderNote} />
      </Panel>

      <Panel title="Video">
        <div class="form">
          <NumberField
            label="Frame rate"
            suffix="fps"
            value={draft.fps}
            min={1}
            max={240}
            onChange={(v) => set('fps', v)}
            testId="fps"
          />
          <NumberField
            label="Bitrate"
            suffix="Mbit/s"
            value={draft.bitrateMbps}
            min={1}
            max={500}
            onChange={(v) => set('bitrateMbps', v)}
            testId="bitrate"
          />
          <label class="field">
            <span class="label">Codec</span>
            <select
              value={draft.codec.toLowerCase() === 'hevc' ? 'hevc' : 'h264'}
              onChange={(e) => set('codec', (e.currentTarget as HTMLSelectElement).value)}
              data-testid="codec"
            >
              <option value="h264">H.264</option>
              <option value="hevc">HEVC (H.265)</option>
            </select>
          </label>
          <NumberField
            label="Replay length"
            suffix="seconds"
            value={draft.replaySeconds}
            min={0}
            max={3600}
            onChange={(v) => set('replaySeconds', v)}
            testId="replay-seconds"
          />
          <NumberField
            label="Capture height"
            suffix="pixels, 0 keeps the source's"
            value={draft.captureHeight}
            min={0}
            max={4320}
            step={2}
            unit="pixels"
            onChange={(v) => set('captureHeight', v)}
            testId="capture-height"
          />
          <div class="field">
            <span class="label">Encoder</span>
            <span data-testid="encoder">
              {encoders === null
                ? 'Looking…'
                : encoder
                  ? `${encoder.name}${encoder.hardware ? ' (hardware)' : ' (software)'}`
                  : 'No encoder for this codec was found on this computer.'}
            </span>
            {encoders && !encoders.hasHardware && (
              <span class="low">No hardware encoder found; encoding uses the processor.</span>
            )}
          </div>
        </div>
      </Panel>

      <Panel
        title="Hotkeys"
        actions={
          <button
            class="btn small"
            onClick={() =>
              api.applyHotkeys().then(
                () => setBindError(null),
                (e) => setBindError(errorText(e)),
              )
            }
          >
            Bind again
          </button>
        }
      >
        <p class="low" style={{ margin: 0 }}>
          Press the button, then the keys. They work while Pelko Clips is in the background.
        </p>
        <ErrorLine text={bindError} testId="bind-error" />
        <div class="form">
          {HOTKEY_FIELDS.map((f) => (
            <HotkeyField
              key={f.key}
              label={f.label}
              value={draft[f.key as HotkeyKey]}
              duplicate={dups.has(f.key)}
              onChange={(v) => set(f.key, v)}
            />
          ))}
        </div>
      </Panel>

      <Panel title="General">
        <label class="check">
          <input
            type="checkbox"
            checked={draft.soundCues}
            onChange={(e) => set('soundCues', (e.currentTarget as HTMLInputElement).checked)}
            data-testid="sound-cues"
          />
          Play sounds when a recording starts or stops, the buffer starts and a clip is saved
        </label>
        <label class="check">
          <input
            type="checkbox"
            checked={draft.autostartReplay}
            onChange={(e) => set('autostartReplay', (e.currentTarget as HTMLInputElement).checked)}
            data-testid="autostart-replay"
          />
          Start the replay buffer when Pelko Clips opens
        </label>
        <label class="check">
          <input
            type="checkbox"
            checked={!!autostart}
            disabled={autostart === null}
            data-testid="start-at-logon"
            onChange={async (e) => {
              const on = (e.currentTarget as HTMLInputElement).checked;
              setAutostartError(null);
              try {
                await appFacilities.setAutostart(on);
                setAutostart(await appFacilities.autostartIsEnabled());
              } catch (err) {
                setAutostartError(errorText(err));
              }
            }}
          />
          Start Pelko Clips when I log on
        </label>
        {autostartMissing && (
          <span class="low" data-testid="autostart-missing">
            Start at log-on is not available: {autostartMissing}
          </span>
        )}
        <ErrorLine text={autostartError} testId="autostart-error" />
      </Panel>

      <div class="glass savebar">
        <button
          class="btn primary"
          disabled={!dirty || saving}
          onClick={guardApply(apply)}
          data-testid="apply-settings"
        >
          {saving ? 'Saving…' : 'Apply'}
        </button>
        <button class="btn ghost" disabled={!dirty || saving} onClick={() => setDraft(store.settings)}>
          Undo changes
        </button>
        {result?.tone === 'ok' && (
          <span class="ok" data-testid="settings-result">
            {result.text}
          </span>
        )}
        {result?.tone === 'warning' && <WarningLine text={result.text} testId="settings-result" />}
        {result?.tone === 'error' && <ErrorLine text={result.text} testId="settings-result" />}
      </div>
    </div>
  );
}
