// The real window on a desk of its own: Xvfb, a private PulseAudio, something moving on the
// display and a tone to mix, WebKitWebDriver and the program started by it, with a private home.
// Shared by the window walk (tests/window/walk.mjs) and the page's cost bench (bench/page_cost.mjs).
// Every child is stopped by its own process, never by name.
import { spawn, spawnSync } from 'node:child_process';
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  readdirSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { distinctColours } from '../png.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(f, what, ms = 30000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = await f();
    if (v) return v;
    await sleep(200);
  }
  throw new Error(`timed out: ${what}`);
}

export function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** The processes whose parent is `parent`, by the name the kernel keeps (15 characters). */
export function children(parent, name) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === parent && comm.startsWith(name)) found.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

export const alive = (pid) => {
  try {
    return !/^\S+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false; // reaped
  }
};

export class Desk {
  constructor(tag, artifacts) {
    this.artifacts = artifacts;
    mkdirSync(artifacts, { recursive: true });
    this.home = mkdtempSync(join(tmpdir(), `pelko-ui-${tag}-`));
    this.clipsDir = join(this.home, 'Videos', 'Pelko Clips');
    mkdirSync(this.clipsDir, { recursive: true });
    this.children = [];
  }

  start(argv, env, logName, extra = {}) {
    const log = openSync(join(this.home, logName), 'a');
    const child = spawn(argv[0], argv.slice(1), {
      env: { ...process.env, ...env },
      stdio: ['ignore', log, log, ...(extra.stdio ?? [])],
      ...extra.options,
    });
    this.children.push(child);
    return child;
  }

