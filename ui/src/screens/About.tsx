// Version and updates.
import { useEffect, useState } from 'preact/hooks';
import { appFacilities, errorText, listenRaw, UPDATER_PROGRESS_EVENT, type UpdateInfo } from '../api/bridge';
import { api } from '../api/commands';
import { ErrorLine, Panel, ScreenHead } from '../components/common';

type UpdatePhase =
  | { phase: 'idle' }
  | { phase: 'checking' }
  | { phase: 'current' }
  | { phase: 'available'; info: UpdateInfo }
  | { phase: 'downloading'; info: UpdateInfo; done: number; total: number | null }
  | { phase: 'ready'; info: UpdateInfo }
  | { phase: 'installing' };

export function AboutScreen() {
  const [version, setVersion] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [update, setUpdate] = useState<UpdatePhase>({ phase: 'idle' });

  useEffect(() => {
    api.appVersion().then(setVersion, (e) => setError(errorText(e)));
    return listenRaw(UPDATER_PROGRESS_EVENT, (p) => {
      const d = p as { downloaded?: number; total?: number | null } | null;
      setUpdate((u) =>
        u.phase === 'downloading' ? { ...u, done: d?.downloaded ?? u.done, total: d?.total ?? u.total } : u,
      );
    });
  }, []);

  const check = async () => {
    setError(null);
    setUpdate({ phase: 'checking' });
    try {
      const info = await appFacilities.updaterCheck();
      setUpdate(info ? { phase: 'available', info } : { phase: 'current' });
    } catch (e) {
      setError(errorText(e));
      setUpdate({ phase: 'idle' });
    }
  };

  const download = async (info: UpdateInfo) => {
    setError(null);
    setUpdate({ phase: 'downloading', info, done: 0, total: null });
    try {
      await appFacilities.updaterDownload();
      setUpdate({ phase: 'ready', info });
    } catch (e) {
      setError(errorText(e));
      setUpdate({ phase: 'available', info });
    }
  };

  const install = async () => {
    setError(null);
    setUpdate({ phase: 'installing' });
    try {
      await appFacilities.updaterInstall();
      await appFacilities.restart();
    } catch (e) {
      setError(errorText(e));
      setUpdate({ phase: 'idle' });
    }
  };

  return (
    <div class="screen" data-testid="screen-about">
      <ScreenHead title="About" />
      <Panel>
        <div class="row" style={{ gap: '16px' }}>
          <img src="/pelko-clips-144.png" alt="" width={72} height={72} />
          <div>
            <h1>Pelko Clips</h1>
            <p class="sub">Instant replay clipping for games</p>
            <p class="muted" style={{ margin: '6px 0 0' }} data-testid="version">
              Version {version ?? '…'}
            </p>
          </div>
        </div>
      </Panel>
      <Panel title="Updates">
        {update.phase === 'idle' && (
          <div class="row">
            <button class="btn" onClick={() => void check()} data-testid="check-updates">
              Check for updates
            </button>
          </div>
        )}
        {update.phase === 'checking' && <p class="muted">Checking…</p>}
        {update.phase === 'current' && <p class="ok">Pelko Clips is up to date.</p>}
        {update.phase === 'available' && (
          <div class="row">
            <span>Version {update.info.version} is available.</span>
            <button class="btn primary" onClick={() => void download(update.info)}>
              Download
            </button>
          </div>
        )}
        {update.phase === 'downloading' && (
          <>
            <span class="muted">Downloading version {update.info.version}…</span>
            <div
              class="progress"
              role="progressbar"
              aria-label="Download progress"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={update.total ? Math.round((update.done / update.total) * 100) : undefined}
            >
              <div style={{ width: update.total ? `${(update.done / update.total) * 100}%` : '5%' }} />
            </div>
          </>
        )}
        {update.phase === 'ready' && (
          <div class="row">
            <span>Version {update.info.version} is ready.</span>
            <button class="btn primary" onClick={() => void install()}>
              Install and restart
            </button>
          </div>
        )}
        {update.phase === 'installing' && <p class="muted">Installing…</p>}
        <ErrorLine text={error} testId="update-error" />
      </Panel>
    </div>
  );
}
