// Browser tests of the page: the built page served on 127.0.0.1, a fake window.pelko from fixtures,
// Debian's Chromium headless driven by playwright-core. Run from ui/: node tests/browser/run.mjs
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { drawIcon } from '../../scripts/make-icon.mjs';
import { distinctColours } from '../png.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const uiRoot = join(here, '..', '..');
const work = mkdtempSync(join(tmpdir(), 'pelko-ui-browser-'));
const artifacts = process.env.PELKO_UI_ARTIFACTS || join(tmpdir(), 'pelko-ui-browser-artifacts');
mkdirSync(artifacts, { recursive: true });

// The page's content-security policy, so that a violation shows up as a console error here too.
const CSP =
  "default-src 'self'; base-uri 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data: blob:; media-src 'self' blob:; connect-src 'self'; frame-src 'none'; object-src 'none'; worker-src 'self'";
const MIME = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.mp4': 'video/mp4',
  '.ogg': 'audio/ogg',
};

// ---- fixtures: the built page, a clip to play, a thumbnail
const dist = join(work, 'dist');
await build({ root: uiRoot, logLevel: 'error', build: { outDir: dist, emptyOutDir: true } });

const clipFile = join(work, 'clip.mp4');
const ff = spawnSync('ffmpeg', [
  '-v',
  'error',
  '-f',
  'lavfi',
  '-i',
  'testsrc2=size=320x180:rate=10',
  '-t',
  '30',
  '-pix_fmt',
  'yuv420p',
  '-c:v',
  'libx264',
  '-movflags',
  '+faststart',
  '-y',
  clipFile,
]);
const haveClip = ff.status === 0 && existsSync(clipFile);
const thumb = drawIcon(96);

function sendRange(req, res, data, type) {
  const m = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range || '');
  if (!m) {
    res.writeHead(200, { 'Content-Type': type, 'Content-Length': data.length, 'Accept-Ranges': 'bytes' });
    return res.end(data);
  }
  const start = m[1] ? Number(m[1]) : data.length - Number(m[2]);
  const end = m[1] && m[2] ? Math.min(Number(m[2]), data.length - 1) : data.length - 1;
  res.writeHead(206, {
    'Content-Type': type,
    'Content-Length': end - start + 1,
    'Content-Range': `bytes ${start}-${end}/${data.length}`,
    'Accept-Ranges': 'bytes',
  });
  res.end(data.subarray(start, end + 1));
}

const server = createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname.startsWith('/asset/')) {
    res.writeHead(200, { 'Content-Type': 'image/png' });
    return res.end(thumb);
  }
  if (url.pathname.startsWith('/media/')) {
    if (!haveClip) return res.writeHead(404).end();
    return sendRange(req, res, readFileSync(clipFile), 'video/mp4');
  }
  const rel = normalize(decodeURIComponent(url.pathname === '/' ? '/index.html' : url.pathname));
  const file = join(dist, rel);
  if (!file.startsWith(dist + sep) || !existsSync(file)) return res.writeHead(404).end();
  res.writeHead(200, {
    'Content-Type': MIME[extname(file)] || 'application/octet-stream',
    'Content-Security-Policy': CSP,
  });
  res.end(readFileSync(file));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const origin = `http://127.0.0.1:${server.address().port}`;

// ---- the browser
const profile = join(work, 'profile');
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.PELKO_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
  viewport: { width: 1280, height: 800 },
  // Only loopback: anything else the page asks for is refused.
  proxy: undefined,
});
context.setDefaultTimeout(8000);
await context.route(
  (u) => !u.href.startsWith(origin),
  (route) => route.abort(),
);

// ---- a small runner
const results = [];
const only = process.env.PELKO_UI_TEST || '';
async function test(name, body, options = {}) {
  if (only && !name.includes(only)) return;
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.addInitScript(`window.__fakeOptions = ${JSON.stringify(options)};`);
  await page.addInitScript({ path: join(here, 'fake-bridge.js') });
  const started = Date.now();
  try {
    // The first page of a run waits on the browser's own start as well.
    await page.goto(origin + '/', { timeout: 30000 });
    await body(page);
    const allowed = options.allowConsole || [];
    const unexpected = problems.filter((p) => !allowed.some((a) => p.includes(a)));
    if (unexpected.length) throw new Error(unexpected.join('\n'));
    results.push({ name, ok: true });
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    results.push({ name, ok: false });
    const shot = join(artifacts, `failed-${name.replace(/\W+/g, '-')}.png`);
    await page.screenshot({ path: shot }).catch(() => undefined);
    console.log(
      `FAIL ${name}\n  ${String(e.stack || e)
        .split('\n')
        .slice(0, 6)
        .join('\n  ')}\n  screenshot: ${shot}`,
    );
  } finally {
    await page.close();
  }
}

function check(cond, what) {
  if (!cond) throw new Error(`expected: ${what}`);
}

async function eventually(f, what, ms = 5000) {
  const until = Date.now() + ms;
  let last;
  while (Date.now() < until) {
    last = await f();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`expected in time: ${what} (last ${JSON.stringify(last)})`);
}

const fake = (page, f, arg) => page.evaluate(f, arg);
const NETWORK_EMPTY = 0; // HTMLMediaElement.NETWORK_EMPTY: no media, no player

// Waits until the entry animations (panels and notices rising into place) are over,
// so that a position read as a baseline is where the element stays.
const settled = (page) =>
  page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect && a.effect.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => undefined)),
    ),
  );
const callsOf = (page, name) =>
  fake(page, (n) => window.__fake.calls.filter((c) => c.name === n).map((c) => c.args), name);

async function screenshot(page, name) {
  const path = join(artifacts, `${name}.png`);
  const png = await page.screenshot({ path });
  const n = distinctColours(png);
  check(n > 20, `a screenshot of ${name} that is not blank (${n} colours)`);
  return path;
}

// ---- the tests

