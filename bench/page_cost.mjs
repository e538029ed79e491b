// What the page costs over a scripted first hour in the real window: every screen, a clip
// saved and played, an export, a profile switch, then the screens again. For each stop it
// prints the CPU the page's process (WebKitWebProcess) and the program's own process used
// while the screen stood still, and what they hold (PSS). Figures only; nothing passes or fails.
//
// Run from ui/ (it uses the walk's desk and Node modules):
//   PELKO_BINARY=../build/pelko-clips node ../bench/page_cost.mjs
// PELKO_BENCH_DWELL: seconds each screen is watched (10); PELKO_BENCH_SIZE: the window (1920x1080).
import { execSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { children, Desk, sleep } from '../ui/tests/window/harness.mjs';

const binary = process.env.PELKO_BINARY;
if (!binary || !existsSync(binary)) {
  console.log(`page cost bench skipped: no program at PELKO_BINARY (${binary ?? 'unset'})`);
  process.exit(0);
}
const dwell = Number(process.env.PELKO_BENCH_DWELL || 10);
const [width, height] = (process.env.PELKO_BENCH_SIZE || '1920x1080').split('x').map(Number);
const clockTicks = Number(execSync('getconf CLK_TCK').toString().trim()) || 100;

/** The processes below `root`, at any depth, whose name starts with `prefix`. */
function descendants(root, prefix) {
  const below = [];
  for (let level = children(root, ''); level.length; level = level.flatMap((p) => children(p, ''))) below.push(...level);
  return below.filter((p) => {
    try {
      return readFileSync(`/proc/${p}/comm`, 'utf8').startsWith(prefix);
    } catch {
      return false; // gone meanwhile
    }
  });
}

function cpuTicks(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(f[11]) + Number(f[12]); // utime + stime
  } catch {
    return 0;
  }
}

/** A figure of the process's smaps_rollup in MB; 0 when it cannot be read. */
function rollupMb(pid, ...fields) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    return fields.reduce((sum, f) => sum + Number((new RegExp(`^${f}:\\s+(\\d+) kB`, 'm').exec(text) || [0, 0])[1]) / 1024, 0);
  } catch {
    return 0;
  }
}
const pssMb = (pid) => rollupMb(pid, 'Pss');
// What only this process holds: unlike PSS, not lowered by other processes that map the same libraries.
const privateMb = (pid) => rollupMb(pid, 'Private_Clean', 'Private_Dirty');

/** A process's mappings from smaps: name (anonymous memory as "[anon]"), PSS and private dirty MB. */
function mappings(pid) {
  const out = [];
  try {
    for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
      const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
      if (head) out.push({ name: head[1] || '[anon]', pss: 0, dirty: 0 });
      const field = /^(Pss|Private_Dirty):\s+(\d+) kB/.exec(line);
      if (field && out.length) out[out.length - 1][field[1] === 'Pss' ? 'pss' : 'dirty'] += Number(field[2]) / 1024;
    }
  } catch {
    return [];
  }
  return out;
}

/** Where a process's PSS lies, by mapped file. */
function pssByMapping(pid) {
  const sums = new Map();
  for (const m of mappings(pid)) sums.set(m.name, (sums.get(m.name) || 0) + m.pss);
  return sums;
}
const largest = (sums, count) => [...sums].sort((a, b) => b[1] - a[1]).slice(0, count);

// What the page's own memory-pressure handler weighs against its thresholds: private dirty
// memory that no file backs (anonymous mappings, the heap, the stacks).
const footprintMb = (pid) =>
  mappings(pid)
    .filter((m) => m.name === '[anon]' || m.name === '[heap]' || m.name.startsWith('[stack'))
    .reduce((sum, m) => sum + m.dirty, 0);

