// Holds the page's state, area by area, and gives each area its own context. Its children are
// made by its parent, so a change here re-renders only the components that read the changed area.
import type { ComponentChildren } from 'preact';
import { useEffect } from 'preact/hooks';
import { ClipsContext, useClipsArea } from './clips';
import { NavContext, useNavArea } from './nav';
import { NoticeListContext, NotifyContext, useNoticesArea } from './notices';
import {
  RecordingContext,
  ReplayContext,
  SessionActionsContext,
  SessionsRunningContext,
  useSessionsArea,
} from './sessions';
import { SettingsContext, useSettingsArea } from './settings';
import { TargetsContext, useTargetsArea } from './targets';

export function AppProvider({ children }: { children: ComponentChildren }) {
  const notices = useNoticesArea();
  const nav = useNavArea();
  const settings = useSettingsArea(notices.notify);
  const clips = useClipsArea();
  const targets = useTargetsArea();
  const sessions = useSessionsArea({
    notify: notices.notify,
    dismissKey: notices.dismissKey,
    liveSettings: settings.live,
    hotkeyTaker: settings.hotkeyTaker,
    refreshClips: clips.refreshClips,
    refreshTargets: targets.refreshTargets,
  });

  // Start: settings, session states, then the autostart wish.
  useEffect(() => {
    let cancelled = false;
    const isCancelled = () => cancelled;
    (async () => {
      const s = await settings.load(isCancelled);
      const status = await sessions.load(isCancelled);
      void targets.refreshTargets();
      void clips.refreshClips();
      if (!cancelled && s?.autostartReplay && s.replayTargetId && status && !status.running)
        await sessions.actions.startReplay();
    })();
    return () => {
      cancelled = true;
    };
  }, []);

  return (
    <NotifyContext.Provider value={notices.notify}>
      <NoticeListContext.Provider value={notices.list}>
        <NavContext.Provider value={nav}>
          <SettingsContext.Provider value={settings.model}>
            <ClipsContext.Provider value={clips}>
              <TargetsContext.Provider value={targets}>
                <SessionActionsContext.Provider value={sessions.actions}>
                  <SessionsRunningContext.Provider value={sessions.running}>
                    <ReplayContext.Provider value={sessions.replay}>
                      <RecordingContext.Provider value={sessions.recording}>{children}</RecordingContext.Provider>
                    </ReplayContext.Provider>
                  </SessionsRunningContext.Provider>
                </SessionActionsContext.Provider>
              </TargetsContext.Provider>
            </ClipsContext.Provider>
          </SettingsContext.Provider>
        </NavContext.Provider>
      </NoticeListContext.Provider>
    </NotifyContext.Provider>
  );
}
