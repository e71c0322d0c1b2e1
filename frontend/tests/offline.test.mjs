// Without Steam: a saved login that cannot connect starts in offline mode, with Retry; a password
// sign-in that cannot connect offers Continue offline; offline, downloaded versions play and
// downloads say they need a connection; the saved login's own retry brings the page back online
// without a reload.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, Bridge, openPage, makeSteamDir, writeJson, tempDir, removeTemporaries, screenshot, SLOW, machineLock } from './lib/harness.mjs';
import { USER, PASSWORD, expand, card } from './lib/flows.mjs';
import { lowContrast } from './lib/contrast.mjs';
import { FAKE_APP } from './lib/fixtures.mjs';

// A session refuses to start while any process named like the game runs: other test files that
// play a game of the same name wait for this one.
let unlockPlay;
before(async () => {
  unlockPlay = await machineLock('play');
});
after(async () => {
  await unlockPlay?.();
});

const v = (id, name) => ({ id, name, description: name, changelog: '', manifestId: FAKE_APP.missingManifestId });
const CATALOGUE = [
  {
    id: 'trailmakers', name: 'Trailmakers', appId: FAKE_APP.appId, depotId: FAKE_APP.depots[0], folderName: 'Trailmakers', imageUrl: '',
    versions: [v('0_5', 'Downloaded one'), v('0_1', 'Not downloaded')],
  },
];
// A native stand-in that stays in its folder long enough to be seen by the session's watch.
const GAME = '#!/bin/sh\nsleep 12\n';

after(removeTemporaries);