  async startXvfb(size) {
    const log = openSync(join(this.home, 'xvfb.log'), 'a');
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${size}x24`, '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', log, log, 'pipe'],
    });
    this.children.push(x);
    let text = '';
    await until(
      async () => {
        const chunk = x.stdio[3].read();
        if (chunk) text += chunk.toString();
        return text.includes('\n');
      },
      'Xvfb to give its display',
      20000,
    );
    return `:${text.trim()}`;
  }

  async startPulse() {
    const runtime = join(this.home, 'runtime');
    mkdirSync(runtime, { recursive: true });
    chmodSync(runtime, 0o700);
    const env = { XDG_RUNTIME_DIR: runtime, HOME: this.home, PULSE_SERVER: `unix:${join(runtime, 'pulse', 'native')}` };
    this.start(
      [
        'pulseaudio',
        '-n',
        '--daemonize=no',
        '--exit-idle-time=-1',
        '--disable-shm=yes',
        '-L',
        'module-native-protocol-unix',
        '-L',
        'module-null-sink sink_name=out',
        '-L',
        'module-always-sink',
      ],
      env,
      'pulse.log',
    );
    await until(
      () => spawnSync('pactl', ['info'], { env: { ...process.env, ...env } }).status === 0,
      'PulseAudio to answer',
      20000,
    );
    return env;
  }

  /** Starts the desk and the program; `this.driver` drives its window, `this.env` is its environment. */
  async open(binary, { screen = '1920x1080' } = {}) {
    this.display = await this.startXvfb(screen);
    const pulse = await this.startPulse();
    this.env = {
      ...pulse,
      DISPLAY: this.display,
      HOME: this.home,
      XDG_CONFIG_HOME: join(this.home, '.config'),
      XDG_DATA_HOME: join(this.home, '.local', 'share'),
      XDG_CACHE_HOME: join(this.home, '.cache'),
      NO_AT_BRIDGE: '1',
      // GStreamer's plugin scan is slow on two cores; keep its registry between runs.
      GST_REGISTRY: process.env.GST_REGISTRY || join(this.artifacts, 'gstreamer-registry.bin'),
      WAYLAND_DISPLAY: '',
    };
    // Something that moves on the display, so the capture has frames, and sound for the mix.
    const [w, h] = screen.split('x');
    this.start(
      [
        'ffplay',
        '-loglevel',
        'error',
        '-left',
        '0',
        '-top',
        '0',
        '-x',
        w,
        '-y',
        h,
        '-noborder',
        '-f',
        'lavfi',
        '-i',
        'testsrc2=size=640x400:rate=30',
      ],
      this.env,
      'ffplay.log',
    );
    this.start(
      [
        'ffmpeg',
        '-loglevel',
        'error',
        '-re',
        '-f',
        'lavfi',
        '-i',
        'sine=frequency=440:duration=3600',
        '-f',
        'pulse',
        'tone',
      ],
      this.env,
      'tone.log',
    );
    const port = await freePort();
    this.start(['WebKitWebDriver', '--host=127.0.0.1', `--port=${port}`], this.env, 'driver.log');
    this.driver = new WebDriver(port, this.artifacts);
    await this.driver.ready();
    await this.driver.session(binary);
    return this.driver;
  }

  /** Runs xdotool on the desk's display; what it printed. */
  xdo(...args) {
    const r = spawnSync('xdotool', args, {
      env: { ...process.env, DISPLAY: this.display },
      encoding: 'utf8',
      timeout: 30000,
    });
    if (r.status !== 0) throw new Error(`xdotool ${args.join(' ')}: ${r.stderr}`);
    return r.stdout.trim();
  }

  /** Whether a window of that name is shown. */
  shown(name) {
    const env = { ...process.env, DISPLAY: this.display };
    return spawnSync('xdotool', ['search', '--onlyvisible', '--name', name], { env }).status === 0;
  }

  /** The file chooser of that name, answered by keys as a user types a folder's path and selects it. */
  async chooseByKeys(name, folder) {
    // The newest of its name: one closed just before may still be listed.
    const win = this.xdo('search', '--sync', '--onlyvisible', '--name', name).split('\n').pop();
    this.xdo('windowfocus', '--sync', win);
    await sleep(500);
    // A leading slash opens the chooser's location entry with it.
    this.xdo('type', '--window', win, '/');
    await sleep(500);
    this.xdo('type', '--window', win, '--delay', '20', folder.slice(1));
    await sleep(500);
    this.xdo('key', '--window', win, 'Return');
    await sleep(800);
    // In the folder now: Select takes it.
    if (this.shown(name)) this.xdo('key', '--window', win, 'alt+s');
  }

  /** Presses keys as a player would, through XTest. */
  key(combo) {
    const r = spawnSync('xdotool', ['key', combo], { env: { ...process.env, DISPLAY: this.display } });
    if (r.status !== 0) throw new Error(`xdotool: ${r.stderr}`);
  }

  /**
   * How each process of the desk stands (running, or its exit code or signal), and whether the
   * program the driver started still runs: a program that lost its display ends without a word.
   */
  processStates() {
    const states = this.children.map((c) => {
      const how = c.exitCode !== null ? `exited ${c.exitCode}` : c.signalCode ? `ended by ${c.signalCode}` : 'running';
      return `${c.spawnargs[0]} (${c.pid}) ${how}`;
    });
    const driver = this.children.find((c) => c.spawnargs[0] === 'WebKitWebDriver');
    if (driver) {
      const programs = children(driver.pid, '').filter(alive);
      states.push(`the driver's children running: ${programs.length ? programs.join(' ') : 'none'}`);
    }
    return states;
  }

  /**
   * The desk's processes, then the ends of its logs without the media engine's warnings of every
   * page load; the whole logs are kept beside the screenshots (as `desk-<log>`).
   */
  printLogs(names = ['driver.log', 'pulse.log', 'ffplay.log', 'xvfb.log']) {
    console.log(`  --- processes\n  ${this.processStates().join('\n  ')}`);
    const noise =
      /GL video sink|WebVTT encoder|session D-Bus address|not intended to be run as root|cookie|Unable to contact D-Bus|^\s*$/;
    for (const log of names) {
      const p = join(this.home, log);
      if (!existsSync(p)) continue;
      copyFileSync(p, join(this.artifacts, `desk-${log}`));
      console.log(
        `  --- ${log}\n${readFileSync(p, 'utf8')
          .split('\n')
          .filter((l) => !noise.test(l))
          .slice(-40)
          .join('\n')}`,
      );
    }
  }

  /**
   * A folder this user cannot write, with no folders inside (so that the chooser's completion
   * adds nothing to what is typed): a read-only one of the desk's own, or for root, whom modes
   * do not stop, one of the kernel's. Writable again when the desk closes, so it can be removed.
   */
  unwritableFolder() {
    if (process.getuid() === 0) return '/proc/sys/vm';
    const folder = join(this.home, 'locked');
    mkdirSync(folder);
    chmodSync(folder, 0o555);
    this.locked = folder;
    return folder;
  }

  /**
   * Keeps the program's log (from the driver's) as `<name>-program.log`; true when it logged
   * a fault matching `faults`, which is then said with the logs' ends, as they are when `failed`.
   */
  programFaulted(name, faults, failed) {
    const path = join(this.home, 'driver.log');
    const log = existsSync(path) ? readFileSync(path, 'utf8') : '';
    writeFileSync(join(this.artifacts, `${name}-program.log`), log);
    const fault = log.match(faults);
    if (fault) console.log(`FAIL the program logged "${fault[0]}"`);
    if (fault || failed) this.printLogs(['driver.log']);
    return Boolean(fault);
  }

  async close() {
    if (this.locked) chmodSync(this.locked, 0o755);
    if (this.driver) await this.driver.close();
    for (const c of this.children.reverse()) if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
    await sleep(300);
    // The program, started by the driver, may still be writing its caches for a moment.
    try {
      rmSync(this.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 300 });
    } catch (e) {
      console.log(`     could not remove ${this.home}: ${e.message}`);
    }
  }
}

