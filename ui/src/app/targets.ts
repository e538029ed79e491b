// What can be captured: the displays and windows, as the back end lists them.
import { useCallback, useMemo, useState } from 'preact/hooks';
import { errorText } from '../api/bridge';
import { api } from '../api/commands';
import type { CaptureTarget } from '../api/types';
import { orderTargets } from '../lib/session';
import { areaContext } from './context';

export interface Targets {
  targets: CaptureTarget[];
  targetsError: string | null;
  refreshTargets: () => Promise<void>;
}

export const [TargetsContext, useTargets] = areaContext<Targets>('useTargets');

export function useTargetsArea(): Targets {
  const [targets, setTargets] = useState<CaptureTarget[]>([]);
  const [targetsError, setTargetsError] = useState<string | null>(null);
  const refreshTargets = useCallback(async () => {
    try {
      setTargets(orderTargets(await api.captureTargets()));
      setTargetsError(null);
    } catch (e) {
      setTargetsError(errorText(e));
    }
  }, []);
  return useMemo(() => ({ targets, targetsError, refreshTargets }), [targets, targetsError, refreshTargets]);
}
