// The settings record, what the hotkeys can do with it, and who takes a hotkey while a field listens.
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText } from '../api/bridge';
import { api, listen } from '../api/commands';
import type { HotkeyStatus, Settings } from '../api/types';
import type { HotkeyKey } from '../lib/hotkey';
import { classifySaveError } from '../lib/session';
import { areaContext } from './context';
import type { Notify } from './notices';

export interface SaveOutcome {
  saved: boolean;
  /** The back end's text: a warning when saved, the error otherwise. */
  message: string | null;
}

export type HotkeyTaker = (which: HotkeyKey) => void;

export interface SettingsModel {
  settings: Settings | null;
  settingsError: string | null;
  saveSettings: (next: Settings) => Promise<SaveOutcome>;
  /** Takes a settings record the back end replied with (profile apply, folder picker). */
  adoptSettings: (s: Settings) => void;
  /** What the hotkeys can do here, read again whenever the settings change. */
  hotkeys: HotkeyStatus | null;
  /**
   * While a hotkey field listens, a hotkey that still reaches the back end is the key press
   * meant for the field: `taker` gets which setting's combination it was, and nothing runs.
   */
  takeHotkeys: (taker: HotkeyTaker | null) => void;
}

export const [SettingsContext, useSettings] = areaContext<SettingsModel>('useSettings');

export interface SettingsArea {
  model: SettingsModel;
  /** The newest settings, for event handlers and actions between renders. */
  live: { current: Settings | null };
  hotkeyTaker: { current: HotkeyTaker | null };
  /** Reads the settings at start; null when they could not be read. */
  load: (cancelled: () => boolean) => Promise<Settings | null>;
}

export function useSettingsArea(notify: Notify): SettingsArea {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [settingsError, setSettingsError] = useState<string | null>(null);
  const [hotkeys, setHotkeys] = useState<HotkeyStatus | null>(null);
  const live = useRef(settings);
  live.current = settings;
  const hotkeyTaker = useRef<HotkeyTaker | null>(null);

  const adoptSettings = useCallback((s: Settings) => {
    setSettings(s);
    setSettingsError(null);
  }, []);

  const saveSettings = useCallback(async (next: Settings): Promise<SaveOutcome> => {
    try {
      const saved = await api.setSettings(next);
      setSettings(saved);
      return { saved: true, message: null };
    } catch (e) {
      const outcome = classifySaveError(errorText(e));
      if (outcome.saved) {
        // Written, only a hotkey did not bind: show what the back end now holds.
        try {
          setSettings(await api.getSettings());
        } catch {
          setSettings(next);
        }
      }
      return outcome;
    }
  }, []);

  const load = useCallback(async (cancelled: () => boolean) => {
    try {
      const s = await api.getSettings();
      if (!cancelled()) {
        setSettings(s);
        live.current = s;
      }
      return s;
    } catch (e) {
      if (!cancelled()) setSettingsError(errorText(e));
      return null;
    }
  }, []);

  // A settings or profiles file that could not be read was kept aside under another name.
  useEffect(() => listen('settings:kept-aside', (text) => notify('warning', text)), [notify]);

  // Every settings change binds the hotkeys again (set, profile apply), so read what holds.
  useEffect(() => {
    if (!settings) return;
    let cancelled = false;
    api.hotkeyStatus().then(
      (h) => {
        if (!cancelled) setHotkeys(h);
      },
      () => {
        if (!cancelled) setHotkeys(null);
      },
    );
    return () => {
      cancelled = true;
    };
  }, [settings]);

  const takeHotkeys = useCallback((taker: HotkeyTaker | null) => {
    hotkeyTaker.current = taker;
  }, []);

  const model = useMemo(
    () => ({ settings, settingsError, saveSettings, adoptSettings, hotkeys, takeHotkeys }),
    [settings, settingsError, saveSettings, adoptSettings, hotkeys, takeHotkeys],
  );
  return { model, live, hotkeyTaker, load };
}
