// @vitest-environment happy-dom
// What one status tick of the running replay buffer renders: only the components that show it.
import { h, options, render } from 'preact';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { App } from '../../src/app/App';
import { AppProvider } from '../../src/app/AppProvider';
import { installFakeBridge, until, type FakeWindow } from './fakeBridge';

const fake = () => (window as unknown as FakeWindow).__fake;

// Preact's render hook (the one its hooks use) sees every component that renders.
type RenderHook = (vnode: { type: unknown }) => void;
const hooks = options as unknown as { __r?: RenderHook };
const rendered: string[] = [];

/**
 * The components one replay status reply renders: from the request after the next one is sent
 * until its reply has rendered the title bar (one render pass renders all that it changes).
 * The notices are dismissed first, so none expires within the measured pass.
 */
async function renderedOnNextTick(): Promise<Set<string>> {
  root
    .querySelectorAll<HTMLButtonElement>('[data-testid="notices"] button[aria-label="Dismiss"]')
    .forEach((b) => b.click());
  await until('the notices gone', () => !root.querySelector('[data-testid="notices"] button'));
  const before = fake().count('replay_status');
  await until('the next replay status request', () => fake().count('replay_status') > before);
  rendered.length = 0;
  await until('its reply shown', () => rendered.includes('TitleBar'));
  await new Promise((r) => setTimeout(r, 0));
  return new Set(rendered);
}

const root = document.createElement('div');
let previousHook: RenderHook | undefined;

beforeAll(async () => {
  installFakeBridge(window, { autostartReplay: true });
  previousHook = hooks.__r;
  hooks.__r = (vnode) => {
    previousHook?.(vnode);
    // Context providers pass their children on; AppProvider holds the state that changed.
    if (typeof vnode.type === 'function' && !('Consumer' in vnode.type) && vnode.type !== AppProvider)
      rendered.push(vnode.type.name);
  };
  document.body.appendChild(root);
  render(h(App, null), root);
  await until('the buffer to start by itself', () => fake().count('start_replay') > 0);
});

afterAll(() => {
  render(null, root);
  hooks.__r = previousHook;
});

describe('a replay status tick', () => {
  it('on the capture screen renders the title bar and the capture screen, not the layout', async () => {
    const seen = await renderedOnNextTick();
    expect(seen).toContain('TitleBar');
    expect(seen).toContain('CaptureScreen');
    for (const name of ['Layout', 'CurrentScreen', 'SideNotices', 'ProfileFoot']) expect(seen).not.toContain(name);
  });

  it('on a screen that does not show it renders the title bar alone', async () => {
    root.querySelector<HTMLButtonElement>('[data-testid="nav-settings"]')!.click();
    await until('the settings screen', () => !!root.querySelector('[data-testid="screen-settings"]'));
    await renderedOnNextTick(); // the screen's own first replies (encoders, autostart) come meanwhile
    expect([...(await renderedOnNextTick())].sort()).toEqual(['SessionTitleBar', 'TitleBar']);
  });
});
