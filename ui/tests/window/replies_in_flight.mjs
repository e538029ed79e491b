// The page goes away while its calls are still being answered: bursts of task and loop
// replies, events and an export in flight, with the buffer running, then the page loaded
// again (by itself, or its process killed so the program loads it again), round after
// round; at the end the window closes with a burst in flight. The program must stay alive
// through every round, end cleanly, and log no fatal signal or sanitizer report. Run from ui/:
//   PELKO_BINARY=…/pelko-clips PELKO_ROUNDS=30 node tests/window/replies_in_flight.mjs
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Desk, alive, children, sleep, until } from './harness.mjs';

const binary = process.env.PELKO_BINARY;
if (!binary || !existsSync(binary)) {
  console.log(`replies-in-flight run skipped: no program at PELKO_BINARY (${binary ?? 'unset'})`);
  process.exit(0);
}
const rounds = Number(process.env.PELKO_ROUNDS || 6);
const desk = new Desk(
  'replies-in-flight',
  process.env.PELKO_UI_ARTIFACTS || join(tmpdir(), 'pelko-ui-window-artifacts'),
);

// Calls that answer from the task threads, from the loop, through the event path and from
// the session; one in forty saves a clip, and each round starts an export of the newest clip.
const burst = (n) => `
  const names = ['audio_sources', 'list_clips', 'audio_manager', 'list_encoders', 'hotkey_status', 'replay_status',
                 'capture_targets', 'audio_levels', 'plugin:event|emit', 'export_status', 'profiles_list', 'get_settings'];
  const clips = await window.pelko.invoke('list_clips').catch(() => []);
  window.__burst = Promise.allSettled([
    ...[...Array(${n})].map((_, i) =>
      window.pelko.invoke(i % 40 === 39 ? 'save_replay' : names[i % names.length], { event: 'x:burst', payload: { i, pad: 'x'.repeat(i * 50) } })),
    clips.length ? window.pelko.invoke('export_edit', { project: { sourcePath: clips[0].path, segments: [{ startSec: 0, endSec: 1.5, speed: 1 }],
      originalVolume: 1, music: null, fadeInSec: 0, fadeOutSec: 0 } }) : null,
  ]);`;

const pageReady = `await until(() => window.pelko && document.readyState === 'complete' && $('[data-testid="screen-capture"]'), 'the page', 60000);`;

let failed = false;
let lastRefusal = '';

/** A program of the driver's new session with its buffer running and a clip saved; its pid. */
async function startProgram(driver, driverPid, known) {
  const program = await until(
    () => children(driverPid, 'pelko-clips').find((p) => !known.has(p)),
    'the program',
    30000,
  );
  known.add(program);
  await driver.js(`${pageReady}
    await click('[data-testid^="target-display:"]');
    await until(() => $('[data-testid^="target-display:"][aria-pressed="true"]'), 'the display chosen');
    await sleep(800);
    await click('[data-testid="start-replay"]');
    await until(() => $('[data-testid="stop-replay"]'), 'the buffer running', 60000);
    await sleep(3000);
    await window.pelko.invoke('save_replay');`);
  return program;
}

try {
  const driver = await desk.open(binary);
  const driverPid = desk.children.find((c) => c.spawnargs[0] === 'WebKitWebDriver').pid;
  const known = new Set();
  let program = await startProgram(driver, driverPid, known);
  // The page loads again by itself while its calls are answered.
  for (let round = 0; round < rounds; round++) {
    const delay = (round * 37) % 120;
    // The old page is marked, so that only the new one counts as loaded again (under load the
    // reload may start late).
    await driver.js(`${burst(120)} window.__old = true; setTimeout(() => location.reload(), ${delay});`);
    await sleep(500);
    // The driver may refuse scripts while the page is being loaded again.
    await until(
      () =>
        driver.js(`if (window.__old) throw new Error('the old page'); ${pageReady}`).then(
          () => true,
          (e) => {
            lastRefusal = String(e).slice(0, 300);
            return false;
          },
        ),
      'the page loaded again',
      90000,
    ).catch((e) => {
      throw new Error(`${e.message}; the driver said: ${lastRefusal}`);
    });
    if (!alive(program)) throw new Error(`the program ended in reload round ${round + 1}`);
    console.log(`     reload ${round + 1}/${rounds}: ${delay} ms into the burst`);
  }
  // The page's process dies while its calls are answered and the program loads the page again.
  // The driver's session ends with that process, so each round is a program of its own, ended
  // by a signal afterwards as a log-out would.
  const killRounds = Math.max(1, Math.ceil(rounds / 3));
  for (let round = 0; round < killRounds; round++) {
    if (round > 0) {
      await driver.session(binary);
      program = await startProgram(driver, driverPid, known);
    }
    const delay = (round * 53) % 150;
    const web = children(program, 'WebKitWebProces');
    await driver.js(burst(120));
    await sleep(delay);
    for (const pid of web) process.kill(pid, 'SIGKILL');
    await until(
      () => children(program, 'WebKitWebProces').some((p) => !web.includes(p)) || !alive(program),
      'a new page process',
      60000,
    );
    await sleep(8000);
    if (!alive(program)) throw new Error(`the program ended in kill round ${round + 1}`);
    process.kill(program, 'SIGTERM');
    await until(() => !alive(program), 'the program to end on SIGTERM', 60000);
    await driver.close();
    console.log(`     page process killed ${round + 1}/${killRounds}: ${delay} ms into the burst`);
  }
  // The window closes with a burst in flight.
  await driver.session(binary);
  program = await startProgram(driver, driverPid, known);
  await driver
    .js(`${burst(120)} setTimeout(() => window.pelko.invoke('plugin:window|close'), 30);`)
    .catch(() => undefined);
  await until(() => !alive(program), 'the program to end after its window closed', 60000);
  console.log(
    `ok   ${rounds} reloads and ${killRounds} page process deaths with replies in flight, then the window closed`,
  );
} catch (e) {
  failed = true;
  console.log(
    `FAIL replies-in-flight\n  ${String(e.stack || e)
      .split('\n')
      .slice(0, 12)
      .join('\n  ')}`,
  );
} finally {
  const faults = /fatal signal|ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer|CRITICAL/;
  failed = desk.programFaulted('replies-in-flight', faults, failed) || failed;
  await desk.close();
}
process.exit(failed ? 1 : 0);