await test('a player captures, saves with the hotkey, watches, edits and exports', async (page) => {
  const shots = [];
  await page.getByText('Pelko Clips', { exact: true }).first().waitFor();
  check(
    (await page.getByTestId('glance').textContent()).includes('Replay off'),
    'the title bar shows the buffer is off',
  );
  check(await page.getByTestId('start-replay').isDisabled(), 'no start before a target is chosen');

  // Targets: displays first, the window with its program and marked as the one in front.
  const order = await page.locator('.target').evaluateAll((els) => els.map((e) => e.dataset.testid));
  check(order.join() === 'target-display:1,target-display:2,target-window:4194307', `displays first, got ${order}`);
  const win = await page.getByTestId('target-window:4194307').textContent();
  check(win.includes('rally.bin') && win.includes('In front'), 'the window shows its program and the foreground mark');
  await page.getByTestId('refresh-targets').click();
  await eventually(async () => (await callsOf(page, 'capture_targets')).length >= 2, 'targets refreshed on demand');

  // Pick the display: kept as replayTargetId.
  await page.getByTestId('target-display:1').click();
  await eventually(
    async () => (await callsOf(page, 'set_settings')).some((a) => a.settings.replayTargetId === 'display:1'),
    'the choice saved as replayTargetId',
  );
  await eventually(
    () =>
      page
        .getByTestId('target-display:1')
        .getAttribute('aria-pressed')
        .then((v) => v === 'true'),
    'the display marked as chosen',
  );
  shots.push(await screenshot(page, 'capture'));

  // Start the buffer and watch the figures move.
  await page.getByTestId('start-replay').click();
  await eventually(
    async () => (await callsOf(page, 'start_replay')).some((a) => a.targetId === 'display:1'),
    'start_replay on the chosen target',
  );
  await page.getByTestId('replay-buffered').waitFor();
  const f1 = Number((await page.getByTestId('replay-frames').textContent()).replace(/\D/g, ''));
  await eventually(
    async () => Number((await page.getByTestId('replay-frames').textContent()).replace(/\D/g, '')) > f1,
    'frames rise while the buffer runs',
  );
  check((await page.getByTestId('glance').textContent()).includes('Replay'), 'the title bar shows the buffer');

  // Save with the hotkey: one notice at once, replaced by its outcome; the Saving tile agrees
  // with it all along, also before the status shows the save (it starts with the next frame).
  const samples = await page.evaluate(async () => {
    window.__fake.pressSaveClip();
    const seen = [];
    const end = Date.now() + 6000;
    while (Date.now() < end) {
      const texts = [...document.querySelectorAll('[data-testid="notices"] .notice .text')].map((e) => e.textContent);
      seen.push({
        texts,
        tile: document.querySelector('[data-testid="replay-saving"]')?.textContent,
        glance: document.querySelector('[data-testid="glance"]').textContent,
      });
      if (texts.some((t) => t.startsWith('Clip saved:'))) break;
      await new Promise((r) => setTimeout(r, 20));
    }
    return seen;
  });
  const savingShown = samples.filter((x) => x.texts.includes('Saving a clip…'));
  check(savingShown.length > 0, 'a "Saving a clip…" notice');
  check(
    savingShown.every((x) => x.tile === 'Yes' && x.glance.includes('saving')),
    `the tile and the title bar say saving while the notice does: ${JSON.stringify(savingShown.find((x) => x.tile !== 'Yes'))}`,
  );
  const last = samples[samples.length - 1];
  check(
    last.texts.filter((t) => /^Clip saved: Display 1 2026-12-16/.test(t)).length === 1 &&
      !last.texts.includes('Saving a clip…'),
    `the outcome took the notice's place: ${JSON.stringify(last.texts)}`,
  );
  check(
    samples.every((x) => !(x.texts.includes('Saving a clip…') && x.texts.some((t) => t.startsWith('Clip saved:')))),
    'never both at once',
  );
  await page.getByTestId('last-saved').waitFor();
  await eventually(
    async () => (await page.getByTestId('replay-saving').textContent()) === 'No',
    'the tile says No once saved',
  );
  // A save that fails, from the button: the error takes the notice's place.
  await fake(
    page,
    () => (window.__fake.failNextSave = 'could not save the clip: No space left on device (os error 28)'),
  );
  await page.getByTestId('save-clip').click();
  await page
    .getByTestId('notices')
    .getByText('could not save the clip: No space left on device (os error 28)')
    .waitFor();
  check(
    (await page.getByTestId('notices').getByText('Saving a clip…').count()) === 0,
    'no saving notice left beside the failure',
  );
  check((await callsOf(page, 'save_replay')).length === 1, 'the button asked once');
  shots.push(await screenshot(page, 'capture-running'));

  // The clip is in the library, first, with its thumbnail.
  await page.getByTestId('last-saved').click();
  await page.getByTestId('screen-clips').waitFor();
  const first = page.getByTestId('clip-card').first();
  await eventually(
    async () => (await first.getAttribute('data-path')).includes('2026-12-16'),
    'the new clip listed first',
  );
  await eventually(
    () => first.locator('img').evaluate((img) => img.complete && img.naturalWidth > 0),
    'its thumbnail loaded through the asset URL',
  );
  const card = await first.textContent();
  check(
    card.includes('0:30') && card.includes('1920×1080') && card.includes('H.264'),
    `duration, resolution and codec on the card: ${card}`,
  );

  // The player plays and seeks.
  const video = page.getByTestId('player-video');
  await video.waitFor();
  if (haveClip) {
    await eventually(() => video.evaluate((v) => v.readyState >= 1), 'the player loaded the clip');
    const seeked = await video.evaluate(
      (v) =>
        new Promise((r) => {
          v.addEventListener('seeked', () => r(v.currentTime), { once: true });
          v.currentTime = 2;
        }),
    );
    check(Math.abs(seeked - 2) < 0.2, `seeked to 2 s, at ${seeked}`);
  }
  shots.push(await screenshot(page, 'clips'));

  // A screen's players let go of their media once the screen is left, not when they are collected.
  await video.evaluate((v) => (window.__leftPlayers = [v]));

  // The editor: trim, speed up, and export with progress.
  await page.getByTestId('edit-clip').click();
  await page.getByTestId('screen-editor').waitFor();
  await eventually(
    async () => (await page.getByTestId('output-duration').textContent()) === '0:30.0',
    'the whole clip kept at first',
  );
  await page.getByLabel('End of segment 1').fill('20');
  await page.getByLabel('End of segment 1').press('Tab');
  await page.getByLabel('Speed of segment 1').selectOption('2');
  await eventually(
    async () => (await page.getByTestId('output-duration').textContent()) === '0:10.0',
    'the result is 20 s at 2×',
  );
  await page.getByTestId('add-segment').click();
  check((await page.getByTestId('timeline-segment').count()) === 2, 'a second segment on the timeline');
  await page.getByTestId('remove-segment').nth(1).click();
  check((await page.getByTestId('timeline-segment').count()) === 1, 'removed again');
  // The timeline shows frames of the clip.
  if (haveClip) {
    await eventually(
      () =>
        page
          .getByTestId('film-frame')
          .last()
          .evaluate((c) => {
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let lit = 0;
            for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 60) lit++;
            return lit > (c.width * c.height) / 4;
          }),
      'the last frame of the filmstrip drawn',
    );
  }
  await page.getByTestId('pick-music').click();
  await page.getByTestId('music-name').getByText('drive.ogg').waitFor();
  await page.evaluate(() =>
    window.__leftPlayers.push(
      document.querySelector('[data-testid="editor-video"]'),
      document.querySelector('audio[aria-label="Music preview"]'),
    ),
  );
  shots.push(await screenshot(page, 'editor'));

  // Steps long enough that a loaded machine still sees the progress before the export is done.
  await fake(page, () => (window.__fake.exportStepMs = 700));
  await page.getByTestId('export').click();
  await page.getByTestId('export-progress').waitFor();
  const seen = new Set();
  await eventually(async () => {
    const v = await page
      .getByTestId('export-progress')
      .getAttribute('aria-valuenow')
      .catch(() => null);
    if (v) seen.add(v);
    return seen.size >= 2;
  }, 'the progress bar moves');
  shots.push(await screenshot(page, 'editor-exporting'));
  await page
    .getByTestId('export-done')
    .getByText(/ edit\.mp4$/)
    .waitFor();
  const project = await fake(page, () => window.__fake.lastProject);
  check(
    project.segments.length === 1 && project.segments[0].endSec === 20 && project.segments[0].speed === 2,
    `the project sent: ${JSON.stringify(project.segments)}`,
  );
  check(project.music && project.music.path === '/home/player/Music/drive.ogg', 'the music went with it');
  check(
    Object.keys(project).join() === 'sourcePath,segments,originalVolume,music,fadeInSec,fadeOutSec',
    'the project keys',
  );

  // Stopping the buffer stops the polling.
  await page.getByTestId('nav-capture').click();
  // A released player passes through "no source" until the browser's next turn runs its load.
  const held = () =>
    page.evaluate(() =>
      window.__leftPlayers.map((m) => ({
        what: m.dataset.testid || m.ariaLabel,
        state: m.networkState,
        ready: m.readyState,
      })),
    );
  await eventually(async () => {
    const players = await held();
    return players.length === 3 && players.every((m) => m.state === NETWORK_EMPTY && m.ready === 0);
  }, 'every player of a screen left holds no media').catch(async (e) => {
    throw new Error(`${e.message}: ${JSON.stringify(await held())}`);
  });
  await page.getByTestId('stop-replay').click();
  await page.getByTestId('start-replay').waitFor();
  const before = await fake(page, () => window.__fake.count('replay_status'));
  await new Promise((r) => setTimeout(r, 1200));
  check(
    (await fake(page, () => window.__fake.count('replay_status'))) === before,
    'no status polling while the buffer is off',
  );
  console.log(`     screenshots: ${shots.join(' ')}`);
});

