// Replies that arrive long after their call: the folder chooser held open past WebKit's idle
// time for the window process's script context (10 s), so that the context the call came in
// is let go and the calls made meanwhile come in a new one; the chooser's answer is then built
// in the old context, which goes with it. Round after round, with the buffer stopped (a quiet
// page) and running (polls), and with the chooser cancelled or a folder taken. The program
// must stay alive and log no fatal signal or sanitizer report. Run from ui/:
//   PELKO_BINARY=…/pelko-clips PELKO_ROUNDS=8 node tests/window/late_replies.mjs
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Desk, alive, children, sleep, until } from './harness.mjs';

const binary = process.env.PELKO_BINARY;
if (!binary || !existsSync(binary)) {
  console.log(`late-replies run skipped: no program at PELKO_BINARY (${binary ?? 'unset'})`);
  process.exit(0);
}
const rounds = Number(process.env.PELKO_ROUNDS || 4);
const desk = new Desk('late-replies', process.env.PELKO_UI_ARTIFACTS || join(tmpdir(), 'pelko-ui-window-artifacts'));
// The folder taken: one this user cannot write.
const folder = desk.unwritableFolder();

// Calls answered from the task threads and from the loop, and events; each reply is built
// in the context the call came in.
const burst = (n) => `
  const names = ['audio_sources', 'list_clips', 'list_encoders', 'hotkey_status', 'replay_status',
                 'capture_targets', 'plugin:event|emit', 'get_settings', 'profiles_list'];
  window.__burst = Promise.allSettled([...Array(${n})].map((_, i) =>
    window.pelko.invoke(names[i % names.length], { event: 'x:burst', payload: { i, pad: 'x'.repeat(i * 40) } })));`;

let failed = false;
try {
  const driver = await desk.open(binary);
  const driverPid = desk.children.find((c) => c.spawnargs[0] === 'WebKitWebDriver').pid;
  const program = await until(() => children(driverPid, 'pelko-clips')[0], 'the program', 30000);
  await driver.js(`await until(() => window.pelko && document.readyState === 'complete' && $('[data-testid="screen-capture"]'), 'the page');
    await click('[data-testid^="target-display:"]');
    await until(() => $('[data-testid^="target-display:"][aria-pressed="true"]'), 'the display chosen');`);
  for (let round = 0; round < rounds; round++) {
    const running = round % 2 === 1;
    const take = round % 4 >= 2;
    await driver.js(`$('[data-testid="nav-capture"]').click();
      await until(() => $('[data-testid="start-replay"]') || $('[data-testid="stop-replay"]'), 'capture');
      if (${running} && $('[data-testid="start-replay"]')) {
        await click('[data-testid="start-replay"]');
        await until(() => $('[data-testid="stop-replay"]'), 'the buffer running', 60000);
      }
      if (${!running} && $('[data-testid="stop-replay"]')) {
        await click('[data-testid="stop-replay"]');
        await until(() => $('[data-testid="start-replay"]'), 'the buffer stopped', 60000);
      }
      $('[data-testid="nav-settings"]').click();
      await until(() => $('[data-testid="screen-settings"]') && $('[data-testid="pick-folder"]'), 'settings');`);
    // A quiet spell first, so that the context of the chooser's call is the only one left.
    await sleep(11000);
    // The page's own call, kept so that its late reply can be read.
    await driver.js(
      `window.__pick = window.pelko.invoke('pick_clip_directory').then((s) => ({ s }), (e) => ({ e: String(e) }));`,
    );
    desk.xdo('search', '--sync', '--onlyvisible', '--name', 'Choose where');
    // Past the idle time the call's context is let go; the calls made then come in a new one.
    await sleep(10500 + (round % 3) * 700);
    await driver.js(burst(120));
    await sleep((round * 137) % 400);
    if (take) await desk.chooseByKeys('Choose where', folder);
    // Escape, again until it is gone: a window listed under its name may be gone before the key.
    await until(
      () => {
        if (!take)
          try {
            const win = desk.xdo('search', '--onlyvisible', '--name', 'Choose where').split('\n').pop();
            desk.xdo('windowfocus', '--sync', win);
            desk.xdo('key', '--window', win, 'Escape');
          } catch {
            // closed meanwhile, or a window of it went away first
          }
        return !desk.shown('Choose where');
      },
      'the chooser closed',
      20000,
    );
    const picked = await driver.js(`const r = await window.__pick; await window.__burst; return r;`);
    const expected = take ? folder : null;
    if (picked.e !== undefined || (picked.s ? picked.s.clipDirectory : null) !== expected)
      throw new Error(
        `round ${round + 1}: the chooser's reply was ${JSON.stringify(picked)}, not ${expected ?? 'null'}`,
      );
    // Quiet again: the new context is let go in its turn, then the page calls once more.
    await sleep(11000);
    const answered = await driver.js(`return (await window.pelko.invoke('get_settings')).clipDirectory;`);
    if (!alive(program)) throw new Error(`the program ended in round ${round + 1}`);
    console.log(
      `     round ${round + 1}/${rounds}: buffer ${running ? 'running' : 'stopped'}, chooser ${take ? 'took a folder' : 'cancelled'}; folder ${answered}`,
    );
  }
  console.log(`ok   ${rounds} rounds of a chooser answered after the page's calls moved to a new context`);
} catch (e) {
  failed = true;
  console.log(
    `FAIL late-replies\n  ${String(e.stack || e)
      .split('\n')
      .slice(0, 12)
      .join('\n  ')}`,
  );
} finally {
  const faults = /fatal signal|ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer/;
  failed = desk.programFaulted('late-replies', faults, failed) || failed;
  await desk.close();
}
process.exit(failed ? 1 : 0);