async function until(check, what, timeout = SLOW) {
  const end = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > end) assert.fail(`${what} not reached`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('offline start with a saved login: the offline dashboard with Retry; offline Play of a native version; back online by itself', async () => {
  const dataDir = tempDir('data');
  const steamDir = makeSteamDir([{ appId: FAKE_APP.appId, folderName: 'Trailmakers', exe: GAME }]);
  const versionDir = path.join(dataDir, 'Downloads', 'Trailmakers', '0_5');
  fs.mkdirSync(versionDir, { recursive: true });
  fs.writeFileSync(path.join(versionDir, 'Trailmakers.exe'), GAME, { mode: 0o755 });
  fs.writeFileSync(path.join(versionDir, 'version.txt'), '0.5');
  fs.writeFileSync(path.join(versionDir, '.download_complete'), '1');
  const options = { dataDir, steamDir, catalogue: writeJson('catalogue', CATALOGUE), reconnectMs: '500,1000' };

  // A first run online: the login is saved and the catalogue's disk copy written.
  const online = await Bridge.start(options);
  try {
    await online.scriptSignIn({ confirmation: 'none' });
    await online.call('ConnectToSteam', USER, PASSWORD, '', '');
    await until(async () => (await online.call('GetSavedUsername')) === USER, 'the saved login');
    assert.equal((await online.call('GetCuratedGames')).length, 1);
  } finally {
    await online.stop();
  }

  // The next start has no connection: neither Steam nor the maker's server answers.
  const bridge = await Bridge.start(options);
  const session = await openPage(null);
  try {
    await bridge.test('cm/offline', { offline: true });
    await bridge.setCatalogueStatus(503);
    const p = session.page;
    // The saved login cannot connect behind the splash: the dashboard comes in offline mode (never
    // the sign-in view), counting down to the saved login's next try.
    await p.addInitScript(() => {
      window.kvViews = [];
      new MutationObserver(() => {
        for (const v of ['splash', 'login-view', 'expired-panel', 'dashboard']) if (document.querySelector(`.${v}`) && window.kvViews.at(-1) !== v) window.kvViews.push(v);
      }).observe(document, { childList: true, subtree: true });
    });
    await p.goto(bridge.url);
    await p.locator('#offline-banner').waitFor({ timeout: SLOW });
    await p.locator('#offline-note', { hasText: /^Offline: trying again in \d+ s\.$/ }).waitFor({ timeout: SLOW });
    assert.deepEqual(await p.evaluate(() => window.kvViews), ['splash', 'dashboard']);
    assert.equal(await p.textContent('#offline-action-btn'), 'Retry');
    await screenshot(p, 'offline-start');
    assert.deepEqual(await lowContrast(p), []);

    // Retry signs in again with the saved login (the back-off goes on by itself besides).
    const savedLogins = () => (fs.readFileSync(path.join(dataDir, 'debug.log'), 'utf8').match(/Auto-login triggered with saved token for: gabe/g) ?? []).length;
    const before = savedLogins();
    await p.click('#offline-action-btn');
    await until(() => savedLogins() > before, 'a sign-in with the saved login');
    await p.locator('#offline-action-btn:not([disabled])').waitFor({ timeout: SLOW });

    await p.evaluate(() => {
      window.notReloaded = true;
    });
    await expand(p, 'trailmakers');
    const downloaded = card(p, 'trailmakers', '0.5').locator('.action-btn');
    const missing = card(p, 'trailmakers', '0.1').locator('.action-btn');
    assert.equal(await downloaded.textContent(), ' Play');
    assert.equal(await missing.textContent(), 'Download Needs a Connection');
    assert.equal(await missing.isDisabled(), true);
    assert.equal(await p.textContent('#offline-action-btn'), 'Retry');
    await screenshot(p, 'offline-dashboard');
    assert.deepEqual(await lowContrast(p), []);
    await p.click('#settings-btn');
    await p.locator('#settings-modal.open').waitFor();
    assert.equal(await p.textContent('#sync-btn'), 'New Games Need a Connection');
    assert.equal(await p.isDisabled('#sync-btn'), true);
    await p.keyboard.press('Escape');

    // Play without Steam: the native build runs from the Steam folder and everything comes back.
    const live = path.join(steamDir, 'steamapps', 'common', 'Trailmakers');
    await downloaded.click();
    await card(p, 'trailmakers', '0.5').locator('.action-btn', { hasText: 'Running...' }).waitFor();
    await until(() => fs.existsSync(path.join(live, 'version.txt')), 'the version in the Steam folder');
    assert.equal(fs.existsSync(path.join(live, 'modern.txt')), false);
    await card(p, 'trailmakers', '0.5').locator('.action-btn', { hasText: 'Closed' }).waitFor({ timeout: 2 * SLOW });
    assert.ok(fs.existsSync(path.join(live, 'modern.txt')), 'the modern install is back');
    assert.equal(fs.existsSync(path.join(live, 'version.txt')), false);
    assert.equal(fs.existsSync(path.join(dataDir, 'active_session.json')), false);

    // Steam answers again: the saved login's next retry signs in and the page leaves offline mode.
    await bridge.test('cm/offline', { offline: false });
    await p.locator('#offline-banner').waitFor({ state: 'detached', timeout: SLOW });
    await card(p, 'trailmakers', '0.1').locator('.action-btn', { hasText: /^ Download$/ }).waitFor();
    assert.equal(await missing.isEnabled(), true);
    assert.equal(await p.textContent('#sync-btn'), 'Check for New Games');
    assert.equal(await p.evaluate(() => window.notReloaded), true);
  } finally {
    await session.close();
    await bridge.stop();
  }
});

test('a password sign-in that cannot reach Steam offers Continue offline, whose dashboard signs in from its banner', async () => {
  const bridge = await Bridge.start({ dataDir: tempDir('data'), steamDir: makeSteamDir([{ appId: FAKE_APP.appId, folderName: 'Trailmakers' }]), catalogue: writeJson('catalogue', CATALOGUE) });
  const session = await openPage(bridge);
  try {
    await bridge.test('cm/offline', { offline: true });
    const p = session.page;
    await p.locator('#login-btn').waitFor();
    await p.fill('#username', USER);
    await p.fill('#password', PASSWORD);
    await p.click('#login-btn');
    await p.locator('#offline-btn').waitFor({ timeout: SLOW });
    assert.match(await p.textContent('#login-status'), /^Can't reach Steam\. Check your internet connection\./);
    // No saved login to try again with.
    assert.equal(await p.locator('#retry-btn').isVisible(), false);
    // The text wraps inside the window.
    const status = await p.locator('#login-status').evaluate((e) => ({ right: e.getBoundingClientRect().right, scroll: e.scrollWidth, client: e.clientWidth }));
    assert.ok(status.right <= 360 && status.scroll <= status.client, JSON.stringify(status));
    await screenshot(p, 'signin-offline');
    assert.deepEqual(await lowContrast(p), []);
    await p.click('#offline-btn');
    await p.locator('#offline-banner').waitFor({ timeout: SLOW });
    assert.equal(await p.textContent('#offline-action-btn'), 'Sign In');
  } finally {
    await session.close();
    await bridge.stop();
  }
});