await test('hotkeys toggle the buffer and the recording', async (page) => {
  await page.getByTestId('target-display:2').click();
  await eventually(
    () =>
      page
        .getByTestId('target-display:2')
        .getAttribute('aria-pressed')
        .then((v) => v === 'true'),
    'target chosen',
  );
  await fake(page, () => window.__fake.emit('hotkey:toggle-buffer', null));
  await page.getByTestId('stop-replay').waitFor();
  await page.getByTestId('notices').getByText('Replay buffer started').waitFor();
  await fake(page, () => window.__fake.emit('hotkey:toggle-buffer', null));
  await page.getByTestId('start-replay').waitFor();

  await fake(page, () => window.__fake.emit('hotkey:toggle-record', null));
  await page.getByTestId('rec-elapsed').waitFor();
  await page
    .getByTestId('rec-audio-note')
    .getByText(/^Recording without audio\./)
    .waitFor();
  await eventually(
    async () => (await page.getByTestId('glance').textContent()).includes('REC'),
    'the title bar shows the recording',
  );
  await screenshot(page, 'capture-recording');
  // At the smallest window the recording's figures stay inside their panel.
  await page.setViewportSize({ width: 1040, height: 680 });
  const past = await page.getByTestId('rec-elapsed').evaluate((e) => {
    const panel = e.closest('.panel');
    const inner = panel.getBoundingClientRect().right - parseFloat(getComputedStyle(panel).paddingRight);
    return Math.max(...[...e.closest('.stats').children].map((c) => c.getBoundingClientRect().right)) - inner;
  });
  check(past <= 0.5, `the recording figures fit their panel at 1040×680 (${past}px past its edge)`);
  await page.setViewportSize({ width: 1280, height: 800 });
  await fake(page, () => window.__fake.emit('hotkey:toggle-record', null));
  await page.getByTestId('start-recording').waitFor();
  await page
    .getByTestId('notices')
    .getByText(/Recording saved: Display 2 recording\.mp4/)
    .waitFor();
});

await test('errors are shown where they happened, in the back end words', async (page) => {
  // Save-clip hotkey without a buffer: the refusal as a notice.
  await fake(page, () => window.__fake.pressSaveClip());
  await page.getByTestId('notices').getByText('the replay buffer is not running').waitFor();

  await page.getByTestId('target-display:1').click();
  await eventually(() => page.getByTestId('start-replay').isEnabled(), 'start enabled');
  await fake(
    page,
    () => (window.__fake.failures.start_replay = 'stop the recording first; both cannot encode at once'),
  );
  await page.getByTestId('start-replay').click();
  await page.getByTestId('replay-error').getByText('stop the recording first; both cannot encode at once').waitFor();
  // A refusal is a warning in the one style of notices, not a red lower-case error.
  await page
    .locator('[data-testid="notices"] .notice.warning')
    .getByText('Stop the recording first; both cannot encode at once', { exact: true })
    .waitFor();
  // A save that failed in the background shows in the status, and once as a notice.
  await new Promise((r) => setTimeout(r, 800)); // past the click guard of the button that just changed back
  await page.getByTestId('start-replay').click();
  await page.getByTestId('stop-replay').waitFor();
  await fake(page, () =>
    window.__fake.setReplayProblem('could not save the clip: No space left on device (os error 28)'),
  );
  await page
    .getByTestId('replay-problem')
    .getByText('could not save the clip: No space left on device (os error 28)')
    .waitFor();
  await page
    .getByTestId('notices')
    .getByText('could not save the clip: No space left on device (os error 28)')
    .waitFor();
  // The problem shows at the first status poll, within the click guard of Start becoming Stop.
  await new Promise((r) => setTimeout(r, 800));
  await page.getByTestId('stop-replay').click();
  await page.getByTestId('start-replay').waitFor();

  // The screen lists the targets every few seconds too: every listing fails until the server is back.
  await fake(
    page,
    () => (window.__fake.failing.capture_targets = 'could not list windows: Connection refused (os error 111)'),
  );
  await page.getByTestId('refresh-targets').click();
  await page
    .getByTestId('targets-error')
    .getByText('could not list windows: Connection refused (os error 111)')
    .waitFor();
  await fake(page, () => delete window.__fake.failing.capture_targets);

  // Clips: deleting asks first; a failure stays on the player.
  await page.getByTestId('nav-clips').click();
  await page.getByTestId('clip-card').first().locator('button.thumb').click();
  await page.getByTestId('delete-clip').click();
  await page.getByRole('alertdialog').getByText('Delete this clip?').waitFor();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Cancel' }).click();
  check((await callsOf(page, 'delete_clip')).length === 0, 'cancel deletes nothing');
  await fake(
    page,
    () => (window.__fake.failures.delete_clip = 'could not delete the clip: Permission denied (os error 13)'),
  );
  await page.getByTestId('delete-clip').click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
  await page
    .getByTestId('clip-action-error')
    .getByText('could not delete the clip: Permission denied (os error 13)')
    .waitFor();
  await fake(
    page,
    () => (window.__fake.failures.reveal_clip = 'could not open Explorer: No such file or directory (os error 2)'),
  );
  await page.getByTestId('reveal-clip').click();
  await page
    .getByTestId('clip-action-error')
    .getByText('could not open Explorer: No such file or directory (os error 2)')
    .waitFor();
  await page.getByTestId('delete-clip').click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
  await eventually(async () => (await page.getByTestId('clip-card').count()) === 1, 'the clip gone after a delete');
  await fake(
    page,
    () => (window.__fake.failures.list_clips = 'could not create the clip folder: Read-only file system (os error 30)'),
  );
  await page.getByTestId('refresh-clips').click();
  await page
    .getByTestId('clips-error')
    .getByText('could not create the clip folder: Read-only file system (os error 30)')
    .waitFor();

  // Editor: a refused export.
  await page.getByTestId('clip-card').first().locator('button.thumb').click();
  await page.getByTestId('edit-clip').click();
  await fake(page, () => (window.__fake.failures.export_edit = 'that clip is outside the save location'));
  await page.getByTestId('export').click();
  await page.getByTestId('export-error').getByText('that clip is outside the save location').waitFor();

  // Settings: a failed shortcut is a warning after a save, a failed save an error.
  await page.getByTestId('nav-settings').click();
  await page.getByTestId('fps').fill('30');
  await fake(page, () => (window.__fake.shortcutFailure = 'F9: already grabbed by another client'));
  await page.getByTestId('apply-settings').click();
  const warn = page.locator('.warning[data-testid="settings-result"]');
  await warn.getByText('Settings saved, but the shortcut failed: F9: already grabbed by another client').waitFor();
  check(
    (await fake(page, () => window.__fake.calls.filter((c) => c.name === 'set_settings').pop().args.settings.fps)) ===
      30,
    'the save went through',
  );
  await fake(page, () => (window.__fake.shortcutFailure = null));
  await page.getByTestId('fps').fill('45');
  await fake(
    page,
    () => (window.__fake.failures.set_settings = 'could not write the settings: No space left on device (os error 28)'),
  );
  await new Promise((r) => setTimeout(r, 800)); // a second Apply within the click guard would be a double click
  await page.getByTestId('apply-settings').click();
  await page
    .locator('.error[data-testid="settings-result"]')
    .getByText('could not write the settings: No space left on device (os error 28)')
    .waitFor();
});

