// The page as a player drives it without a mouse: from the keyboard alone through a download, its
// cancel, the download again, a session and its end, with the focus never on the page itself and
// its ring always drawn; and from a controller (the Gamepad API fed by a test shim) to a version,
// its download and cancel, and the settings closed again with B.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, Bridge, openPage, makeSteamDir, writeJson, tempDir, removeTemporaries, screenshot, machineLock, SLOW, closePages } from './lib/harness.mjs';
import { USER, PASSWORD, waitForDashboard, card, section } from './lib/flows.mjs';
import { FAKE_APP } from './lib/fixtures.mjs';

const CATALOGUE = [
  {
    id: 'trailmakers', name: 'Trailmakers', appId: FAKE_APP.appId, depotId: FAKE_APP.depots[0],
    additionalDepotIds: [...FAKE_APP.depots.slice(1), FAKE_APP.largeDepot], folderName: 'Trailmakers', imageUrl: '',
    versions: [
      { id: '2_0', name: 'Three depots', description: 'With a large file', changelog: '', manifestId: FAKE_APP.manifests[0], additionalManifestIds: [...FAKE_APP.manifests.slice(1), FAKE_APP.largeManifest] },
      { id: '2_1', name: 'The same again', description: 'For the controller', changelog: '', manifestId: FAKE_APP.manifests[0], additionalManifestIds: [...FAKE_APP.manifests.slice(1), FAKE_APP.largeManifest] },
    ],
  },
  { id: 'zed', name: 'Zed Runner', appId: '1003', depotId: '1004', folderName: 'Zed', imageUrl: '', versions: [] },
];
// Slow chunks: the large file takes seconds, time to press Cancel on a loaded machine.
const DELAY_MS = 250;

let bridge;
let dataDir;
let pidDir;

before(async () => {
  dataDir = tempDir('data');
  pidDir = tempDir('pids');
  const steamDir = makeSteamDir(CATALOGUE.map((g) => ({ appId: g.appId, folderName: g.folderName, exe: '#!/bin/sh\nexit 0\n' })));
  bridge = await Bridge.start({ dataDir, steamDir, catalogue: writeJson('catalogue', CATALOGUE), contentDelayMs: DELAY_MS });
});
after(async () => {
  for (const f of fs.existsSync(pidDir) ? fs.readdirSync(pidDir) : []) {
    try {
      process.kill(Number(fs.readFileSync(path.join(pidDir, f), 'utf8')));
    } catch {}
  }
  await bridge?.stop();
  await removeTemporaries();
});
afterEach(async () => {
  await closePages();
});

