// The browser tests' stand-in for window.pelko, for unit tests that want its answers.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export interface FakeWindow {
  __fakeOptions?: Record<string, unknown>;
  __fake: { commandNames: string[]; count: (name: string) => number };
}

/** Installs the fake bridge into `win` (a window of the test's own, or the DOM environment's). */
export function installFakeBridge(win: object, fakeOptions?: Record<string, unknown>): FakeWindow {
  const source = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../browser/fake-bridge.js'), 'utf8');
  const w = win as FakeWindow;
  if (fakeOptions) w.__fakeOptions = fakeOptions;
  new Function('window', source)(w);
  return w;
}

/** Waits up to 4 s for `ok`, rendering and timers going on meanwhile. */
export async function until(what: string, ok: () => boolean) {
  for (let i = 0; i < 400 && !ok(); i++) await new Promise((r) => setTimeout(r, 10));
  if (!ok()) throw new Error(`timed out waiting for ${what}`);
}
