// The page for people who use the keyboard or need contrast: the dashboard and its overlays from the
// keyboard alone, text contrast over every view, and long names and ids kept inside the window.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, Bridge, openPage, makeSteamDir, writeJson, writeText, tempDir, removeTemporaries, screenshot, VIEWPORT, SLOW, closePages } from './lib/harness.mjs';
import { USER, PASSWORD, reachDashboard, waitForDashboard, signInWithPassword, section, expand, card } from './lib/flows.mjs';
import { lowContrast } from './lib/contrast.mjs';
import { FAKE_APP } from './lib/fixtures.mjs';

// Sixty characters without a place to break.
const LONG_ID = 'nightly20231114a1b2c3d4e5f60718293a4b5c6d7e8f9012345678abcd';
const LONG_NAME = 'The Extraordinarily Long and Winding Adventures of a Rather Small Robot';

const v = (id, name, extra = {}) => ({ id, name, description: `${name} description`, changelog: '', manifestId: FAKE_APP.missingManifestId, ...extra });
const CATALOGUE = [
  {
    id: 'trailmakers', name: 'Trailmakers', appId: FAKE_APP.appId, depotId: FAKE_APP.depots[0], folderName: 'Trailmakers', imageUrl: '',
    versions: [v('1_2', 'Planes', { changelog: 'Planes fly\nBoats float' }), v('0_5', 'Installed one', { changelog: 'Old notes' }), v(LONG_ID, 'Nightly')],
  },
  { id: 'robot', name: LONG_NAME, appId: '1001', depotId: '1002', folderName: 'Robot', imageUrl: '', versions: [v('1_0', 'First')] },
  { id: 'zed', name: 'Zed Runner', appId: '1003', depotId: '1004', folderName: 'Zed', imageUrl: '', versions: [v('1_0', 'First')] },
];

let bridge;
let dataDir;

function fakeInstall(id) {
  const dir = path.join(dataDir, 'Downloads', 'Trailmakers', id);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, '.download_complete'), '1');
}

before(async () => {
  dataDir = tempDir('data');
  fakeInstall('0_5');
  fakeInstall(LONG_ID);
  // Two save folders, so the save-location overlay has something to show.
  const xdgData = tempDir('xdg-data');
  for (const n of ['One', 'Two']) fs.mkdirSync(path.join(xdgData, 'KvGame', n), { recursive: true });
  const manifest = `Trailmakers:\n  files:\n${['One', 'Two'].map((n) => `    "<xdgData>/KvGame/${n}":\n      tags: [save]\n`).join('')}  steam:\n    id: ${FAKE_APP.appId}\n`;
  bridge = await Bridge.start({
    dataDir,
    steamDir: makeSteamDir(CATALOGUE.map((g) => ({ appId: g.appId, folderName: g.folderName }))),
    catalogue: writeJson('catalogue', CATALOGUE),
    saveManifest: writeText('manifest', 'manifest.yaml', manifest),
    env: { XDG_DATA_HOME: xdgData },
  });
});
after(async () => {
  await bridge?.stop();
  await removeTemporaries();
});
afterEach(async () => {
  await closePages();
});

async function open(options) {
  const session = await openPage(bridge, options);
  return session.page;
}

const focused = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    return e ? e.id || e.getAttribute('title') || e.textContent.trim() : '';
  });
const focusIn = (page, selector) => page.evaluate((s) => Boolean(document.activeElement?.closest(s)), selector);

// Presses Tab until the focused element matches the selector.
async function tabTo(page, selector, { max = 40, shift = false } = {}) {
  for (let i = 0; i < max; i++) {
    if (await page.evaluate((s) => document.activeElement?.matches(s), selector)) return;
    await page.keyboard.press(shift ? 'Shift+Tab' : 'Tab');
  }
  assert.fail(`${selector} not reached with Tab; the focus is on "${await focused(page)}"`);
}