// In the page: notes every frame in which the focus is on <body>, or on an element without a ring.
async function watchFocus(page) {
  await page.evaluate(() => {
    window.kvFocusFaults = [];
    const check = () => {
      const e = document.activeElement;
      if (!e || e === document.body) window.kvFocusFaults.push('body');
      else {
        const style = getComputedStyle(e);
        const ring = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2;
        if (!ring) window.kvFocusFaults.push(`no ring on ${e.className || e.id || e.tagName}: ${e.textContent.trim()}`);
      }
      requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });
  return () => page.evaluate(() => [...new Set(window.kvFocusFaults)]);
}

const focusedIs = (locator) => locator.evaluate((e) => e === document.activeElement);

async function tabTo(page, selector, { max = 40 } = {}) {
  for (let i = 0; i < max; i++) {
    if (await page.evaluate((s) => document.activeElement?.matches(s), selector)) return;
    await page.keyboard.press('Tab');
  }
  assert.fail(`${selector} not reached with Tab`);
}

// The saved login of an earlier test signs in by itself.
async function signInByKeyboard(page) {
  await page.locator('#login-btn, .splash, #main-content').first().waitFor();
  if (!(await page.locator('#login-btn').count())) {
    await waitForDashboard(page);
    return;
  }
  await page.focus('#username');
  await page.keyboard.type(USER);
  await page.keyboard.press('Tab');
  await page.keyboard.type(PASSWORD);
  await page.keyboard.press('Enter');
  await waitForDashboard(page);
}

// A stand-in game for the version just downloaded: runs until the session ends it.
function standIn(id) {
  const dir = path.join(dataDir, 'Downloads', 'Trailmakers', id);
  const pid = path.join(pidDir, `${id}.pid`);
  const exe = path.join(dir, 'Trailmakers.exe');
  // A new file: the downloaded one may be a hard link shared with other versions.
  fs.rmSync(exe, { force: true });
  fs.writeFileSync(exe, `#!/bin/sh\necho $$ > '${pid}'\nexec sleep 120\n`, { mode: 0o755 });
}

// The controller: a standard-mapping pad whose buttons the test presses, read by the page through
// navigator.getGamepads().
const PAD = { A: 0, B: 1, START: 9, UP: 12, DOWN: 13, LEFT: 14, RIGHT: 15 };

async function withPad(page) {
  await page.addInitScript(() => {
    const buttons = Array.from({ length: 17 }, () => 0);
    window.kvPad = { buttons, axes: [0, 0, 0, 0] };
    Object.defineProperty(navigator, 'getGamepads', {
      configurable: true,
      value: () => [{ id: 'test pad', index: 0, connected: true, mapping: 'standard', timestamp: performance.now(), axes: [...window.kvPad.axes], buttons: window.kvPad.buttons.map((v) => ({ pressed: v > 0.5, touched: v > 0, value: v })) }],
    });
  });
}

// One press: held for a few frames, then let go for a few.
async function tap(page, button) {
  const frames = (n) => page.evaluate((k) => new Promise((r) => {
    const step = (i) => (i ? requestAnimationFrame(() => step(i - 1)) : r());
    step(k);
  }), n);
  await page.evaluate((b) => { window.kvPad.buttons[b] = 1; }, button);
  await frames(3);
  await page.evaluate((b) => { window.kvPad.buttons[b] = 0; }, button);
  await frames(3);
}

async function padTo(page, locator, direction, max = 20) {
  for (let i = 0; i < max; i++) {
    if (await focusedIs(locator)) return;
    await tap(page, direction);
  }
  assert.fail(`not reached with the D-pad; the focus is on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120))}`);
}

test('a controller reaches a version, starts and cancels its download, and closes the settings with B', async () => {
  const session = await openPage(null);
  const page = session.page;
  await withPad(page);
  await page.goto(bridge.url);
  await signInByKeyboard(page);
  await page.waitForFunction(() => document.activeElement?.id === 'game-search');

  const header = section(page, 'trailmakers').locator('.game-header');
  await padTo(page, header, PAD.DOWN);
  await tap(page, PAD.A);
  await section(page, 'trailmakers').and(page.locator('.expanded')).waitFor();
  const c = card(page, 'trailmakers', '2.1');
  const main = c.locator('.action-btn');
  await padTo(page, main, PAD.DOWN);
  await page.waitForFunction(() => document.documentElement.hasAttribute('data-pad'));
  // Seen from a couch: a thick ring.
  assert.ok(await main.evaluate((e) => parseFloat(getComputedStyle(e).outlineWidth) >= 4));
  await screenshot(page, 'gamepad-version');

  await tap(page, PAD.A);
  await c.locator('.action-btn', { hasText: /^Cancel$/ }).waitFor();
  await tap(page, PAD.A);
  await c.locator('.card-status', { hasText: /^Cancelled$/ }).waitFor({ timeout: SLOW });
  assert.ok(await focusedIs(main));

  await tap(page, PAD.START);
  await page.locator('#settings-modal.open').waitFor();
  await page.waitForFunction(() => document.activeElement?.closest('#settings-modal'));
  await tap(page, PAD.B);
  await page.locator('#settings-modal').waitFor({ state: 'hidden' });
  assert.ok(await focusedIs(main), 'closing gives the focus back');
  // The next test downloads the same files and must find none of them here.
  fs.rmSync(path.join(dataDir, 'Downloads', 'Trailmakers', '2_1'), { recursive: true, force: true });
});

test('keyboard only: download, cancel, download, play, end session, and the focus never leaves the buttons', async () => {
  const unlock = await machineLock('play');
  try {
    const { page } = await openPage(bridge);
    await signInByKeyboard(page);
    // After sign-in the keyboard starts at the search field.
    await page.waitForFunction(() => document.activeElement?.id === 'game-search');
    const faults = await watchFocus(page);

    await tabTo(page, '#game-section-trailmakers .game-header');
    await page.keyboard.press('Enter');
    await section(page, 'trailmakers').and(page.locator('.expanded')).waitFor();
    const c = card(page, 'trailmakers', '2.0');
    const main = c.locator('.action-btn');
    await page.keyboard.press('Tab');
    assert.ok(await focusedIs(main), 'Tab goes into the open game, to its first version');

    await page.keyboard.press('Enter');
    await c.locator('.action-btn', { hasText: /^Cancel$/ }).waitFor();
    assert.ok(await focusedIs(main), 'the focus stays on the button, now Cancel');
    await c.locator('.progress-bar').waitFor();
    await page.keyboard.press('Enter');
    await c.locator('.card-status', { hasText: /^Cancelled$/ }).waitFor({ timeout: SLOW });
    assert.ok(await focusedIs(main));
    assert.equal(await main.textContent(), ' Download');

    await page.keyboard.press('Enter');
    await c.locator('.action-btn', { hasText: /^ Play$/ }).waitFor({ timeout: 3 * SLOW });
    assert.ok(await focusedIs(main));
    await screenshot(page, 'keyboard-downloaded');

    standIn('2_0');
    await page.keyboard.press('Enter');
    const end = c.locator('.end-session-btn');
    await end.waitFor();
    await page.waitForFunction(() => document.activeElement?.matches('.end-session-btn'));
    await c.locator('.session-note', { hasText: 'The game is running.' }).waitFor({ timeout: SLOW });
    await screenshot(page, 'keyboard-playing');
    await page.keyboard.press('Enter');
    await c.locator('.end-session-btn.armed', { hasText: 'Click again to end' }).waitFor();
    await page.keyboard.press('Enter');
    await c.locator('.action-btn', { hasText: /^ Play$/ }).waitFor({ timeout: 2 * SLOW });
    assert.ok(await focusedIs(main), 'the session over, the focus is back on the card\'s button');
    assert.deepEqual(await faults(), []);
  } finally {
    await unlock();
  }
});

