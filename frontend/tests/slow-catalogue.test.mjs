// The maker's server answering slowly: the dashboard shows what the program has at hand, and the
// served list replaces it when it comes, without a reload and with the open game left open.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { test, Bridge, openPage, makeSteamDir, writeJson, tempDir, removeTemporaries, screenshot, SLOW, closePages } from './lib/harness.mjs';
import { reachDashboard, expand, card, section } from './lib/flows.mjs';
import { FAKE_APP } from './lib/fixtures.mjs';

const CATALOGUE = [
  {
    id: 'trailmakers', name: 'Trailmakers', appId: FAKE_APP.appId, depotId: FAKE_APP.depots[0], folderName: 'Trailmakers', imageUrl: '',
    versions: [{ id: '7_7', name: 'Served late', description: 'Only the server knows it', changelog: '', manifestId: FAKE_APP.manifests[0] }],
  },
];

let bridge;
before(async () => {
  bridge = await Bridge.start({
    dataDir: tempDir('data'),
    steamDir: makeSteamDir([{ appId: FAKE_APP.appId, folderName: 'Trailmakers' }]),
    catalogue: writeJson('catalogue', CATALOGUE),
  });
  // Nothing has asked for the catalogue yet: the first load meets the slow answer.
  await bridge.test('catalogue', { delayMs: 3000 });
});
after(async () => {
  await bridge?.stop();
  await removeTemporaries();
});
afterEach(async () => {
  await closePages();
});

test('a catalogue that answers after 3 s fills in its versions', async () => {
  const { page } = await openPage(bridge);
  await page.evaluate(() => {
    window.notReloaded = true;
  });
  await reachDashboard(page);
  await expand(page, 'trailmakers');
  await card(page, 'trailmakers', '7.7').waitFor({ timeout: SLOW });
  assert.equal(await page.evaluate(() => window.notReloaded), true);
  assert.equal(await section(page, 'trailmakers').getAttribute('class'), 'game-section expanded');
  await screenshot(page, 'catalogue-late');
});
