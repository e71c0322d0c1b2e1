// A download whose chunks stop coming: within seconds of the silence the card says so and the
// download goes on (the program keeps trying); Cancel still ends it at once.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { test, Bridge, openPage, makeSteamDir, writeJson, tempDir, removeTemporaries, screenshot, patient, SLOW, closePages } from './lib/harness.mjs';
import { reachDashboard, expand, card } from './lib/flows.mjs';
import { FAKE_APP } from './lib/fixtures.mjs';

const CATALOGUE = [
  {
    id: 'trailmakers', name: 'Trailmakers', appId: FAKE_APP.appId, depotId: FAKE_APP.depots[0], folderName: 'Trailmakers', imageUrl: '',
    versions: [{ id: '1_2', name: 'One depot', description: 'Slow server', changelog: '', manifestId: FAKE_APP.manifests[0] }],
  },
];

let bridge;
before(async () => {
  bridge = await Bridge.start({
    dataDir: tempDir('data'),
    steamDir: makeSteamDir([{ appId: FAKE_APP.appId, folderName: 'Trailmakers' }]),
    catalogue: writeJson('catalogue', CATALOGUE),
    // Every chunk answer waits longer than the page's patience with silence.
    contentDelayMs: 40_000,
  });
});
after(async () => {
  await bridge?.stop();
  await removeTemporaries();
});
afterEach(async () => {
  await closePages();
});

test('a stalled chunk shows "No data from Steam for 15 s; retrying" within 20 s, and Cancel ends it', async () => {
  const { page } = await openPage(bridge);
  await reachDashboard(page);
  await expand(page, 'trailmakers');
  const c = card(page, 'trailmakers', '1.2');
  await c.locator('.action-btn').click();
  // Once in a fresh-clone run beside a build the download did not start within the wait.
  await c.locator('.action-btn', { hasText: /^Cancel$/ }).waitFor()
    .catch(async (err) => { throw await bridge.explain(err, { card: c, calls: ['GetQueue'] }); });
  const started = Date.now();
  await c.locator('.progress-text', { hasText: /^No data from Steam for 15 s; retrying$/ }).waitFor({ timeout: patient(20_000) });
  const waited = Date.now() - started;
  assert.ok(waited >= 14_000, `shown after ${waited} ms`);
  await screenshot(page, 'download-stalled');
  // Still running: the button still cancels it.
  assert.equal(await c.locator('.action-btn').textContent(), 'Cancel');
  await c.locator('.action-btn').click();
  await c.locator('.card-status', { hasText: /^Cancelled$/ }).waitFor({ timeout: SLOW });
});
