// Which screen shows, and the clip the editor has open.
import { useCallback, useMemo, useState } from 'preact/hooks';
import { areaContext } from './context';

export type Screen = 'capture' | 'clips' | 'editor' | 'audio' | 'settings' | 'profiles' | 'about';

export interface Nav {
  screen: Screen;
  go: (screen: Screen) => void;
  editorClip: string | null;
  openEditor: (path: string) => void;
}

export const [NavContext, useNav] = areaContext<Nav>('useNav');

export function useNavArea(): Nav {
  const [screen, go] = useState<Screen>('capture');
  const [editorClip, setEditorClip] = useState<string | null>(null);
  const openEditor = useCallback((path: string) => {
    setEditorClip(path);
    go('editor');
  }, []);
  return useMemo(() => ({ screen, go, editorClip, openEditor }), [screen, editorClip, openEditor]);
}