await test(
  'the editor explains a missing FFmpeg',
  async (page) => {
    await page.getByTestId('nav-clips').click();
    await page.getByTestId('clip-card').first().locator('button.thumb').click();
    await page.getByTestId('edit-clip').click();
    await page
      .getByTestId('editor-unavailable')
      .getByText(/needs FFmpeg/)
      .waitFor();
    check(await page.getByTestId('export').isDisabled(), 'export disabled without FFmpeg');
  },
  { editorAvailable: false },
);

await test('the editor at the smallest window', async (page) => {
  await page.setViewportSize({ width: 1040, height: 680 });
  await page.getByTestId('nav-clips').click();
  await page.getByTestId('clip-card').first().locator('button.thumb').click();
  await page.getByTestId('edit-clip').click();
  await page.getByTestId('segments').waitFor();
  const overflow = await page
    .getByTestId('segments')
    .evaluate((t) => t.getBoundingClientRect().right - t.closest('.panel').getBoundingClientRect().right);
  check(overflow <= 0, `the segment table fits its panel (${overflow}px past its edge)`);
  // At the very start there is nothing to split: the button says so instead of doing nothing.
  check(await page.getByTestId('split-segment').isDisabled(), 'split disabled at the start of the segment');
  await page.getByLabel('Timeline').press('End');
  await page.getByLabel('Timeline').press('Home');
  await page.getByLabel('Timeline').press('ArrowRight');
  await eventually(() => page.getByTestId('split-segment').isEnabled(), 'split enabled inside the segment');
  await page.getByTestId('split-segment').click();
  check((await page.getByTestId('timeline-segment').count()) === 2, 'split in two');
  await page.getByTestId('remove-segment').nth(1).click();
  // Past the clip's end: the field says it was held to the end.
  const end = page.getByLabel('End of segment 1');
  await end.fill('999');
  await end.press('Tab');
  await page
    .getByTestId('segment-note')
    .getByText(/^End of segment 1 changed to [\d.]+ s: the clip ends there\.$/)
    .waitFor();
  await screenshot(page, 'small-editor');

  // A press anywhere on the timeline seeks there: the segment band, the ruler, the strip above.
  // The fields edited above may have scrolled its top out of the screen's scrolling area.
  const timeline = page.getByTestId('timeline');
  await timeline.evaluate((t) => t.scrollIntoView({ block: 'center' }));
  await settled(page);
  const tl = await timeline.boundingBox();
  const seg = await page.getByTestId('timeline-segment').first().boundingBox();
  const at = () =>
    timeline.evaluate((t) => Number(t.getAttribute('aria-valuenow')) / Number(t.getAttribute('aria-valuemax')));
  for (const [where, fx, y] of [
    ['the segment band', 0.5, seg.y + seg.height / 2],
    ['the ruler', 0.25, tl.y + tl.height - 6],
    ['the strip above the band', 0.75, tl.y + 5],
  ]) {
    await page.mouse.click(tl.x + tl.width * fx, y);
    await eventually(async () => Math.abs((await at()) - fx) < 0.02, `a click on ${where} seeks to ${fx * 100}%`);
  }
  check(
    (await page.getByTestId('timeline-segment').first().boundingBox()).x === seg.x,
    'a click on the band does not move the segment',
  );
  // Its end edge still drags: the segment ends where it is let go.
  const endBefore = Number(await page.getByLabel('End of segment 1').inputValue());
  await page.mouse.move(seg.x + seg.width - 2, seg.y + seg.height / 2);
  await page.mouse.down();
  await page.mouse.move(seg.x + seg.width * 0.6, seg.y + seg.height / 2, { steps: 4 });
  await page.mouse.up();
  const endAfter = Number(await page.getByLabel('End of segment 1').inputValue());
  check(
    endAfter < endBefore * 0.7 && endAfter > endBefore * 0.5,
    `the end edge dragged from ${endBefore} to ${endAfter}`,
  );
  check(Number(await page.getByLabel('Start of segment 1').inputValue()) === 0, 'dragging the end leaves the start');
  check((await page.locator('[role="tooltip"], .timeline [title]').count()) === 0, 'no tooltip boxes on the timeline');

  // A corrected time or fade says what it became and why, in room kept for it.
  await end.fill('10.919');
  await end.press('Tab');
  const fits = await end.evaluate((e) => e.value === '10.919' && e.scrollWidth <= e.clientWidth);
  check(fits, 'the End field shows 10.919 whole');
  const panelBottom = () =>
    page.getByRole('region', { name: 'Segments' }).evaluate((p) => Math.round(p.getBoundingClientRect().bottom));
  await settled(page);
  const bottomBefore = await panelBottom();
  await page.getByLabel('Start of segment 1').fill('-5');
  await page.getByLabel('Start of segment 1').press('Tab');
  await page
    .getByTestId('segment-note')
    .getByText('Start of segment 1 changed to 0 s: the clip starts at 0.')
    .waitFor();
  check((await panelBottom()) === bottomBefore, 'the note moved nothing');
  const fadeOut = page.getByLabel('Fade out in seconds');
  await fadeOut.fill('100');
  await fadeOut.press('Tab');
  await page
    .getByTestId('fade-note')
    .getByText(/^Fade out changed to 10 s, the highest allowed\./)
    .waitFor();
  check((await fadeOut.inputValue()) === '10', 'the fade kept at 10 s');
  await end.fill('9.1');
  await end.press('Tab');
  await page.getByLabel('Fade in in seconds').fill('1');
  await page.getByLabel('Fade in in seconds').press('Tab');
  await page
    .getByTestId('fade-note')
    .getByText('Fade in and fade out together (11 s) are longer than the 9.1 s result, so they overlap.')
    .waitFor();
});