// How long a script in the page may run, and how long the driver may take to answer at all.
const kScriptMs = 120000;
const kAnswerMs = kScriptMs + 60000;

export class WebDriver {
  constructor(port, artifacts) {
    this.base = `http://127.0.0.1:${port}`;
    this.artifacts = artifacts;
  }
  async request(method, path, body) {
    // A page whose process hangs (seen: its main thread stuck in a media pipeline's state
    // change under load) never answers, not even with the script timeout, which that process
    // keeps: the request then fails after a limit of its own, saying so.
    let r;
    try {
      r = await fetch(this.base + path, {
        method,
        headers: { 'Content-Type': 'application/json' },
        body: body ? JSON.stringify(body) : undefined,
        signal: AbortSignal.timeout(kAnswerMs),
      });
    } catch (e) {
      if (e.name !== 'TimeoutError') throw e;
      throw new Error(
        `${method} ${path}: no answer from the driver in ${kAnswerMs / 1000} s; the page's process may hang`,
        { cause: e },
      );
    }
    const j = await r.json();
    if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(j.value)}`);
    return j.value;
  }
  async ready() {
    return until(
      () =>
        this.request('GET', '/status').then(
          (v) => v.ready,
          () => false,
        ),
      'WebKitWebDriver to be ready',
      60000,
    );
  }
  async session(binaryPath) {
    const v = await this.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: binaryPath, args: ['--automation'] } } },
    });
    this.id = v.sessionId;
    await this.request('POST', `/session/${this.id}/timeouts`, { script: kScriptMs });
  }
  /** Runs `body` as an async function in the page with the helpers below; returns its value or throws its error. */
  async js(body, ...args) {
    const script = `const __done = arguments[arguments.length - 1];
      const $ = (s) => document.querySelector(s);
      const $$ = (s) => [...document.querySelectorAll(s)];
      const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
      const until = async (f, what, ms = 30000) => { const end = Date.now() + ms; while (Date.now() < end) { const v = await f(); if (v) return v; await sleep(100); } throw new Error('timed out: ' + what + '\\n' + document.body.innerText.slice(0, 1500)); };
      const click = async (s) => { const e = await until(() => { const x = $(s); return x && !x.disabled && x; }, s); e.click(); return e; };
      // A double click as a hurried hand makes it: the second click lands where the first did,
      // on whatever button stands there by then (once it is enabled, within the guard's time).
      const dblclick = async (s) => {
        const e = await until(() => { const x = $(s); return x && !x.disabled && x; }, s);
        const r = e.getBoundingClientRect();
        const at = () => { const f = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); return f && f.closest('button'); };
        // A timer that fires late under load would make the second a click of its own: past
        // 650 ms (the guard holds 700) it is left out.
        const first = performance.now();
        e.click();
        while (performance.now() - first < 450) { const b = at(); if (b && !b.disabled && b.dataset.testid !== e.dataset.testid) break; await sleep(20); }
        const b = at();
        if (b && !b.disabled && performance.now() - first < 650) b.click();
      };
      // A hotkey field asks the window to hold the keyboard when it starts listening; until the
      // program has done so, keys go to whichever window has the focus. Calls are served in order,
      // so once this one is answered the field's own request has been.
      const keyboardHeld = async () => { if (!(await window.pelko.invoke('plugin:window|grab_keyboard', { grab: true }))) throw new Error('the window could not hold the keyboard'); };
      const setValue = (e, v) => { const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set; set.call(e, v); e.dispatchEvent(new Event('input', { bubbles: true })); e.dispatchEvent(new Event('change', { bubbles: true })); };
      (async function () { ${body} }).apply(null, Array.prototype.slice.call(arguments, 0, -1))
        .then((v) => __done({ ok: v === undefined ? null : v }), (e) => __done({ err: String(e) + '\\n' + (e && e.stack || '') }));`;
    const v = await this.request('POST', `/session/${this.id}/execute/async`, { script, args });
    if (v && 'err' in v) throw new Error(v.err);
    return v.ok;
  }
  /** Sizes the window; false when the driver cannot. */
  async resize(width, height) {
    return this.request('POST', `/session/${this.id}/window/rect`, { width, height }).then(
      () => true,
      () => false,
    );
  }
  async screenshot(name) {
    const path = join(this.artifacts, `window-${name}.png`);
    // A loaded machine may not have painted the step yet: blank is taken again for a while.
    for (let tries = 0; ; tries++) {
      const b64 = await this.request('GET', `/session/${this.id}/screenshot`);
      const png = Buffer.from(b64, 'base64');
      writeFileSync(path, png);
      const n = distinctColours(png);
      if (n > 20) return path;
      if (tries === 20) throw new Error(`screenshot ${name} looks blank (${n} colours)`);
      await sleep(500);
    }
  }
  async close() {
    if (this.id) await this.request('DELETE', `/session/${this.id}`).catch(() => undefined);
  }
}