const desk = new Desk('page-cost', process.env.PELKO_UI_ARTIFACTS || join(tmpdir(), 'pelko-bench-artifacts'));
const rows = [];
let failed = false;
try {
  const driver = await desk.open(binary, { screen: `${Math.max(width, 1920)}x${Math.max(height, 1080)}` });
  await driver.resize(width, height);
  const driverPid = desk.children.find((c) => c.spawnargs[0] === 'WebKitWebDriver').pid;
  const [program] = descendants(driverPid, 'pelko-clips');
  if (!program) throw new Error('the program was not found below the driver');
  await driver.js(`await until(() => window.pelko && document.readyState === 'complete' && $('[data-testid="screen-capture"]'), 'the page');`);
  const page = () => descendants(program, 'WebKitWebProces')[0];

  /** Shows a screen (or runs a step), lets it settle, then watches it for `dwell` seconds. */
  async function stop(label, script) {
    const note = script ? await driver.js(script) : null;
    await sleep(1500);
    const web = page();
    const before = { web: cpuTicks(web), ui: cpuTicks(program), at: Date.now() };
    await sleep(dwell * 1000);
    const secs = (Date.now() - before.at) / 1000;
    rows.push({
      label,
      webCpu: ((cpuTicks(web) - before.web) / clockTicks / secs) * 100,
      uiCpu: ((cpuTicks(program) - before.ui) / clockTicks / secs) * 100,
      webPss: pssMb(web),
      webPrivate: privateMb(web),
      webFootprint: footprintMb(web),
      uiPss: pssMb(program),
    });
    const r = rows[rows.length - 1];
    console.log(`     ${label.padEnd(34)} page ${r.webCpu.toFixed(1).padStart(6)} % CPU ${r.webPss.toFixed(0).padStart(5)} MB (${r.webPrivate.toFixed(0).padStart(4)} MB its own, ${r.webFootprint.toFixed(0).padStart(4)} MB footprint)   program ${r.uiCpu.toFixed(1).padStart(6)} % CPU ${r.uiPss.toFixed(0).padStart(5)} MB${typeof note === 'string' ? `   ${note}` : ''}`);
  }
  // A screen shown, and how long from the click to the frame after the one that first drew it
  // (frames waited for, so good to a frame; a hidden window draws none, hence the 100 ms cap).
  const nav = (screen) => `const navAt = performance.now();
    $('[data-testid="nav-${screen}"]').click();
    const frame = () => new Promise((r) => { requestAnimationFrame(r); setTimeout(r, 100); });
    while (!$('[data-testid="screen-${screen}"]')) { if (performance.now() - navAt > 30000) throw new Error('timed out: ${screen}'); await frame(); }
    await frame();
    await frame();
    const shownIn = performance.now() - navAt;`;
  const show = (screen) => nav(screen) + `return 'shown in ' + shownIn.toFixed(0) + ' ms';`;
  const screens = ['capture', 'clips', 'editor', 'audio', 'settings', 'profiles', 'about'];

  console.log(`page cost over a first hour at ${width}×${height}, ${dwell} s a stop`);
  await stop('capture, fresh, buffer off');
  await stop('capture, buffer running', `await click('[data-testid^="target-display:"]');
    await until(() => $('[data-testid^="target-display:"][aria-pressed="true"]'), 'the display chosen');
    await sleep(800);
    await click('[data-testid="start-replay"]');
    await until(() => $('[data-testid="stop-replay"]'), 'the buffer running', 60000);`);
  for (const s of screens.slice(1)) if (s !== 'editor') await stop(`${s}, fresh`, show(s));
  const fresh = pssByMapping(page());
  // A clip saved with the hotkey, played in the library.
  await driver.js(nav('capture') + `await sleep(4000);`);
  desk.key('F9');
  // How promptly it plays: from the click to the picture moving, and two seeks while it plays
  // (polled every 10 ms, so the figures are good to about that).
  await stop('clips, a clip playing', `await until(() => $('[data-testid="last-saved"]'), 'the saved clip', 90000);
    const soon = async (f, what) => { const end = performance.now() + 60000; while (!f()) { if (performance.now() > end) throw new Error('timed out: ' + what); await sleep(10); } };
    const clicked = performance.now();
    $('[data-testid="last-saved"]').click();
    const v = await until(() => { const x = $('[data-testid="player-video"]'); return x && x.readyState >= 1 && x; }, 'the player', 110000);
    v.muted = true;
    await v.play();
    await soon(() => v.currentTime > 0, 'the clip moving');
    const started = performance.now() - clicked;
    await sleep(1000);
    const seek = async (to) => {
      const from = performance.now();
      const done = new Promise((r) => v.addEventListener('seeked', r, { once: true }));
      v.currentTime = to;
      await done;
      if (v.paused) await v.play(); // a short clip may have ended meanwhile
      await soon(() => v.currentTime > to + 0.05, 'the clip moving after a seek');
      return performance.now() - from;
    };
    const seeks = [await seek(v.duration / 2), await seek(0.5)];
    return 'start ' + (started / 1000).toFixed(2) + ' s, seeks ' + seeks.map((ms) => (ms / 1000).toFixed(2)).join(' / ') + ' s';`);
  await stop('clips, the clip paused', `$('[data-testid="player-video"]').pause();`);
  // The editor: a trim exported.
  await stop('editor, a trim exported', `await click('[data-testid="edit-clip"]');
    await until(() => $('[data-testid="screen-editor"]') && !$('[data-testid="export"]').disabled, 'the editor ready', 60000);
    const end = $('[aria-label="End of segment 1"]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(end, '2');
    end.dispatchEvent(new Event('input', { bubbles: true }));
    end.dispatchEvent(new Event('change', { bubbles: true }));
    await sleep(800);
    await click('[data-testid="export"]');
    await until(() => $('[data-testid="export-done"]') || $('[data-testid="export-error"]'), 'the export outcome', 120000);`);
  // A profile saved and switched to and back.
  await stop('profiles, after a switch', nav('profiles') + `const name = $('[data-testid="profile-name"]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(name, 'Bench');
    name.dispatchEvent(new Event('input', { bubbles: true }));
    await click('[data-testid="save-profile"]');
    await until(() => $$('[data-testid="profile-row"]').some((r) => r.textContent.includes('Bench') && r.textContent.includes('Active')), 'the new profile active');
    const row = $$('[data-testid="profile-row"]').find((r) => !r.textContent.includes('Bench'));
    [...row.querySelectorAll('button')].find((b) => b.textContent === 'Apply').click();
    await until(() => !$$('[data-testid="profile-row"]').some((r) => r.textContent.includes('Bench') && r.textContent.includes('Active')), 'switched back');`);
  // The same screens later in the session: what is still running shows here.
  for (const s of screens) await stop(`${s}, later`, show(s));
  await stop('capture, minimised', nav('capture') + `await window.pelko.invoke('plugin:window|minimize');`);

  console.log('     the page\'s PSS at the end, by mapping:');
  const end = pssByMapping(page());
  for (const [name, mb] of largest(end, 8)) console.log(`       ${mb.toFixed(1).padStart(7)} MB  ${name}`);
  console.log('     what the session added since the screens were fresh, by mapping:');
  const grown = new Map([...end].map(([name, mb]) => [name, mb - (fresh.get(name) || 0)]));
  for (const [name, mb] of largest(grown, 10)) console.log(`       ${mb.toFixed(1).padStart(7)} MB  ${name}`);
  const peak = rows.reduce((m, r) => Math.max(m, r.webPss), 0);
  const idle = rows.find((r) => r.label === 'capture, later');
  console.log(`ok   page cost: the page's process at most ${peak.toFixed(0)} MB PSS; idle on Capture late in the session ${idle.webPss.toFixed(0)} MB and ${idle.webCpu.toFixed(1)} % CPU; the whole program ${(idle.webPss + idle.uiPss).toFixed(0)} MB`);
} catch (e) {
  failed = true;
  console.log(`FAIL page cost bench\n  ${String(e.stack || e).split('\n').slice(0, 8).join('\n  ')}`);
  desk.printLogs(['driver.log']);
} finally {
  await desk.close();
}
process.exit(failed ? 1 : 0);