await test(
  'an export can be cancelled where the pointer is, and nothing is left behind',
  async (page) => {
    // The smallest window, scrolled to the bottom after an earlier export: where a user meets it.
    await page.setViewportSize({ width: 1040, height: 680 });
    await page.getByTestId('nav-clips').click();
    await page.getByTestId('clip-card').first().locator('button.thumb').click();
    await page.getByTestId('edit-clip').click();
    await fake(page, () => (window.__fake.exportStepMs = 30));
    await page.getByTestId('export').click();
    await page.getByTestId('export-done').waitFor();
    const editsBefore = await fake(page, () => window.__fake.editCount());
    await page.locator('main').evaluate((m) => (m.scrollTop = m.scrollHeight));
    await new Promise((r) => setTimeout(r, 900)); // past the guard after an export's end
    const box = async (id) => {
      const b = await page.getByTestId(id).boundingBox();
      return b && { x: Math.round(b.x), y: Math.round(b.y), w: Math.round(b.width), h: Math.round(b.height) };
    };
    await settled(page);
    const before = await box('export');
    await fake(page, () => {
      window.__fake.exportStepMs = 1500;
      window.__fake.delays.export_edit = 400; // the real export_edit looks at the clip before it replies
    });
    // Real pointer clicks at fixed coordinates, as a user's: no scrolling to the element first.
    await page.mouse.click(before.x + before.w / 2, before.y + before.h / 2);
    const starting = await box('cancel-export');
    check(
      starting.x === before.x && starting.y === before.y,
      `Cancel where Export was while the export starts: ${JSON.stringify(before)} then ${JSON.stringify(starting)}`,
    );
    await page.getByTestId('export-progress').waitFor();
    const during = await box('cancel-export');
    check(
      during.x === before.x && during.y === before.y,
      `Cancel where Export was: ${JSON.stringify(before)} then ${JSON.stringify(during)}`,
    );
    await screenshot(page, 'editor-exporting-small');
    await new Promise((r) => setTimeout(r, 900));
    await page.mouse.click(during.x + during.w / 2, during.y + during.h / 2);
    await page.getByTestId('export-cancelled').waitFor();
    check((await page.getByTestId('export-error').count()) === 0, 'a cancel is no error');
    const after = await box('export');
    check(after.x === before.x && after.y === before.y, `Export back in its place: ${JSON.stringify(after)}`);
    check((await callsOf(page, 'cancel_export')).length === 1, 'cancel_export called once');
    await new Promise((r) => setTimeout(r, 300));
    check(
      (await fake(page, () => window.__fake.editCount())) === editsBefore,
      'no exported file from the cancelled export',
    );
    check((await page.getByTestId('export-done').count()) === 0, 'no "Saved as" for a cancelled export');

    // A double click on Export starts one export, and its second click does not cancel it.
    await new Promise((r) => setTimeout(r, 900));
    await page.mouse.dblclick(before.x + before.w / 2, before.y + before.h / 2);
    await page.getByTestId('export-progress').waitFor();
    await new Promise((r) => setTimeout(r, 200));
    check((await callsOf(page, 'export_edit')).length === 3, 'one more export_edit for a double click');
    check((await callsOf(page, 'cancel_export')).length === 1, 'the double click did not cancel');
  },
  { exportStepMs: 30 },
);

await test('toggles act once per click, a bound combination is assigned without running, targets follow windows', async (page) => {
  const count = (name) => fake(page, (n) => window.__fake.count(n), name);
  await page.getByTestId('target-display:1').click();
  await eventually(() => page.getByTestId('start-replay').isEnabled(), 'start enabled');
  // A double click on each toggle: one action, never the second meaning of the button.
  await page.getByTestId('start-replay').dblclick();
  await page.getByTestId('stop-replay').waitFor();
  await new Promise((r) => setTimeout(r, 900));
  check(
    (await count('start_replay')) === 1 && (await count('stop_replay')) === 0,
    'a double click on Start buffer starts it once and does not stop it',
  );
  await page.getByTestId('save-clip').dblclick();
  await new Promise((r) => setTimeout(r, 900));
  check((await count('save_replay')) === 1, 'a double click on Save clip asks once');
  await page
    .getByTestId('notices')
    .getByText('Saving a clip…')
    .or(page.getByTestId('notices').getByText('Clip saved:'))
    .first()
    .waitFor();
  await page.getByTestId('start-recording').dblclick();
  await page.getByTestId('stop-recording').waitFor();
  await new Promise((r) => setTimeout(r, 900));
  check(
    (await count('start_recording')) === 1 && (await count('stop_recording')) === 0,
    'a double click on Start recording starts it once',
  );
  await page.getByTestId('stop-recording').dblclick();
  await page.getByTestId('start-recording').waitFor();
  await new Promise((r) => setTimeout(r, 900));
  check(
    (await count('stop_recording')) === 1 && (await count('start_recording')) === 1,
    'a double click on Stop recording stops it once',
  );
  await page.getByTestId('stop-replay').dblclick();
  await page.getByTestId('start-replay').waitFor();
  await new Promise((r) => setTimeout(r, 900));
  check(
    (await count('stop_replay')) === 1 && (await count('start_replay')) === 1,
    'a double click on Stop buffer stops it once',
  );

  // The targets follow the windows: while the screen is shown, and at once when it is shown again.
  await page.getByTestId('target-window:4194307').waitFor();
  await fake(page, () => window.__fake.closeWindow('window:4194307'));
  await eventually(
    async () => (await page.getByTestId('target-window:4194307').count()) === 0,
    'the closed window goes from the list',
    6000,
  );
  await page.getByTestId('nav-settings').click();
  await page.getByTestId('screen-settings').waitFor();
  const before = await count('capture_targets');
  await page.getByTestId('nav-capture').click();
  await eventually(
    async () => (await count('capture_targets')) > before,
    'the list read again when the screen is shown',
    2000,
  );

  // Settings: Apply acts once; assigning the buffer's own combination to another action runs nothing.
  await page.getByTestId('nav-settings').click();
  await page.getByTestId('fps').fill('50');
  await page.getByTestId('apply-settings').dblclick();
  await page.getByTestId('settings-result').waitFor();
  await new Promise((r) => setTimeout(r, 900));
  check(
    (await count('set_settings')) === 2,
    `Apply saved once (besides the target choice): ${await count('set_settings')}`,
  );
  const field = page.getByTestId('hotkey-Save clip');
  await field.click();
  await eventually(
    () => fake(page, () => window.__fake.keyboardGrabbed),
    'the window holds the keyboard while the field listens',
  );
  check(
    !(await fake(page, () => window.__fake.pressBound('Alt+F8'))),
    'the global shortcut does not take the key while the field listens',
  );
  await page.keyboard.press('Alt+F8');
  await eventually(async () => (await field.textContent()) === 'Alt+F8', 'the field took Alt+F8');
  // The field lets go of the keyboard on the render after it took the combination.
  await eventually(
    async () => !(await fake(page, () => window.__fake.keyboardGrabbed)),
    'the keyboard let go once the field has its combination',
  );
  check((await count('start_replay')) === 1, 'assigning Alt+F8 did not start the buffer');
  await page.getByText('Another action already uses this combination.').waitFor();
  // A single typing key is accepted with a warning beside the field.
  await page.getByTestId('hotkey-Show the window').click();
  await page.keyboard.press('KeyA');
  await page.getByTestId('hotkey-typing-Show the window').waitFor();
  await screenshot(page, 'settings-hotkey-warnings');
});

