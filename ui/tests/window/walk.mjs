// A player's walk through the real window: the program under Xvfb with a private PulseAudio,
// driven by WebKitWebDriver. Pick the display, start the buffer, save a clip with F9 (XTest),
// find it in the library with its thumbnail, play it, export a trim and find the edit.
// Screenshots of every screen are kept. Run from ui/: PELKO_BINARY=…/pelko-clips node tests/window/walk.mjs
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { distinctColours } from '../png.mjs';

const binary = process.env.PELKO_BINARY;
if (!binary || !existsSync(binary)) {
  console.log(`window walk skipped: no program at PELKO_BINARY (${binary ?? 'unset'})`);
  process.exit(0);
}
const artifacts = process.env.PELKO_UI_ARTIFACTS || join(tmpdir(), 'pelko-ui-window-artifacts');
mkdirSync(artifacts, { recursive: true });
const home = mkdtempSync(join(tmpdir(), 'pelko-ui-walk-'));
const clipsDir = join(home, 'Videos', 'Pelko Clips');
mkdirSync(clipsDir, { recursive: true });
const children = [];

function start(argv, env, logName, extra = {}) {
  const log = openSync(join(home, logName), 'a');
  const child = spawn(argv[0], argv.slice(1), { env: { ...process.env, ...env }, stdio: ['ignore', log, log, ...(extra.stdio ?? [])], ...extra.options });
  children.push(child);
  return child;
}

function stopAll() {
  for (const c of children.reverse()) if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(f, what, ms = 30000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = await f();
    if (v) return v;
    await sleep(200);
  }
  throw new Error(`timed out: ${what}`);
}

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function startXvfb() {
  const log = openSync(join(home, 'xvfb.log'), 'a');
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-noreset'], { stdio: ['ignore', log, log, 'pipe'] });
  children.push(x);
  let text = '';
  await until(async () => {
    const chunk = x.stdio[3].read();
    if (chunk) text += chunk.toString();
    return text.includes('\n');
  }, 'Xvfb to give its display', 20000);
  return `:${text.trim()}`;
}

async function startPulse() {
  const runtime = join(home, 'runtime');
  mkdirSync(runtime, { recursive: true });
  chmodSync(runtime, 0o700);
  const env = { XDG_RUNTIME_DIR: runtime, HOME: home, PULSE_SERVER: `unix:${join(runtime, 'pulse', 'native')}` };
  start(['pulseaudio', '-n', '--daemonize=no', '--exit-idle-time=-1', '--disable-shm=yes', '-L', 'module-native-protocol-unix', '-L', 'module-null-sink sink_name=out', '-L', 'module-always-sink'], env, 'pulse.log');
  await until(() => spawnSync('pactl', ['info'], { env: { ...process.env, ...env } }).status === 0, 'PulseAudio to answer', 20000);
  return env;
}

