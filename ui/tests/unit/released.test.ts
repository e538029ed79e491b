// @vitest-environment happy-dom
// What a screen lets go of when it leaves: a removed element keeps its decoded picture or its
// player until the script engine collects it, which an idle page may not do for a long time.
import { h, render } from 'preact';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { App } from '../../src/app/App';
import { installFakeBridge, until } from './fakeBridge';

const root = document.createElement('div');
const shown = (screen: string) => root.querySelector(`[data-testid="screen-${screen}"]`) !== null;
async function go(screen: string) {
  root.querySelector<HTMLElement>(`[data-testid="nav-${screen}"]`)!.click();
  await until(screen, () => shown(screen));
}

beforeAll(async () => {
  installFakeBridge(window);
  document.body.appendChild(root);
  render(h(App, null), root);
  await until('the page', () => shown('capture'));
});

afterAll(() => render(null, root));

describe('leaving the clip library', () => {
  it('takes the pictures from the thumbnails it showed', async () => {
    await go('clips');
    await until('the thumbnails', () => root.querySelector('[data-testid="clip-card"] img') !== null);
    const thumbnails = [...root.querySelectorAll<HTMLImageElement>('[data-testid="clip-card"] img')];
    expect(thumbnails.every((img) => img.getAttribute('src'))).toBe(true);
    await go('about');
    expect(thumbnails.filter((img) => img.hasAttribute('src'))).toEqual([]);
  });
});
