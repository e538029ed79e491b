// The clip library as the back end lists it, and the clip chosen in it.
import { useCallback, useMemo, useState } from 'preact/hooks';
import { errorText } from '../api/bridge';
import { api } from '../api/commands';
import type { ClipEntry } from '../api/types';
import { areaContext } from './context';

export interface Clips {
  clips: ClipEntry[] | null;
  clipsError: string | null;
  refreshClips: () => Promise<ClipEntry[] | null>;
  selectedClip: string | null;
  selectClip: (path: string | null) => void;
}

export const [ClipsContext, useClips] = areaContext<Clips>('useClips');

export function useClipsArea(): Clips {
  const [clips, setClips] = useState<ClipEntry[] | null>(null);
  const [clipsError, setClipsError] = useState<string | null>(null);
  const [selectedClip, selectClip] = useState<string | null>(null);
  const refreshClips = useCallback(async () => {
    try {
      const list = await api.listClips();
      setClips(list);
      setClipsError(null);
      return list;
    } catch (e) {
      setClipsError(errorText(e));
      return null;
    }
  }, []);
  return useMemo(
    () => ({ clips, clipsError, refreshClips, selectedClip, selectClip }),
    [clips, clipsError, refreshClips, selectedClip],
  );
}
