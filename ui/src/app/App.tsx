import { useLayoutEffect, useRef } from 'preact/hooks';
import { Notices } from '../components/common';
import { TitleBar } from '../components/TitleBar';
import { AboutScreen } from '../screens/About';
import { AudioScreen } from '../screens/Audio';
import { CaptureScreen } from '../screens/Capture';
import { ClipsScreen } from '../screens/Clips';
import { EditorScreen } from '../screens/Editor';
import { ProfilesScreen } from '../screens/Profiles';
import { SettingsScreen } from '../screens/Settings';
import { AppProvider } from './AppProvider';
import { useNav, type Screen } from './nav';
import { useNoticeList } from './notices';
import { useRecording, useReplay } from './sessions';
import { useSettings } from './settings';

// Simple line icons, drawn on a 16×16 grid.
const ICONS: Record<Screen, string> = {
  capture: 'M8 4.5a3.5 3.5 0 1 0 0 7a3.5 3.5 0 1 0 0-7M8 1.5a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13',
  clips: 'M2 3h5v4H2zM9 3h5v4H9zM2 9h5v4H2zM9 9h5v4H9z',
  editor:
    'M4 2.5a1.75 1.75 0 1 0 0 3.5a1.75 1.75 0 1 0 0-3.5M4 10a1.75 1.75 0 1 0 0 3.5a1.75 1.75 0 1 0 0-3.5M5.5 5.5L14 12M5.5 10.5L14 4',
  audio: 'M2 6h3l4-3v10l-4-3H2zM11.5 5.5a3.5 3.5 0 0 1 0 5',
  settings: 'M2 4h12M2 8h12M2 12h12M5 2.5v3M11 6.5v3M7 10.5v3',
  profiles: 'M8 2.5a2.5 2.5 0 1 0 0 5a2.5 2.5 0 1 0 0-5M3 14c0-3 2.2-5 5-5s5 2 5 5',
  about: 'M8 1.5a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13M8 7v4.5M8 4.5v.5',
};

const NAV: { screen: Screen; label: string }[] = [
  { screen: 'capture', label: 'Capture' },
  { screen: 'clips', label: 'Clips' },
  { screen: 'editor', label: 'Editor' },
  { screen: 'audio', label: 'Audio' },
  { screen: 'settings', label: 'Settings' },
  { screen: 'profiles', label: 'Profiles' },
  { screen: 'about', label: 'About' },
];

function CurrentScreen({ screen }: { screen: Screen }) {
  switch (screen) {
    case 'capture':
      return <CaptureScreen />;
    case 'clips':
      return <ClipsScreen />;
    case 'editor':
      return <EditorScreen />;
    case 'audio':
      return <AudioScreen />;
    case 'settings':
      return <SettingsScreen />;
    case 'profiles':
      return <ProfilesScreen />;
    case 'about':
      return <AboutScreen />;
  }
}

/** The title bar with the sessions' states: it renders on their ticks, and only it. */
function SessionTitleBar() {
  const { replay, saving } = useReplay();
  const { recording } = useRecording();
  return <TitleBar replay={replay} recording={recording} saving={saving} />;
}

function SideNotices() {
  const { notices, dismiss } = useNoticeList();
  return <Notices notices={notices} dismiss={dismiss} />;
}

function ProfileFoot() {
  const { settings } = useSettings();
  return settings?.activeProfile ? <span class="foot">Profile: {settings.activeProfile}</span> : null;
}

function Layout() {
  const nav = useNav();
  const main = useRef<HTMLElement>(null);
  // Every screen opens at its top, not where the previous one was scrolled to.
  useLayoutEffect(() => {
    if (main.current) main.current.scrollTop = 0;
  }, [nav.screen]);
  return (
    <div class="app">
      <SessionTitleBar />
      <div class="body">
        <nav class="nav" aria-label="Screens">
          {NAV.map((n) => (
            <button
              key={n.screen}
              aria-current={nav.screen === n.screen ? 'page' : undefined}
              onClick={() => nav.go(n.screen)}
              data-testid={`nav-${n.screen}`}
            >
              <svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
                <path
                  d={ICONS[n.screen]}
                  fill="none"
                  stroke="currentColor"
                  stroke-width="1.3"
                  stroke-linecap="round"
                  stroke-linejoin="round"
                />
              </svg>
              {n.label}
            </button>
          ))}
          <SideNotices />
          <ProfileFoot />
        </nav>
        <main ref={main}>
          <CurrentScreen screen={nav.screen} />
        </main>
      </div>
    </div>
  );
}

export function App() {
  return (
    <AppProvider>
      <Layout />
    </AppProvider>
  );
}