// Finite animations and transitions have run (overlays fade in, cards lift).
async function settled(page) {
  await page.mouse.move(1, VIEWPORT.height - 1);
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect.getComputedTiming().iterations === Infinity));
}

test('the dashboard and its overlays work from the keyboard alone', async () => {
  const page = await open();
  await page.locator('#login-btn').waitFor();
  // Sign-in: the tabs (the arrow keys choose one), then the fields in order; Enter in the password
  // field signs in.
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), 'tab-password');
  await page.keyboard.press('ArrowRight');
  await page.locator('#qr-panel').waitFor();
  assert.equal(await focused(page), 'tab-qr');
  await page.keyboard.press('ArrowLeft');
  await page.locator('#password-panel').waitFor();
  assert.equal(await focused(page), 'tab-password');
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), 'username');
  await page.keyboard.type(USER);
  await page.keyboard.press('Tab');
  await page.keyboard.type(PASSWORD);
  await page.keyboard.press('Enter');
  await waitForDashboard(page);

  // The top bar in order: search, the settings gear, Logout.
  await page.locator('#game-search').focus();
  const order = [];
  for (let i = 0; i < 3; i++) {
    order.push(await focused(page));
    await page.keyboard.press('Tab');
  }
  assert.deepEqual(order, ['game-search', 'settings-btn', 'Logout']);

  // Settings: Enter opens it with the focus inside; Tab and Shift+Tab stay inside; Esc closes it and
  // gives the focus back to the gear.
  await tabTo(page, '#settings-btn', { shift: true });
  await page.keyboard.press('Enter');
  await page.locator('#settings-modal.open').waitFor();
  await page.waitForFunction(() => document.activeElement?.closest('#settings-modal'));
  for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
    await page.keyboard.press(key);
    assert.ok(await focusIn(page, '#settings-modal .modal-panel'), `after ${key} the focus is on "${await focused(page)}", outside the overlay`);
  }
  // The Linux switch takes Space; each change stores the setting and draws the list again.
  await tabTo(page, '#settings-use-native-linux');
  for (const want of [true, false]) {
    const drawn = await section(page, 'robot').elementHandle();
    await page.keyboard.press('Space');
    await page.waitForFunction((node) => !node.isConnected, drawn, { timeout: SLOW });
    assert.equal((await bridge.call('GetSettings')).useNativeLinux, want);
  }
  await screenshot(page, 'keyboard-settings');
  await page.keyboard.press('Escape');
  await page.locator('#settings-modal').waitFor({ state: 'hidden' });
  assert.equal(await focused(page), 'settings-btn');

  // A letter jumps to its first game and takes the keyboard there; a closed banner's cards are not
  // in the Tab order; a banner opens with Enter.
  await page.waitForFunction(() => document.querySelector('#game-section-trailmakers .game-header')?.getAttribute('aria-expanded') === 'false');
  await tabTo(page, '#alphabet-container button.letter');
  assert.equal(await focused(page), 'T');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement?.matches('#game-section-robot .game-header'));
  await page.keyboard.press('Tab');
  assert.ok(await focusIn(page, '#game-section-trailmakers .game-header'), `the focus is on "${await focused(page)}"`);
  const header = section(page, 'trailmakers').locator('.game-header');
  assert.equal(await header.getAttribute('aria-controls'), 'versions-grid-trailmakers');
  await settled(page);
  await screenshot(page, 'keyboard-focus-banner');
  await page.keyboard.press('Enter');
  await section(page, 'trailmakers').and(page.locator('.expanded')).waitFor();
  assert.equal(await header.getAttribute('aria-expanded'), 'true');

  // Into the cards: the notes button opens its overlay, Esc brings the focus back to it.
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), 'View Update Notes');
  await page.keyboard.press('Enter');
  await page.locator('#changelog-modal.open').waitFor();
  assert.equal(await page.textContent('#changelog-modal-content'), 'Planes fly\nBoats float');
  assert.ok(await focusIn(page, '#changelog-modal'));
  await page.keyboard.press('Escape');
  await page.locator('#changelog-modal').waitFor({ state: 'hidden' });
  assert.equal(await focused(page), 'View Update Notes');

  // The saves overlay and the one above it: Esc closes the top one first, each giving the focus back.
  const installed = card(page, 'trailmakers', '0.5');
  // Tab goes from game to game; the arrow keys go from version to version.
  await page.keyboard.press('ArrowDown');
  await tabTo(page, '#game-section-trailmakers .save-btn');
  assert.ok(await installed.locator('.save-btn').evaluate((b) => b === document.activeElement));
  await page.keyboard.press('Enter');
  await page.locator('#save-modal-version', { hasText: '0_5' }).waitFor();
  assert.equal(await focused(page), 'open-save-btn');
  await page.keyboard.press('Enter');
  await page.locator('#save-location-picker-modal.open').waitFor();
  assert.ok(await focusIn(page, '#save-locations-list'));
  await page.keyboard.press('Escape');
  await page.locator('#save-location-picker-modal').waitFor({ state: 'hidden' });
  assert.equal(await focused(page), 'open-save-btn');
  await page.keyboard.press('Escape');
  await page.locator('#save-modal').waitFor({ state: 'hidden' });
  assert.ok(await installed.locator('.save-btn').evaluate((b) => b === document.activeElement));

  // The armed uninstall button says what the next press does.
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await installed.locator('.uninstall-btn.armed', { hasText: 'Click again' }).waitFor();
  await screenshot(page, 'keyboard-armed-uninstall');

  // Space closes the banner again; its cards leave the Tab order, the next banner follows it.
  await tabTo(page, '#game-section-trailmakers .game-header', { shift: true });
  await page.keyboard.press('Space');
  await page.waitForFunction(() => !document.querySelector('#game-section-trailmakers.expanded'));
  assert.equal(await header.getAttribute('aria-expanded'), 'false');
  await page.waitForFunction(() => getComputedStyle(document.querySelector('#game-section-trailmakers .versions-wrap')).visibility === 'hidden');
  await page.keyboard.press('Tab');
  assert.ok(await focusIn(page, '#game-section-zed .game-header'), `the focus is on "${await focused(page)}"`);
});