await test(
  'a bound combination that still reaches the shortcuts is taken by the listening field',
  async (page) => {
    const count = (name) => fake(page, (n) => window.__fake.count(n), name);
    await page.getByTestId('target-display:1').click();
    await page.getByTestId('nav-settings').click();
    const field = page.getByTestId('hotkey-Start or stop recording');
    await field.click();
    await eventually(async () => (await field.textContent()) === 'Press keys…', 'the field listens');
    check(await fake(page, () => window.__fake.pressBound('Alt+F8')), 'without a grab the shortcut takes the key');
    await eventually(
      async () => (await field.textContent()) === 'Alt+F8',
      'the field took the combination of the buffer hotkey',
    );
    await new Promise((r) => setTimeout(r, 300));
    check((await count('start_replay')) === 0, 'the buffer did not start');
    // Listening ended: the same shortcut acts again.
    await fake(page, () => window.__fake.pressBound('Alt+F8'));
    await eventually(async () => (await count('start_replay')) === 1, 'the hotkey acts once no field listens');
  },
  { noGrab: true },
);

await test(
  'the buffer starts by itself when the settings ask for it',
  async (page) => {
    await eventually(
      async () => (await callsOf(page, 'start_replay')).some((a) => a.targetId === 'display:1'),
      'autostart on the kept target',
    );
    await page.getByTestId('stop-replay').waitFor();
  },
  { autostartReplay: true },
);

await test(
  'a target picked before the settings have arrived is chosen once they do',
  async (page) => {
    await page.getByTestId('target-display:1').click();
    await eventually(
      async () => (await callsOf(page, 'set_settings')).some((a) => a.settings.replayTargetId === 'display:1'),
      'the early pick saved with the settings',
    );
    await eventually(() => page.getByTestId('start-replay').isEnabled(), 'start enabled on the picked display');
  },
  { delays: { get_settings: 1500 } },
);

await test('settings: hotkeys from a key press, checked by the back end', async (page) => {
  await page.getByTestId('nav-settings').click();
  await page.getByTestId('encoder').getByText('libx264 (software)').waitFor();
  await page.getByTestId('codec').selectOption('hevc');
  await page.getByTestId('encoder').getByText('libx265 (software)').waitFor();
  // A number past a field's bounds is saved as the bound, not as typed, and the field says so.
  const formBottom = () =>
    page
      .locator('.form')
      .first()
      .evaluate((e) => Math.round(e.getBoundingClientRect().bottom));
  await settled(page);
  const bottom = await formBottom();
  for (const [id, typed, note] of [
    ['fps', '0', 'Changed to 1 fps, the lowest allowed.'],
    ['bitrate', '-5', 'Changed to 1 Mbit/s, the lowest allowed.'],
    ['bitrate', '12.6', 'Changed to 13 Mbit/s: whole numbers only.'],
    ['replay-seconds', '99999', 'Changed to 3600 seconds, the highest allowed.'],
    ['fps', '999', 'Changed to 240 fps, the highest allowed.'],
    ['replay-seconds', '-5', 'Changed to 0 seconds, the lowest allowed.'],
  ]) {
    await page.getByTestId(id).fill(typed);
    await page.getByTestId(`${id}-note`).getByText(note, { exact: true }).waitFor();
  }
  await page.getByTestId('bitrate').fill('40');
  await eventually(
    async () => (await page.getByTestId('bitrate-note').textContent()) === '',
    'a number within bounds clears the note',
  );
  check((await formBottom()) === bottom, 'the notes moved nothing');

  const field = page.getByTestId('hotkey-Save clip');
  await field.click();
  await page.keyboard.down('Control');
  await page.keyboard.down('Shift');
  await eventually(async () => (await field.textContent()).includes('Ctrl+Shift+…'), 'modifiers shown while held');
  await page.keyboard.press('KeyK');
  await page.keyboard.up('Shift');
  await page.keyboard.up('Control');
  await eventually(async () => (await field.textContent()) === 'Ctrl+Shift+K', 'the combination taken');
  check(
    (await callsOf(page, 'validate_hotkey')).some((a) => a.combo === 'Ctrl+Shift+K'),
    'checked with validate_hotkey',
  );

  // From the keyboard alone: Enter starts listening, Ctrl+Space is taken, and the field stays put.
  const show = page.getByTestId('hotkey-Show the window');
  await show.focus();
  await page.keyboard.press('Enter');
  await eventually(async () => (await show.textContent()) === 'Press keys…', 'listening after Enter');
  await page.keyboard.press('Control+Space');
  await eventually(async () => (await show.textContent()) === 'Ctrl+Space', 'Ctrl+Space taken');
  await new Promise((r) => setTimeout(r, 150));
  check((await show.textContent()) === 'Ctrl+Space', 'the Space key did not start listening again');

  const record = page.getByTestId('hotkey-Start or stop recording');
  await record.click();
  await page.keyboard.press('Control+Alt+Delete');
  await page.locator('.field', { has: record }).getByText('Ctrl+Alt+Delete is already taken by another app').waitFor();
  check((await record.textContent()) === 'Alt+F9', 'a refused combination keeps the old one');

  await page.getByTestId('sound-cues').uncheck();
  await page.getByTestId('start-at-logon').check();
  await eventually(() => fake(page, () => window.__fake.autostart), 'start at log-on enabled');
  await screenshot(page, 'settings');
  await page.getByTestId('apply-settings').click();
  await page.getByTestId('settings-result').getByText('Settings saved.').waitFor();
  const saved = (await callsOf(page, 'set_settings')).pop().settings;
  check(
    saved.saveClipHotkey === 'Ctrl+Shift+K' && saved.codec === 'hevc' && saved.soundCues === false,
    `saved: ${JSON.stringify(saved)}`,
  );
  check(
    saved.fps === 240 && saved.replaySeconds === 0,
    `bounded numbers saved: ${saved.fps} fps, ${saved.replaySeconds} s`,
  );
  check((await page.getByTestId('fps').inputValue()) === '240', 'the field shows the bounded value');

  await page.getByTestId('pick-folder').click();
  await page.getByTestId('clip-folder').getByText('/media/games/clips').waitFor();
});

