// Before anything is downloaded, an opened game's cards show each build's date and its sizes (on
// disk, to fetch) from Steam's manifests, and the list is ordered newest build first: an imported
// version of the current build moves up beside it, above the older beta; a version Steam does not
// serve keeps its place without a date. After a download, the builds that share its files have less
// to fetch, shown on the cards already drawn.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { test, Bridge, openPage, tempDir, removeTemporaries, screenshot, SLOW, closePages } from './lib/harness.mjs';
import { reachDashboard, expand, card, section } from './lib/flows.mjs';
import { repoDir } from './lib/npm.mjs';

const PRODUCT_INFO = path.join(repoDir, 'testing', 'bridge', 'product_info');
const GAME = 'steam-1357900';
const FOLDER = 'Cinder Lanes';
const PUBLIC = '4242135790100000003';

let bridge;
let dataDir;

before(async () => {
  dataDir = tempDir('data');
  bridge = await Bridge.start({ dataDir, productInfo: PRODUCT_INFO });
});
after(async () => {
  await bridge?.stop();
  await removeTemporaries();
});
afterEach(async () => {
  await closePages();
});

const order = (page) => section(page, GAME).locator('.version-card').evaluateAll((cards) => cards.map((c) => c.dataset.version));
const facts = (page, badge) => card(page, GAME, badge).locator('.version-facts');

test("an opened game's cards show each build's date and sizes before download, newest first", async () => {
  const { page } = await openPage(bridge);
  // Wide enough for the whole list in one picture.
  await page.setViewportSize({ width: 1280, height: 800 });
  await reachDashboard(page);
  await section(page, GAME).locator('.game-header').waitFor();
  await bridge.call('ImportVersions', FOLDER, `[{"name":"relisted","depots":{"1357901":"${PUBLIC}"}},{"name":"gone","depots":{"1357901":"77"}}]`, true);
  await expand(page, GAME);
  await card(page, GAME, 'public-14200417').waitFor({ timeout: SLOW });

  // The stand-in program (98,306 bytes) and a build note, none of it on disk yet.
  await facts(page, 'legacy-9100233').waitFor({ timeout: SLOW });
  await page.waitForFunction(() => document.querySelectorAll('#game-section-steam-1357900 .version-facts').length === 3, null, { timeout: SLOW });
  assert.equal(await facts(page, 'public-14200417').textContent(), 'Built 2025-10-09 · 98 KB on disk · 98 KB to fetch');
  assert.equal(await facts(page, 'relisted').textContent(), 'Built 2025-10-09 · 98 KB on disk · 98 KB to fetch');
  assert.equal(await facts(page, 'legacy-9100233').textContent(), 'Built 2023-11-15 · 98 KB on disk · 98 KB to fetch');
  // Steam gives no request code for it: no date, and the rest of the list is whole.
  assert.equal(await facts(page, 'gone').count(), 0);
  assert.deepEqual(await order(page), ['public-14200417', 'relisted', 'legacy-9100233', 'gone']);
  await screenshot(page, 'build-dates');

  // The current build stored: the beta shares its program, the re-listed copy is all on disk.
  const stored = card(page, GAME, 'public-14200417');
  await stored.locator('.action-btn').click();
  try {
    await stored.locator('.action-btn', { hasText: /^ Play$/ }).waitFor({ timeout: SLOW });
  } catch (e) {
    await screenshot(page, 'build-dates-failed');
    throw e;
  }
  // Measured again once the download is done; the cards stay the ones drawn.
  const relisted = await card(page, GAME, 'relisted').elementHandle();
  await page.waitForFunction(
    () => /to fetch/.test(document.querySelector('#game-section-steam-1357900 .version-card[data-version="relisted"] .version-facts')?.textContent ?? '') &&
      / \d+ B to fetch$/.test(document.querySelector('#game-section-steam-1357900 .version-card[data-version="legacy-9100233"] .version-facts')?.textContent ?? ''),
    null,
    { timeout: SLOW },
  );
  assert.ok(await relisted.evaluate((node) => node.isConnected));
  const after = async () => {
    // What the stored version takes now (its kept manifest too); nothing to fetch.
    assert.match(await facts(page, 'public-14200417').textContent(), /^Built 2025-10-09 · \d+ KB on disk$/);
    assert.equal(await facts(page, 'relisted').textContent(), 'Built 2025-10-09 · 98 KB on disk · 0 B to fetch');
    assert.match(await facts(page, 'legacy-9100233').textContent(), /^Built 2023-11-15 · 98 KB on disk · \d+ B to fetch$/);
  };
  await after();
  await screenshot(page, 'build-dates-after-download');

  // Drawn anew, from what the program keeps.
  await page.reload();
  await reachDashboard(page);
  await expand(page, GAME);
  await card(page, GAME, 'gone').waitFor({ timeout: SLOW });
  assert.deepEqual(await order(page), ['public-14200417', 'relisted', 'legacy-9100233', 'gone']);
  await after();
});
