// A player's walk through the real window: the program under Xvfb with a private PulseAudio,
// driven by WebKitWebDriver. Pick the display, start the buffer, save a clip with F9 (XTest),
// find it in the library with its thumbnail, play it, export a trim and find the edit.
// Screenshots of every screen are kept. Run from ui/: PELKO_BINARY=…/pelko-clips node tests/window/walk.mjs
import { existsSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Desk, sleep } from './harness.mjs';

const binary = process.env.PELKO_BINARY;
if (!binary || !existsSync(binary)) {
  console.log(`window walk skipped: no program at PELKO_BINARY (${binary ?? 'unset'})`);
  process.exit(0);
}
const desk = new Desk('walk', process.env.PELKO_UI_ARTIFACTS || join(tmpdir(), 'pelko-ui-window-artifacts'));
const clipsDir = desk.clipsDir;

let failed = false;
let driver;
const shots = [];
try {
  driver = await desk.open(binary);
  const { env } = desk;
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
    await dblclick('[data-testid="start-replay"]');
    await until(() => $('[data-testid="replay-buffered"]'), 'the buffer running', 60000);
    await sleep(1500);
    if (!$('[data-testid="stop-replay"]')) throw new Error('a double click on Start buffer did not leave the buffer running: ' + $('[data-testid="notices"]').textContent);
    await until(() => /^0:0[3-9]|^0:[1-5]/.test($('[data-testid="replay-buffered"]').textContent), 'a few seconds buffered', 60000);`);
  shots.push(await driver.screenshot('capture'));

  // F9 through XTest, as a key press of the player.
  desk.key('F9');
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
    await until(() => v.currentTime > 0.5, 'the clip playing', 90000); // software decoding on a loaded machine
    v.pause();`);
  shots.push(await driver.screenshot('clips'));

  // A trim of the first two seconds, exported.
  await driver.js(`await click('[data-testid="edit-clip"]');
    await until(() => $('[data-testid="screen-editor"]') && $('[aria-label="End of segment 1"]'), 'the editor');
    await until(() => !$('[data-testid="editor-unavailable"]') && !$('[data-testid="export"]').disabled, 'the editor ready');
    setValue($('[aria-label="End of segment 1"]'), '2');
    await until(() => $('[data-testid="output-duration"]').textContent === '0:02.0', 'a 2 s edit');`);
  await driver.js(
    `await until(() => $$('[data-testid="film-frame"]').every((c) => c.dataset.drawn), 'the filmstrip drawn', 60000);`,
  );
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
  if (!readdirSync(clipsDir).some((f) => / edit\.mp4$/.test(f)))
    throw new Error(`no edit file in ${clipsDir}: ${readdirSync(clipsDir)}`);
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
    // Many replies from the task workers and events at once, beside the export thread's progress.
    let heard = 0;
    const off = await window.pelko.listen('walk:burst', () => { heard++; });
    const replies = await Promise.all([...Array(200)].map((_, i) => window.pelko.invoke(i % 2 ? 'list_clips' : 'audio_sources')));
    if (!replies.every(Array.isArray)) throw new Error('a task reply that is no list');
    await Promise.all([...Array(200)].map((_, i) => window.pelko.invoke('plugin:event|emit', { event: 'walk:burst', payload: i })));
    await until(() => heard === 200, 'every event of the burst heard');
    off();
    await sleep(1000); // past the moment a second click is taken for a slip
    await click('[data-testid="cancel-export"]');
    await until(() => $('[data-testid="export-cancelled"]') || $('[data-testid="export-error"]') || $('[data-testid="export-done"]'), 'the export outcome', 90000);
    if ($('[data-testid="export-done"]')) throw new Error('the cancelled export finished: ' + $('[data-testid="export-done"]').textContent);
    if ($('[data-testid="export-error"]')) throw new Error('the cancelled export failed: ' + $('[data-testid="export-error"]').textContent);
    return $('[data-testid="export-cancelled"]').textContent;`);
  if (!/^Export cancelled/.test(cancelled)) throw new Error(`the cancelled export said: ${cancelled}`);
  await sleep(1000);
  const filesAfter = readdirSync(clipsDir).sort();
  if (filesAfter.join('\n') !== filesBefore.join('\n'))
    throw new Error(`a cancelled export left files: ${filesAfter.filter((f) => !filesBefore.includes(f))}`);
  console.log('     a cancelled export left no file');

  // A short recording beside the running buffer, found in the library afterwards.
  await driver.js(`$('[data-testid="nav-capture"]').click();
    await dblclick('[data-testid="start-recording"]');
    await until(() => $('[data-testid="rec-elapsed"]') && /^0:0[2-9]/.test($('[data-testid="rec-elapsed"]').textContent), 'two seconds recorded', 60000);
    if (!$('[data-testid="stop-recording"]')) throw new Error('a double click on Start recording did not leave it recording');`);
  shots.push(await driver.screenshot('capture-recording'));
  const recordedList = await driver.js(`await click('[data-testid="stop-recording"]');
    await until(() => $('[data-testid="start-recording"]'), 'the recording stopped', 60000);
    const err = $('[data-testid="rec-error"]');
    if (err) throw new Error(err.textContent);
    $('[data-testid="nav-clips"]').click();
    await until(() => $$('[data-testid="clip-card"]').length >= 3, 'the recording in the library', 30000);
    return $$('[data-testid="clip-card"]').map((c) => c.dataset.path);`);
  console.log(`     after recording: ${recordedList.length} clips`);

  // Assigning the buffer's own combination (Alt+F8) to another action runs nothing: the field
  // holds the keyboard while it listens, so the global shortcut does not see the keys.
  await driver.js(`$('[data-testid="nav-settings"]').click();
    await until(() => $('[data-testid="screen-settings"]'), 'settings');
    $('[data-testid="hotkey-Save clip"]').focus();
    await click('[data-testid="hotkey-Save clip"]');
    await until(() => $('[data-testid="hotkey-Save clip"]').textContent === 'Press keys…', 'the field listening');
    await keyboardHeld();`);
  desk.key('alt+F8');
  const fieldText =
    await driver.js(`await until(() => $('[data-testid="hotkey-Save clip"]').textContent === 'Alt+F8', 'the field took Alt+F8', 15000);
    await sleep(1000);
    if (!(await window.pelko.invoke('is_replay_running'))) throw new Error('assigning Alt+F8 stopped the buffer');
    [...document.querySelectorAll('button')].find((b) => b.textContent === 'Undo changes').click();
    await sleep(200);
    return $('[data-testid="hotkey-Save clip"]').textContent;`);
  console.log(
    `     Alt+F8 assigned in a field without running its action (undone: the field shows ${fieldText} again)`,
  );

  // Every screen as it looks in the real window, at the smallest size and at a large one.
  for (const [w, h] of [
    [1040, 680],
    [1920, 1080],
  ]) {
    if (!(await driver.resize(w, h))) continue;
    await sleep(500);
    for (const screen of ['capture', 'clips', 'editor', 'audio', 'settings', 'profiles', 'about']) {
      await driver.js(
        `$('[data-testid="nav-${screen}"]').click(); await until(() => $('[data-testid="screen-${screen}"]'), '${screen}'); await sleep(700);`,
      );
      shots.push(await driver.screenshot(`${screen}-${w}x${h}`));
      if (screen === 'settings' || screen === 'editor') {
        await driver.js(`document.querySelector('main').scrollTop = 1e6; await sleep(300);`);
        shots.push(await driver.screenshot(`${screen}-lower-${w}x${h}`));
      }
    }
  }
  await driver.resize(1040, 680);

  // The toggle-buffer hotkey (Alt+F8) stops the buffer through the page.
  await driver.js(
    `$('[data-testid="nav-capture"]').click(); await until(() => $('[data-testid="stop-replay"]'), 'the running buffer');`,
  );
  desk.key('alt+F8');
  await driver.js(`await until(() => $('[data-testid="start-replay"]'), 'the buffer stopped by Alt+F8', 60000);`);

  // A window that closes leaves the list by itself, also when the buffer was capturing it
  // (the list leaves out windows smaller than 320×240).
  const title = 'pelko-walk-closing';
  const closing = desk.start(
    [
      'ffplay',
      '-loglevel',
      'error',
      '-window_title',
      title,
      '-left',
      '100',
      '-top',
      '100',
      '-x',
      '480',
      '-y',
      '300',
      '-f',
      'lavfi',
      '-i',
      'testsrc2=size=480x300:rate=30',
    ],
    env,
    'ffplay-closing.log',
  );
  const card =
    await driver.js(`const c = await until(() => $$('.target').find((t) => t.textContent.includes('${title}')), 'the new window listed', 30000);
    c.click();
    await until(() => c.getAttribute('aria-pressed') === 'true', 'the new window chosen');
    await sleep(800);
    await click('[data-testid="start-replay"]');
    await until(() => $('[data-testid="stop-replay"]'), 'the buffer on the window', 60000);
    return c.dataset.testid;`);
  closing.kill('SIGTERM');
  await driver.js(`await until(() => !$('[data-testid="${card}"]'), 'the closed window gone from the list', 20000);
    await sleep(800);
    if ($('[data-testid="stop-replay"]')) await click('[data-testid="stop-replay"]');
    await until(() => $('[data-testid="start-replay"]'), 'the buffer stopped', 60000);`);
  console.log('     a closed window left the target list');
  const problems = await driver.js(`return window.__problems;`);
  if (problems.length) throw new Error(`the page reported problems:\n${problems.join('\n')}`);
  console.log(`ok   the real window walk\n     screenshots: ${shots.join(' ')}`);
} catch (e) {
  failed = true;
  console.log(
    `FAIL the real window walk\n  ${String(e.stack || e)
      .split('\n')
      .slice(0, 12)
      .join('\n  ')}`,
  );
  if (driver)
    await driver.screenshot('failed').then(
      (p) => console.log(`  screenshot: ${p}`),
      () => undefined,
    );
  // The program logs into the driver's log, among the media engine's warnings of every page load.
  desk.printLogs();
} finally {
  await desk.close();
}
process.exit(failed ? 1 : 0);