await test('audio: sources with levels, output and app volumes, presets', async (page) => {
  await page.getByTestId('target-display:1').click();
  await eventually(() => page.getByTestId('start-replay').isEnabled(), 'start enabled');
  await page.getByTestId('start-replay').click();
  await page.getByTestId('stop-replay').waitFor();
  await page.getByTestId('nav-audio').click();
  await page.getByTestId('source-row').first().getByText('Desktop audio').waitFor();
  await eventually(
    () =>
      page
        .getByRole('meter', { name: 'Level of Desktop audio' })
        .getAttribute('aria-valuenow')
        .then((v) => Number(v) > 0.5),
    'the level meter reads the session level',
  );
  // At the smallest window a source's meter, slider, mute box and remove button stay on one line.
  await page.setViewportSize({ width: 1040, height: 680 });
  const spread = await page
    .getByTestId('source-row')
    .first()
    .evaluate((row) => {
      const middles = [...row.children]
        .filter((c) => !c.classList.contains('grow'))
        .map((c) => {
          const b = c.getBoundingClientRect();
          return b.top + b.height / 2;
        });
      return Math.max(...middles) - Math.min(...middles);
    });
  check(spread < 12, `the source row's controls share a line at 1040×680 (spread ${spread}px)`);
  await page.setViewportSize({ width: 1280, height: 800 });

  await page.getByTestId('add-source-select').selectOption('mic');
  await page.getByTestId('add-source').click();
  await eventually(async () => (await page.getByTestId('source-row').count()) === 2, 'the microphone added');
  check(
    (await callsOf(page, 'set_settings'))
      .pop()
      .settings.audio.sources.map((s) => s.id)
      .join() === 'desktop,mic',
    'sources saved in order',
  );
  await page.getByLabel('Mute Microphone').check();
  await eventually(
    async () => (await callsOf(page, 'set_settings')).pop().settings.audio.sources[1].muted === true,
    'mute saved',
  );

  await page.getByLabel('Output volume').fill('0.25');
  await eventually(
    async () => (await callsOf(page, 'set_output_volume')).some((a) => a.volume === 0.25),
    'output volume set',
  );
  // The change takes a while; the level meters redraw the screen meanwhile: the box keeps the tick.
  await fake(page, () => (window.__fake.delays.set_output_mute = 1000));
  await page.getByLabel('Mute output').check();
  await new Promise((r) => setTimeout(r, 500));
  check(await page.getByLabel('Mute output').isChecked(), 'the box stays ticked while the output is muted');
  await fake(page, () => delete window.__fake.delays.set_output_mute);
  await eventually(async () => (await callsOf(page, 'set_output_mute')).some((a) => a.muted === true), 'output muted');
  await eventually(() => page.getByLabel('Mute output').isChecked(), 'the output shown muted after the change');
  await fake(page, () => (window.__fake.failures.set_app_mute = 'that app is no longer playing audio'));
  await page.getByLabel('Mute rally.bin').click(); // refused: the box goes back
  await page.getByTestId('mixer-action-error').getByText('that app is no longer playing audio').waitFor();
  await eventually(
    () =>
      page
        .getByLabel('Mute rally.bin')
        .isChecked()
        .then((c) => !c),
    'the box shows the real state again',
  );
  await page.getByLabel('Volume of music-player').fill('0.9');
  await eventually(
    async () => (await callsOf(page, 'set_app_volume')).some((a) => a.pid === 5150 && a.volume === 0.9),
    'app volume set by pid',
  );

  await page.getByLabel('Preset name').fill('Voice chat');
  await page.getByRole('button', { name: 'Save current sources' }).click();
  await page.getByText('Voice chat').waitFor();
  check(
    (await callsOf(page, 'set_settings')).pop().settings.audio.presets[0].sources.length === 2,
    'the preset holds both sources',
  );
  await screenshot(page, 'audio');
});

