// Steam's connection manager going away under the dashboard: a brief drop during a download keeps
// the player where they are and the download runs to its end; a connection manager that stays out
// of reach leaves the dashboard in offline mode, with a banner that counts down to the next try,
// until it answers again.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, Bridge, openPage, makeSteamDir, writeJson, tempDir, removeTemporaries, screenshot, SLOW, closePages } from './lib/harness.mjs';
import { reachDashboard, expand, card } from './lib/flows.mjs';
import { FAKE_APP } from './lib/fixtures.mjs';

const CATALOGUE = [
  {
    id: 'trailmakers', name: 'Trailmakers', appId: FAKE_APP.appId, depotId: FAKE_APP.depots[0],
    additionalDepotIds: [...FAKE_APP.depots.slice(1), FAKE_APP.largeDepot], folderName: 'Trailmakers', imageUrl: '',
    versions: [
      { id: '2_0', name: 'Three depots', description: 'With a large file', changelog: '', manifestId: FAKE_APP.manifests[0], additionalManifestIds: [...FAKE_APP.manifests.slice(1), FAKE_APP.largeManifest] },
    ],
  },
];

let bridge;
let dataDir;
before(async () => {
  dataDir = tempDir('data');
  bridge = await Bridge.start({
    dataDir,
    steamDir: makeSteamDir([{ appId: FAKE_APP.appId, folderName: 'Trailmakers' }]),
    catalogue: writeJson('catalogue', CATALOGUE),
    contentDelayMs: 250,
    reconnectMs: '2500,2500,2500',
  });
});
after(async () => {
  await bridge?.stop();
  await removeTemporaries();
});
afterEach(async () => {
  await closePages();
});

// In the page: whether the session-expired view or a reload ever happened.
async function neverLeaves(page) {
  await page.evaluate(() => {
    window.kvStayed = true;
    new MutationObserver(() => {
      if (document.querySelector('.expired-panel, .login-view')) window.kvStayed = false;
    }).observe(document.getElementById('app'), { childList: true, subtree: true });
  });
  return () => page.evaluate(() => window.kvStayed === true);
}

test('a connection dropped during a download keeps the dashboard and the download, which completes', async () => {
  const { page } = await openPage(bridge);
  await reachDashboard(page);
  await expand(page, 'trailmakers');
  const stayed = await neverLeaves(page);
  const c = card(page, 'trailmakers', '2.0');
  await c.locator('.action-btn').click();
  await page.waitForFunction(() => / of /.test(document.querySelector('.progress-text')?.textContent ?? ''), null, { timeout: SLOW });
  const logonsBefore = (await bridge.state()).logons;
  await bridge.dropConnection();
  // The banner counts down to the next try; the download goes on meanwhile.
  await page.locator('#offline-banner').waitFor({ timeout: SLOW });
  await page.locator('#offline-note', { hasText: /^Offline: trying again in \d+ s\.$/ }).waitFor();
  await screenshot(page, 'connection-dropped');
  assert.equal(await c.locator('.action-btn').textContent(), 'Cancel');
  assert.equal(await c.locator('.download-progress').count(), 1);
  await c.locator('.action-btn', { hasText: /^ Play$/ }).waitFor({ timeout: 3 * SLOW });
  assert.ok(fs.existsSync(path.join(dataDir, 'Downloads', 'Trailmakers', '2_0', '.download_complete')));
  // Signed in again by itself: the banner goes.
  await page.locator('#offline-banner').waitFor({ state: 'detached', timeout: SLOW });
  assert.ok((await bridge.state()).logons > logonsBefore, 'a new logon');
  assert.equal(await stayed(), true, 'the dashboard stayed');
});

test('a connection manager that stays away ends in offline mode, counting down each try, until it answers', async () => {
  const { page } = await openPage(bridge);
  await reachDashboard(page);
  const stayed = await neverLeaves(page);
  await bridge.test('cm/offline', { offline: true });
  await bridge.dropConnection();
  await page.locator('#offline-banner').waitFor({ timeout: SLOW });
  await page.locator('#offline-action-btn', { hasText: 'Retry' }).waitFor();
  // The countdown counts.
  const texts = new Set();
  const end = Date.now() + SLOW;
  while (texts.size < 2 && Date.now() < end) {
    const t = await page.textContent('#offline-note');
    if (/trying again in \d+ s/.test(t)) texts.add(t);
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.ok(texts.size >= 2, `countdown texts: ${[...texts].join(' | ')}`);
  assert.equal(await page.isDisabled('#sync-btn'), true);
  await screenshot(page, 'connection-offline');
  await bridge.test('cm/offline', { offline: false });
  await page.locator('#offline-banner').waitFor({ state: 'detached', timeout: SLOW });
  assert.equal(await stayed(), true, 'never the sign-in or the expired view');
});
