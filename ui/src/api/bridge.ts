// The one place that knows how the page reaches the window it lives in.
// Everything else in the page goes through the typed client in ./commands.

export type Unlisten = () => void;

export interface PelkoBridge {
  invoke(name: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
  assetUrl(path: string): string;
  mediaUrl(path: string): string;
}

declare global {
  interface Window {
    pelko?: PelkoBridge;
  }
}

/** Names of the window's own facilities on the bridge; kept together so they change in one place. */
export const FACILITY = {
  minimize: 'plugin:window|minimize',
  maximize: 'plugin:window|maximize',
  unmaximize: 'plugin:window|unmaximize',
  toggleMaximize: 'plugin:window|toggle_maximize',
  isMaximized: 'plugin:window|is_maximized',
  close: 'plugin:window|close',
  startDragging: 'plugin:window|start_dragging',
  grabKeyboard: 'plugin:window|grab_keyboard',
  appName: 'plugin:app|name',
  appVersion: 'plugin:app|version',
  openUrl: 'plugin:opener|open_url',
  autostartIsEnabled: 'plugin:autostart|is_enabled',
  autostartEnable: 'plugin:autostart|enable',
  autostartDisable: 'plugin:autostart|disable',
  updaterCheck: 'plugin:updater|check',
  updaterDownload: 'plugin:updater|download',
  updaterInstall: 'plugin:updater|install',
  processRestart: 'plugin:process|restart',
} as const;

function bridge(): PelkoBridge {
  const b = typeof window === 'undefined' ? undefined : window.pelko;
  if (!b) throw new Error('the page is not running inside Pelko Clips');
  return b;
}

/** The one-line text of a failed call, whatever shape the rejection took. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && 'message' in e && typeof (e as { message: unknown }).message === 'string') {
    return (e as { message: string }).message;
  }
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

export function invokeRaw(name: string, args?: unknown): Promise<unknown> {
  try {
    return bridge().invoke(name, args ?? {});
  } catch (e) {
    return Promise.reject(errorText(e));
  }
}

/** Subscribes to a back-end event; the returned function unsubscribes, also before the bridge confirmed. */
export function listenRaw(event: string, handler: (payload: unknown) => void): Unlisten {
  let done = false;
  let off: Unlisten | null = null;
  try {
    const r = bridge().listen(event, handler);
    if (typeof r === 'function') off = r;
    else
      void Promise.resolve(r).then((f) => {
        if (done) f();
        else off = f;
      });
  } catch {
    // Outside the program there is nothing to listen to.
  }
  return () => {
    done = true;
    off?.();
    off = null;
  };
}

export function assetUrl(path: string): string {
  return typeof window !== 'undefined' && window.pelko ? window.pelko.assetUrl(path) : '';
}

export function mediaUrl(path: string): string {
  return typeof window !== 'undefined' && window.pelko ? window.pelko.mediaUrl(path) : '';
}

export const windowControls = {
  minimize: () => invokeRaw(FACILITY.minimize),
  toggleMaximize: () => invokeRaw(FACILITY.toggleMaximize),
  isMaximized: () => invokeRaw(FACILITY.isMaximized).then((v) => v === true),
  close: () => invokeRaw(FACILITY.close),
  startDragging: () => invokeRaw(FACILITY.startDragging),
  /** The window takes the keyboard (or lets it go); true when it holds it. */
  grabKeyboard: (grab: boolean) => invokeRaw(FACILITY.grabKeyboard, { grab }).then((v) => v === true),
};

export const appFacilities = {
  openUrl: (url: string) => invokeRaw(FACILITY.openUrl, { url }),
  autostartIsEnabled: () => invokeRaw(FACILITY.autostartIsEnabled).then((v) => v === true),
  setAutostart: (on: boolean) => invokeRaw(on ? FACILITY.autostartEnable : FACILITY.autostartDisable),
  updaterCheck: () => invokeRaw(FACILITY.updaterCheck) as Promise<UpdateInfo | null>,
  updaterDownload: () => invokeRaw(FACILITY.updaterDownload),
  updaterInstall: () => invokeRaw(FACILITY.updaterInstall),
  restart: () => invokeRaw(FACILITY.processRestart),
};

/** What the updater's check reports when a newer version exists. */
export interface UpdateInfo {
  version: string;
  notes?: string;
  date?: string;
}

/** Updater download progress arrives as an event carrying downloaded and total bytes. */
export const UPDATER_PROGRESS_EVENT = 'updater:download-progress';
