// Settings applied again and again with a clip folder that cannot be written (picked in the
// folder chooser by keys), HEVC and new hotkeys (pressed through XTest into the fields), each
// time followed by a click on Capture while the buffer runs, beside bursts of task replies and
// events. The program must stay alive through every round. Run from ui/:
//   PELKO_BINARY=…/pelko-clips PELKO_ROUNDS=40 node tests/window/apply_capture.mjs
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Desk, until } from './harness.mjs';

const binary = process.env.PELKO_BINARY;
if (!binary || !existsSync(binary)) {
  console.log(`apply-and-capture run skipped: no program at PELKO_BINARY (${binary ?? 'unset'})`);
  process.exit(0);
}
const rounds = Number(process.env.PELKO_ROUNDS || 3);
const fatalCriticals = /fatal-criticals/.test(process.env.G_DEBUG || '');
const desk = new Desk('apply-capture', process.env.PELKO_UI_ARTIFACTS || join(tmpdir(), 'pelko-ui-window-artifacts'));
// A folder this user cannot write.
const locked = desk.unwritableFolder();

/** The folder chooser, answered by keys as a user types a path. */
async function chooseFolder(driver, folder) {
  await driver.js(`$('[data-testid="pick-folder"]').click();`);
  await desk.chooseByKeys('Choose where', folder);
  await driver.js(
    `await until(() => $('[data-testid="clip-folder"]').textContent === ${JSON.stringify(folder)} || $('[data-testid="folder-pick-error"]'), 'the folder picked', 20000);`,
  );
}

let failed = false;
try {
  const driver = await desk.open(binary);
  const driverPid = desk.children.find((c) => c.spawnargs[0] === 'WebKitWebDriver').pid;
  await driver.js(`await until(() => window.pelko && document.readyState === 'complete' && $('[data-testid="screen-capture"]'), 'the page');
    await click('[data-testid^="target-display:"]');
    await until(() => $('[data-testid^="target-display:"][aria-pressed="true"]'), 'the display chosen');
    await sleep(800);
    await click('[data-testid="start-replay"]');
    await until(() => $('[data-testid="stop-replay"]'), 'the buffer running', 60000);`);
  const keys = ['ctrl+alt+F5', 'ctrl+alt+F6', 'ctrl+alt+F7', 'ctrl+alt+F8', 'ctrl+shift+F5', 'ctrl+shift+F6'];
  for (let round = 0; round < rounds; round++) {
    await driver.js(`$('[data-testid="nav-settings"]').click();
      await until(() => $('[data-testid="screen-settings"]') && $('[data-testid="codec"]'), 'settings');`);
    // Picked once; every later Apply sends it again with the rest of the draft. GTK's own chooser
    // logs a critical of its own here, so under fatal criticals the folder is set by the command
    // Apply sends, and the page is loaded again to take it.
    if (round === 0 && fatalCriticals)
      await driver
        .js(
          `const s = await window.pelko.invoke('get_settings');
        await window.pelko.invoke('set_settings', { settings: { ...s, clipDirectory: ${JSON.stringify(locked)} } });
        location.reload();`,
        )
        .catch(() => undefined);
    // The driver refuses a script that the reload interrupts: the page is awaited again then.
    if (round === 0 && fatalCriticals)
      await until(
        () =>
          driver
            .js(
              `await until(() => window.pelko && document.readyState === 'complete' && $('[data-testid="screen-capture"]'), 'the page again');`,
            )
            .then(
              () => true,
              () => false,
            ),
        'the page loaded again',
        60000,
      );
    if (round === 0 && fatalCriticals)
      await driver.js(`$('[data-testid="nav-settings"]').click();
        await until(() => $('[data-testid="clip-folder"]') && $('[data-testid="clip-folder"]').textContent === ${JSON.stringify(locked)}, 'the folder set');`);
    else if (round === 0) await chooseFolder(driver, locked);
    await driver.js(`const codec = $('[data-testid="codec"]');
      codec.value = codec.value === 'hevc' ? 'h264' : 'hevc';
      codec.dispatchEvent(new Event('change', { bubbles: true }));
      if (${round % 3 === 0}) { codec.value = 'hevc'; codec.dispatchEvent(new Event('change', { bubbles: true })); }
      // Something to apply even when the hotkeys come round to the saved ones.
      setValue($('[data-testid="fps"] input') || $('[data-testid="fps"]'), '${50 + (round % 10)}');`);
    for (const [i, label] of ['Save clip', 'Start or stop recording'].entries()) {
      await driver.js(
        `$('[data-testid="hotkey-${label}"]').click(); await until(() => $('[data-testid="hotkey-${label}"]').textContent === 'Press keys…', 'listening'); await keyboardHeld();`,
      );
      desk.key(keys[(round * 2 + i) % keys.length]);
      await driver.js(
        `await until(() => !/Press keys|Checking/.test($('[data-testid="hotkey-${label}"]').textContent), 'the combination taken', 60000);`,
      );
    }
    // Apply, then Capture at once, with replies and events in flight.
    const outcome =
      await driver.js(`const burst = Promise.all([...Array(60)].map((_, i) => window.pelko.invoke(i % 3 === 0 ? 'list_encoders' : i % 3 === 1 ? 'hotkey_status' : 'plugin:event|emit', { event: 'x:burst', payload: i })));
      await until(() => !$('[data-testid="apply-settings"]').disabled, 'something to apply');
      $('[data-testid="apply-settings"]').click();
      await sleep(${(round % 4) * 40});
      $('[data-testid="nav-capture"]').click();
      await until(() => $('[data-testid="screen-capture"]') && $('[data-testid^="target-display:"]'), 'capture with its targets', 20000);
      await burst;
      await sleep(300);
      return $('[data-testid="notices"]') ? $('[data-testid="notices"]').textContent.slice(0, 160) : '';`);
    console.log(`     round ${round + 1}/${rounds}: ${outcome}`);
  }
  if (!desk.children.find((c) => c.spawnargs[0] === 'WebKitWebDriver' && c.exitCode === null))
    throw new Error(`the driver ${driverPid} ended`);
  console.log(`ok   ${rounds} rounds of Apply (a folder that cannot be written, HEVC, new hotkeys) then Capture`);
} catch (e) {
  failed = true;
  console.log(
    `FAIL apply-and-capture\n  ${String(e.stack || e)
      .split('\n')
      .slice(0, 12)
      .join('\n  ')}`,
  );
  desk.printLogs(['driver.log']);
} finally {
  await desk.close();
}
process.exit(failed ? 1 : 0);