class WebDriver {
  constructor(port) {
    this.base = `http://127.0.0.1:${port}`;
  }
  async request(method, path, body) {
    const r = await fetch(this.base + path, { method, headers: { 'Content-Type': 'application/json' }, body: body ? JSON.stringify(body) : undefined });
    const j = await r.json();
    if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(j.value)}`);
    return j.value;
  }
  async ready() {
    return until(() => this.request('GET', '/status').then((v) => v.ready, () => false), 'WebKitWebDriver to be ready', 60000);
  }
  async session(binaryPath) {
    const v = await this.request('POST', '/session', { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: binaryPath, args: ['--automation'] } } } });
    this.id = v.sessionId;
    await this.request('POST', `/session/${this.id}/timeouts`, { script: 120000 });
  }
  /** Runs `body` as an async function in the page with the helpers below; returns its value or throws its error. */
  async js(body, ...args) {
    const script = `const __done = arguments[arguments.length - 1];
      const $ = (s) => document.querySelector(s);
      const $$ = (s) => [...document.querySelectorAll(s)];
      const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
      const until = async (f, what, ms = 30000) => { const end = Date.now() + ms; while (Date.now() < end) { const v = await f(); if (v) return v; await sleep(100); } throw new Error('timed out: ' + what + '\\n' + document.body.innerText.slice(0, 1500)); };
      const click = async (s) => { const e = await until(() => { const x = $(s); return x && !x.disabled && x; }, s); e.click(); return e; };
      const setValue = (e, v) => { const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set; set.call(e, v); e.dispatchEvent(new Event('input', { bubbles: true })); e.dispatchEvent(new Event('change', { bubbles: true })); };
      (async function () { ${body} }).apply(null, Array.prototype.slice.call(arguments, 0, -1))
        .then((v) => __done({ ok: v === undefined ? null : v }), (e) => __done({ err: String(e) + '\\n' + (e && e.stack || '') }));`;
    const v = await this.request('POST', `/session/${this.id}/execute/async`, { script, args });
    if (v && 'err' in v) throw new Error(v.err);
    return v.ok;
  }
  /** Sizes the window; false when the driver cannot. */
  async resize(width, height) {
    return this.request('POST', `/session/${this.id}/window/rect`, { width, height }).then(() => true, () => false);
  }
  async screenshot(name) {
    const b64 = await this.request('GET', `/session/${this.id}/screenshot`);
    const png = Buffer.from(b64, 'base64');
    const path = join(artifacts, `window-${name}.png`);
    writeFileSync(path, png);
    const n = distinctColours(png);
    if (n <= 20) throw new Error(`screenshot ${name} looks blank (${n} colours)`);
    return path;
  }
  async close() {
    if (this.id) await this.request('DELETE', `/session/${this.id}`).catch(() => undefined);
  }
}

let failed = false;
let driver;
const shots = [];
try {
  const display = await startXvfb();
  const pulse = await startPulse();
  const env = {
    ...pulse,
    DISPLAY: display,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    NO_AT_BRIDGE: '1',
    // GStreamer's plugin scan is slow on two cores; keep its registry between runs.
    GST_REGISTRY: process.env.GST_REGISTRY || join(artifacts, 'gstreamer-registry.bin'),
    WAYLAND_DISPLAY: '',
  };
  // Something that moves on the display, so the capture has frames, and sound for the mix.
  start(['ffplay', '-loglevel', 'error', '-left', '0', '-top', '0', '-x', '1600', '-y', '1000', '-noborder', '-f', 'lavfi', '-i', 'testsrc2=size=640x400:rate=30'], env, 'ffplay.log');
  start(['ffmpeg', '-loglevel', 'error', '-re', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=600', '-f', 'pulse', 'tone'], env, 'tone.log');

  const port = await freePort();
  start(['WebKitWebDriver', '--host=127.0.0.1', `--port=${port}`], env, 'driver.log');
  driver = new WebDriver(port);
  await driver.ready();
  await driver.session(binary);
  // The smallest window the program allows: where room runs out first.
  const small = await driver.resize(1040, 680);
  console.log(`     window ${small ? 'at 1040×680' : 'at its default size (the driver cannot resize it)'}`);
  await driver.js(`await until(() => window.pelko && document.readyState === 'complete' && $('[data-testid="screen-capture"]'), 'the page');
    // From here on, script errors, console errors and policy violations are collected.
    window.__problems = [];
    window.addEventListener('error', (e) => window.__problems.push('error: ' + e.message));
    window.addEventListener('unhandledrejection', (e) => window.__problems.push('unhandled: ' + String(e.reason)));
    document.addEventListener('securitypolicyviolation', (e) => window.__problems.push('policy: ' + e.violatedDirective + ' ' + e.blockedURI));
    const consoleError = console.error.bind(console);
    console.error = (...a) => { window.__problems.push('console: ' + a.join(' ')); consoleError(...a); };`);

  // Pick the display and start the buffer.
  await driver.js(`await click('[data-testid^="target-display:"]');
    await until(() => $('[data-testid^="target-display:"][aria-pressed="true"]'), 'the display chosen');
    await click('[data-testid="start-replay"]');
    await until(() => $('[data-testid="replay-buffered"]'), 'the buffer running', 60000);
    await until(() => /^0:0[3-9]|^0:[1-5]/.test($('[data-testid="replay-buffered"]').textContent), 'a few seconds buffered', 60000);`);
  shots.push(await driver.screenshot('capture'));

  // F9 through XTest, as a key press of the player.
  const key = spawnSync('xdotool', ['key', 'F9'], { env: { ...process.env, DISPLAY: display } });
  if (key.status !== 0) throw new Error(`xdotool: ${key.stderr}`);
  const saved = await driver.js(`await until(() => $('[data-testid="last-saved"]'), 'the saved clip', 90000);
    return $('[data-testid="last-saved"]').textContent;`);
  console.log(`     saved ${saved}`);

  // The library shows it with its thumbnail; the player plays and seeks it.
  await driver.js(`await click('[data-testid="last-saved"]');
    await until(() => $('[data-testid="screen-clips"]') && $('[data-testid="clip-card"]'), 'the library');
    const img = await until(() => { const i = $('[data-testid="clip-card"] img'); return i && i.complete && i.naturalWidth > 0 && i; }, 'the thumbnail', 30000);
    const v = await until(() => { const x = $('[data-testid="player-video"]'); return x && x.readyState >= 1 && x; }, 'the player', 60000);
    await new Promise((r, j) => { v.addEventListener('seeked', r, { once: true }); v.addEventListener('error', () => j(new Error('video error ' + (v.error && v.error.code))), { once: true }); v.currentTime = Math.min(2, v.duration / 2); });
    v.currentTime = 0;
    v.muted = true; // a script without a click may play only muted
    await v.play();
    await until(() => v.currentTime > 0.5, 'the clip playing', 30000);
    v.pause();`);
  shots.push(await driver.screenshot('clips'));

  // A trim of the first two seconds, exported.
  await driver.js(`await click('[data-testid="edit-clip"]');
    await until(() => $('[data-testid="screen-editor"]') && $('[aria-label="End of segment 1"]'), 'the editor');
    await until(() => !$('[data-testid="editor-unavailable"]') && !$('[data-testid="export"]').disabled, 'the editor ready');
    setValue($('[aria-label="End of segment 1"]'), '2');
    await until(() => $('[data-testid="output-duration"]').textContent === '0:02.0', 'a 2 s edit');`);
  await driver.js(`await until(() => $$('[data-testid="film-frame"]').every((c) => c.dataset.drawn), 'the filmstrip drawn', 60000);`);
  shots.push(await driver.screenshot('editor'));
  const exported = await driver.js(`await click('[data-testid="export"]');
    await until(() => $('[data-testid="export-done"]') || $('[data-testid="export-error"]'), 'the export outcome', 90000);
    if ($('[data-testid="export-error"]')) throw new Error($('[data-testid="export-error"]').textContent);
    return $('[data-testid="export-done"]').textContent;`);
  console.log(`     ${exported}`);
  shots.push(await driver.screenshot('editor-exported'));
  const inLibrary = await driver.js(`$('[data-testid="nav-clips"]').click();
    await until(() => $$('[data-testid="clip-card"]').some((c) => / edit\\.mp4$/.test(c.dataset.path)), 'the edit in the library');
    return $$('[data-testid="clip-card"]').map((c) => c.dataset.path);`);
  if (!readdirSync(clipsDir).some((f) => / edit\.mp4$/.test(f))) throw new Error(`no edit file in ${clipsDir}: ${readdirSync(clipsDir)}`);
  console.log(`     library: ${inLibrary.length} clips`);

  // A slow export of the whole clip, cancelled: it ends as cancelled and leaves no file behind.
  const filesBefore = readdirSync(clipsDir).sort();
  const cancelled = await driver.js(`$('[data-testid="nav-editor"]').click();
    await until(() => $('[aria-label="End of segment 1"]') && $('[data-testid="export"]'), 'the editor again');
    setValue($('[aria-label="End of segment 1"]'), '999');
    const speed = $('[aria-label="Speed of segment 1"]');
    speed.value = '0.25';
    speed.dispatchEvent(new Event('change', { bubbles: true }));
    await until(() => $('[data-testid="output-duration"]').textContent !== '0:02.0', 'the whole clip at a quarter speed');
    await click('[data-testid="export"]');
    await until(() => $('[data-testid="cancel-export"]'), 'the export running');
    await sleep(1000); // past the moment a second click is taken for a slip
    await click('[data-testid="cancel-export"]');
    await until(() => $('[data-testid="export-error"]') || $('[data-testid="export-done"]'), 'the export outcome', 90000);
    if ($('[data-testid="export-done"]')) throw new Error('the cancelled export finished: ' + $('[data-testid="export-done"]').textContent);
    return $('[data-testid="export-error"]').textContent;`);
  if (cancelled !== 'export cancelled') throw new Error(`the cancelled export said: ${cancelled}`);
  await sleep(1000);
  const filesAfter = readdirSync(clipsDir).sort();
  if (filesAfter.join('\n') !== filesBefore.join('\n')) throw new Error(`a cancelled export left files: ${filesAfter.filter((f) => !filesBefore.includes(f))}`);
  console.log('     a cancelled export left no file');

  // A short recording beside the running buffer, found in the library afterwards.
  await driver.js(`$('[data-testid="nav-capture"]').click();
    await click('[data-testid="start-recording"]');
    await until(() => $('[data-testid="rec-elapsed"]') && /^0:0[2-9]/.test($('[data-testid="rec-elapsed"]').textContent), 'two seconds recorded', 60000);`);
  shots.push(await driver.screenshot('capture-recording'));
  const recordedList = await driver.js(`await click('[data-testid="stop-recording"]');
    await until(() => $('[data-testid="start-recording"]'), 'the recording stopped', 60000);
    const err = $('[data-testid="rec-error"]');
    if (err) throw new Error(err.textContent);
    $('[data-testid="nav-clips"]').click();
    await until(() => $$('[data-testid="clip-card"]').length >= 3, 'the recording in the library', 30000);
    return $$('[data-testid="clip-card"]').map((c) => c.dataset.path);`);
  console.log(`     after recording: ${recordedList.length} clips`);

  // The other screens, as they look in the real window.
  for (const screen of ['audio', 'settings', 'profiles', 'about']) {
    await driver.js(`$('[data-testid="nav-${screen}"]').click(); await until(() => $('[data-testid="screen-${screen}"]'), '${screen}'); await sleep(700);`);
    shots.push(await driver.screenshot(screen));
    if (screen === 'settings') {
      await driver.js(`document.querySelector('main').scrollTop = 1e6; await sleep(300);`);
      shots.push(await driver.screenshot('settings-lower'));
    }
  }
  // The toggle-buffer hotkey (Alt+F8) stops the buffer through the page.
  await driver.js(`$('[data-testid="nav-capture"]').click(); await until(() => $('[data-testid="stop-replay"]'), 'the running buffer');`);
  const toggle = spawnSync('xdotool', ['key', 'alt+F8'], { env: { ...process.env, DISPLAY: display } });
  if (toggle.status !== 0) throw new Error(`xdotool: ${toggle.stderr}`);
  await driver.js(`await until(() => $('[data-testid="start-replay"]'), 'the buffer stopped by Alt+F8', 60000);`);
  const problems = await driver.js(`return window.__problems;`);
  if (problems.length) throw new Error(`the page reported problems:\n${problems.join('\n')}`);
  console.log(`ok   the real window walk\n     screenshots: ${shots.join(' ')}`);
} catch (e) {
  failed = true;
  console.log(`FAIL the real window walk\n  ${String(e.stack || e).split('\n').slice(0, 12).join('\n  ')}`);
  if (driver) await driver.screenshot('failed').then((p) => console.log(`  screenshot: ${p}`), () => undefined);
  // The program logs into the driver's log, among the media engine's warnings of every page load.
  const noise = /GL video sink|WebVTT encoder|session D-Bus address|not intended to be run as root|cookie|Unable to contact D-Bus|^\s*$/;
  for (const log of ['driver.log', 'pulse.log', 'ffplay.log']) {
    const p = join(home, log);
    if (existsSync(p)) console.log(`  --- ${log}\n${readFileSync(p, 'utf8').split('\n').filter((l) => !noise.test(l)).slice(-40).join('\n')}`);
  }
} finally {
  if (driver) await driver.close();
  stopAll();
  await sleep(300);
  // The program, started by the driver, may still be writing its caches for a moment.
  try {
    rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 300 });
  } catch (e) {
    console.log(`     could not remove ${home}: ${e.message}`);
  }
}
process.exit(failed ? 1 : 0);