test('every view keeps its text at 4.5:1 or more', async () => {
  const views = [];
  const look = async (page, name) => {
    await settled(page);
    views.push([name, await lowContrast(page)]);
  };
  // The same with the pointer resting on each of some buttons.
  const hover = async (page, name, selectors) => {
    for (const selector of selectors) {
      await page.locator(selector).first().hover();
      await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect.getComputedTiming().iterations === Infinity));
      views.push([`${name}, pointer on ${selector}`, await lowContrast(page)]);
    }
  };
  // Signed out, so that the sign-in view shows.
  await bridge.call('Logout');
  const page = await open({ clock: true });
  await page.locator('#login-btn').waitFor();
  await page.fill('#username', USER);
  await page.click('#login-btn');
  await page.locator('#login-status', { hasText: 'Please enter' }).waitFor();
  await look(page, 'sign-in');
  await hover(page, 'sign-in', ['#login-btn']);
  await page.click('#tab-qr');
  await page.locator('#qr-image').waitFor();
  await look(page, 'sign-in with the Steam app');
  await page.click('#tab-password');
  await signInWithPassword(page);
  await look(page, 'dashboard');
  await expand(page, 'trailmakers');
  await look(page, 'cards');
  await hover(page, 'cards', ['.action-btn:not(.installed)', '.action-btn.installed', '.logout-btn', '.letter.active']);
  await card(page, 'trailmakers', '0.5').locator('.uninstall-btn').click();
  await card(page, 'trailmakers', '0.5').locator('.uninstall-btn.armed').waitFor();
  await look(page, 'armed uninstall');
  await card(page, 'trailmakers', '0.5').locator('.more-btn').click();
  await card(page, 'trailmakers', '0.5').locator('.card-menu').scrollIntoViewIfNeeded();
  await look(page, 'card menu');
  await hover(page, 'card menu', ['.menu-item']);
  await page.keyboard.press('Escape');
  await card(page, 'trailmakers', '0.5').locator('.card-menu').waitFor({ state: 'detached' });
  await card(page, 'trailmakers', '1.2').locator('.info-btn').click();
  await page.locator('#changelog-modal.open').waitFor();
  await look(page, 'update notes');
  await page.keyboard.press('Escape');
  await card(page, 'trailmakers', '0.5').locator('.save-btn').click();
  await page.locator('#save-modal-version', { hasText: '0_5' }).waitFor();
  await look(page, 'saves');
  await hover(page, 'saves', ['#open-save-btn', '#delete-save-btn']);
  await page.click('#open-save-btn');
  await page.locator('#save-location-picker-modal.open').waitFor();
  await look(page, 'save location');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await page.click('#settings-btn');
  await page.locator('#app-version-display', { hasText: /v/ }).waitFor();
  await look(page, 'settings');
  await hover(page, 'settings', ['#change-dir-btn', '#sync-btn']);
  await page.keyboard.press('Escape');
  // The expired view waits 3 s of the page clock before it reloads: the clock stands still here.
  await page.clock.pauseAt(Date.now() + 1000);
  // A lost connection keeps the dashboard under a banner; the logon that follows is refused, which
  // leads to the expired view.
  await bridge.refuseNextLogon(5);
  await bridge.dropConnection();
  await page.locator('#offline-banner').waitFor({ timeout: SLOW });
  await look(page, 'connection lost');
  await page.locator('.expired-panel').waitFor({ timeout: SLOW });
  await look(page, 'session expired');

  const problems = views.filter(([, low]) => low.length > 0).map(([name, low]) => `${name}:\n  ${low.join('\n  ')}`);
  assert.deepEqual(problems, []);
});