await test('profiles: save as, apply, duplicate, delete, export, import', async (page) => {
  await page.getByTestId('nav-profiles').click();
  await page.getByTestId('profile-row').first().waitFor();
  // The outcome of an action shows in room kept for it: the list and the form stay where they are.
  const listTop = () => page.getByTestId('profiles').evaluate((e) => Math.round(e.getBoundingClientRect().top));
  await settled(page);
  const top = await listTop();
  await page.getByTestId('profile-name').fill('Streaming');
  await page.getByTestId('save-profile').click();
  await page.getByTestId('profiles-note').getByText('Saved Streaming.').waitFor();
  check((await listTop()) === top, 'the note moved nothing');
  await page.getByTestId('profile-name').fill('   ');
  await page.getByTestId('save-profile').click();
  await page.getByTestId('profiles-error').getByText('a profile needs a name').waitFor();
  check((await listTop()) === top, 'the error moved nothing');

  const ranked = page.getByTestId('profile-row').filter({ hasText: 'Ranked' });
  await ranked.getByRole('button', { name: 'Apply' }).click();
  await page.getByTestId('profiles-note').getByText('Using Ranked.').waitFor();
  await page.locator('.nav .foot').getByText('Profile: Ranked').waitFor();

  await ranked.getByRole('button', { name: 'Duplicate' }).click();
  await page.getByLabel('Name of the copy of Ranked').fill('Default');
  await page.getByRole('button', { name: 'Copy', exact: true }).click();
  await page.getByTestId('profiles-error').getByText('a profile called Default already exists').waitFor();
  // Starting over clears the refusal of the last attempt.
  await page.getByRole('button', { name: 'Cancel', exact: true }).click();
  await ranked.getByRole('button', { name: 'Duplicate' }).click();
  await eventually(
    async () => (await page.getByTestId('profiles-error').count()) === 0,
    'the old error gone once a new copy is started',
  );
  await page.getByLabel('Name of the copy of Ranked').fill('Ranked 2');
  await page.getByRole('button', { name: 'Copy', exact: true }).click();
  await page.getByTestId('profile-row').filter({ hasText: 'Ranked 2' }).waitFor();

  await page.getByRole('button', { name: 'Delete Ranked 2' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
  await eventually(
    async () => (await page.getByTestId('profile-row').filter({ hasText: 'Ranked 2' }).count()) === 0,
    'deleted',
  );

  await page.getByTestId('profiles-note').getByText('Deleted Ranked 2.').waitFor();

  // Deleting the active profile makes the first one active: the screen says which, and the side bar shows it.
  await page.getByTestId('profile-name').fill('Scratch');
  await page.getByTestId('save-profile').click();
  await page.locator('.nav .foot').getByText('Profile: Scratch').waitFor();
  await page.getByRole('button', { name: 'Delete Scratch' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
  await page
    .getByTestId('profiles-note')
    .getByText(
      'Deleted Scratch. Default is the active profile now: the current settings stay as they are, and settings you apply are saved into Default.',
    )
    .waitFor();
  await page.locator('.nav .foot').getByText('Profile: Default').waitFor();

  await ranked.getByRole('button', { name: 'Export…' }).click();
  await page.getByTestId('profiles-note').getByText('Exported Ranked.').waitFor();
  await page.getByTestId('import-profile').click();
  await page.getByTestId('profiles-note').getByText('Imported as Imported.').waitFor();
  await page.getByTestId('profile-row').filter({ hasText: 'Imported' }).waitFor();
  await screenshot(page, 'profiles');
});

await test(
  'the smallest window: every screen keeps still under the pointer and opens at its top',
  async (page) => {
    await page.setViewportSize({ width: 1040, height: 680 });
    const box = async (loc) => {
      const b = await loc.boundingBox();
      return `${Math.round(b.x)},${Math.round(b.y)}`;
    };
    // Capture: a long window title is cut short instead of wrapping, so Start buffer stays put.
    await page.getByTestId('target-display:1').click();
    await eventually(() => page.getByTestId('start-replay').isEnabled(), 'start enabled');
    const start = await box(page.getByTestId('start-replay'));
    await page.getByTestId('target-window:77').click();
    await page.getByText(/^Ready to capture testsrc2/).waitFor();
    check(
      (await box(page.getByTestId('start-replay'))) === start,
      'Start buffer where it was after choosing a long window title',
    );

    // Looks: a gold button stays gold under the pointer, also right after Stop buffer gave it
    // its place; a disabled button has no fill and faint text.
    const looks = (id) =>
      page.getByTestId(id).evaluate((b) => ({
        image: getComputedStyle(b).backgroundImage,
        bg: getComputedStyle(b).backgroundColor,
        color: getComputedStyle(b).color,
        disabled: b.disabled,
      }));
    const off = await looks('save-clip');
    check(
      off.disabled && off.bg === 'rgba(0, 0, 0, 0)' && off.image === 'none',
      `a disabled button without fill: ${JSON.stringify(off)}`,
    );
    await page.getByTestId('start-replay').click();
    await page.getByTestId('stop-replay').waitFor();
    await new Promise((r) => setTimeout(r, 800)); // past the click guard of the place
    await page.getByTestId('stop-replay').click();
    await page.getByTestId('start-replay').waitFor();
    await eventually(() => page.getByTestId('start-replay').isEnabled(), 'start enabled again');
    const hovered = await looks('start-replay');
    check(
      hovered.image.includes('gradient'),
      `Start buffer under the pointer after Stop buffer stays gold: ${JSON.stringify(hovered)}`,
    );
    check(hovered.color !== off.color, 'and unlike a disabled one');

    // Notices stay in the side bar above the profile line.
    await fake(page, () =>
      [
        'the replay buffer is not running',
        'a clip is already being saved',
        'could not save the clip: No space left on device (os error 28)',
      ].forEach((t) => window.__fake.emit('hotkey:saved-clip', t)),
    );
    await eventually(async () => (await page.locator('.notice').count()) === 3, 'three notices');
    const overlap = await page.evaluate(
      () =>
        document.querySelector('[data-testid="notices"]').getBoundingClientRect().bottom -
        document.querySelector('.nav .foot').getBoundingClientRect().top,
    );
    check(overlap <= 0, `the notices end above the profile line (${overlap}px over it)`);
    await screenshot(page, 'small-capture');

    // Each screen opens at its top, whatever the last one was scrolled to.
    for (const screen of ['clips', 'editor', 'audio', 'settings', 'profiles', 'about', 'capture']) {
      await page.getByTestId(`nav-${screen}`).click();
      await page.getByTestId(`screen-${screen}`).waitFor();
      check((await page.locator('main').evaluate((m) => m.scrollTop)) === 0, `${screen} opens at its top`);
      if (screen !== 'capture' && screen !== 'editor') await screenshot(page, `small-${screen}`);
      await page.locator('main').evaluate((m) => (m.scrollTop = m.scrollHeight));
    }

    // Clip cards of one source show what tells them apart: the time, with the cut in the middle.
    await page.getByTestId('nav-clips').click();
    const card = page.getByTestId('clip-card').filter({ hasText: '10-05-02' });
    const title = await card.getByTestId('clip-title').evaluate((t) => {
      const [head, tail] = t.children;
      return {
        cut: head.scrollWidth > head.clientWidth,
        tail: tail.textContent,
        inside: tail.getBoundingClientRect().right <= t.getBoundingClientRect().right + 0.5,
      };
    });
    check(
      title.cut && title.inside && title.tail === ' 2026-12-13 10-05-02',
      `the title cut in the middle, its time shown: ${JSON.stringify(title)}`,
    );

    // The delete dialog dims the whole window, thumbnails and all.
    await card.locator('button.thumb').click();
    await page.getByTestId('delete-clip').click();
    const scrim = await page.locator('.scrim').boundingBox();
    check(
      scrim.x === 0 && scrim.y === 0 && scrim.width === 1040 && scrim.height === 680,
      `the dimming covers the window: ${JSON.stringify(scrim)}`,
    );
    await screenshot(page, 'small-clips-delete');
    await page.getByRole('alertdialog').getByRole('button', { name: 'Cancel' }).click();

    // Audio: "Add a source…" keeps its width when a source is added; volume sliders show their scale.
    await page.getByTestId('nav-audio').click();
    const select = page.getByTestId('add-source-select');
    await eventually(async () => (await select.locator('option').count()) > 1, 'sources to add');
    const width = async () => Math.round((await select.boundingBox()).width);
    const before = await width();
    await select.selectOption('proc:rally.bin');
    await page.getByTestId('add-source').click();
    await eventually(async () => (await page.getByTestId('source-row').count()) === 2, 'rally.bin added');
    check((await width()) === before, `the list keeps its width (${before} then ${await width()})`);
    const scale = await page.getByTestId('source-row').first().locator('.scale').textContent();
    check(scale === '0%100%200%', `the desktop audio slider shows its scale: ${scale}`);
  },
  { long: true },
);

await test('title bar and about', async (page) => {
  await page.getByRole('button', { name: 'Maximise' }).click();
  await page.getByRole('button', { name: 'Restore' }).waitFor();
  await page.getByRole('button', { name: 'Minimise' }).click();
  await page.getByTestId('titlebar-drag').dispatchEvent('mousedown', { button: 0, detail: 1 });
  await page.getByRole('button', { name: 'Close' }).click();
  const names = await fake(page, () =>
    window.__fake.calls.map((c) => c.name).filter((n) => n.startsWith('plugin:window|')),
  );
  for (const n of [
    'plugin:window|toggle_maximize',
    'plugin:window|minimize',
    'plugin:window|start_dragging',
    'plugin:window|close',
  ])
    check(names.includes(n), `${n} called`);

  await page.getByTestId('nav-about').click();
  await page.getByTestId('version').getByText('Version 0.2.1').waitFor();
  await page.getByTestId('check-updates').click();
  await page.getByText('Pelko Clips is up to date.').waitFor();
  await screenshot(page, 'about');

  // Everything reachable from the keyboard, with a visible focus ring.
  await page.keyboard.press('Tab');
  const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  check(ring !== 'none', `a visible focus ring, got ${ring}`);
});

await context.close();
server.close();
rmSync(work, { recursive: true, force: true });
const failed = results.filter((r) => !r.ok);
console.log(
  `${results.length - failed.length}/${results.length} browser tests passed; screenshots in ${artifacts}${haveClip ? '' : ' (no ffmpeg: the player was not played)'}`,
);
process.exit(failed.length ? 1 : 0);
