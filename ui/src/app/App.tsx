import { AppContext, useAppModel, type Screen } from './model';
import { Notices } from '../components/common';
import { TitleBar } from '../components/TitleBar';
import { AboutScreen } from '../screens/About';
import { AudioScreen } from '../screens/Audio';
import { CaptureScreen } from '../screens/Capture';
import { ClipsScreen } from '../screens/Clips';
import { EditorScreen } from '../screens/Editor';
import { ProfilesScreen } from '../screens/Profiles';
import { SettingsScreen } from '../screens/Settings';

const NAV: { screen: Screen; label: string; icon: string }[] = [
  { screen: 'capture', label: 'Capture', icon: '◉' },
  { screen: 'clips', label: 'Clips', icon: '▦' },
  { screen: 'editor', label: 'Editor', icon: '✂' },
  { screen: 'audio', label: 'Audio', icon: '♪' },
  { screen: 'settings', label: 'Settings', icon: '⚙' },
  { screen: 'profiles', label: 'Profiles', icon: '☰' },
  { screen: 'about', label: 'About', icon: 'ⓘ' },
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

export function App() {
  const model = useAppModel();
  return (
    <AppContext.Provider value={model}>
      <div class="app">
        <TitleBar />
        <div class="body">
          <nav class="nav" aria-label="Screens">
            {NAV.map((n) => (
              <button key={n.screen} aria-current={model.screen === n.screen ? 'page' : undefined} onClick={() => model.go(n.screen)} data-testid={`nav-${n.screen}`}>
                <span aria-hidden="true" style={{ width: 18, textAlign: 'center' }}>
                  {n.icon}
                </span>
                {n.label}
              </button>
            ))}
            <span class="spacer" />
            {model.settings?.activeProfile && <span class="foot">Profile: {model.settings.activeProfile}</span>}
          </nav>
          <main>
            <CurrentScreen screen={model.screen} />
          </main>
        </div>
        <Notices />
      </div>
    </AppContext.Provider>
  );
}