test('a long game name stays on its banner; a 60-character version id stays inside the window', async () => {
  const page = await open();
  await reachDashboard(page);
  const robot = section(page, 'robot');
  const [name, banner] = await Promise.all([robot.locator('.game-name').boundingBox(), robot.locator('.game-header').boundingBox()]);
  assert.ok(name.height > 60, `the name wraps (${name.height} px high)`);
  assert.ok(name.y >= banner.y && name.y + name.height <= banner.y + banner.height, `name ${JSON.stringify(name)} inside banner ${JSON.stringify(banner)}`);

  await expand(page, 'trailmakers');
  const c = card(page, 'trailmakers', LONG_ID);
  await c.scrollIntoViewIfNeeded();
  await screenshot(page, 'long-version-id');
  const outside = await page.evaluate((width) => {
    const out = [];
    for (const e of document.querySelectorAll('#main-content *')) {
      const r = e.getBoundingClientRect();
      if (r.width > 0 && (r.left < -0.5 || r.right > width + 0.5)) out.push(`${e.className}: ${r.left}..${r.right}`);
    }
    return out;
  }, VIEWPORT.width);
  assert.deepEqual(outside, []);
  const [badge, box] = await Promise.all([c.locator('.version-badge').boundingBox(), c.boundingBox()]);
  assert.ok(badge.x + badge.width <= box.x + box.width, 'the badge stays inside its card');
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), VIEWPORT.width);

  // The same id in the saves overlay's heading.
  await c.locator('.save-btn').click();
  await page.locator('#save-modal-version', { hasText: LONG_ID }).waitFor();
  const [heading, panel] = await Promise.all([page.locator('#save-modal h3').boundingBox(), page.locator('#save-modal .modal-panel').boundingBox()]);
  assert.ok(heading.x >= panel.x && heading.x + heading.width <= panel.x + panel.width, 'the heading stays inside its panel');
});
