// Two games whose versions share a name ("2_0") download at the same time: each card shows the
// progress of its own download (the events name the game's folder as well as the version), never
// the other's.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, Bridge, openPage, makeSteamDir, writeJson, tempDir, removeTemporaries, screenshot, SLOW, closePages } from './lib/harness.mjs';
import { reachDashboard, expand, card } from './lib/flows.mjs';
import { FAKE_APP } from './lib/fixtures.mjs';

const game = (id, name, folderName, version) => ({
  id, name, appId: FAKE_APP.appId, depotId: FAKE_APP.depots[0], additionalDepotIds: version.additionalDepotIds ?? [],
  folderName, imageUrl: '', versions: [{ id: '2_0', description: name, changelog: '', ...version }],
});
// The same version name in both; the first has the large depot too, so the totals differ.
const CATALOGUE = [
  game('trailmakers', 'Trailmakers', 'Trailmakers', {
    name: 'Three depots', manifestId: FAKE_APP.manifests[0],
    additionalDepotIds: [...FAKE_APP.depots.slice(1), FAKE_APP.largeDepot], additionalManifestIds: [...FAKE_APP.manifests.slice(1), FAKE_APP.largeManifest],
  }),
  game('classic', 'Trailmakers Classic', 'TrailmakersClassic', { name: 'One depot', manifestId: FAKE_APP.manifests[0] }),
];
// Slow enough that both downloads run side by side for a few seconds.
const DELAY_MS = 250;

let bridge;
let dataDir;

before(async () => {
  dataDir = tempDir('data');
  fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify({ parallelDownloads: 2 }));
  const steamDir = makeSteamDir([{ appId: FAKE_APP.appId, folderName: 'Trailmakers' }]);
  bridge = await Bridge.start({ dataDir, steamDir, catalogue: writeJson('catalogue', CATALOGUE), contentDelayMs: DELAY_MS });
});
after(async () => {
  await bridge?.stop();
  await removeTemporaries();
});
afterEach(closePages);

// Every text a card's progress line shows, kept on the card.
async function recordTexts(c) {
  await c.evaluate((node) => {
    node.kvTexts = [];
    new MutationObserver(() => {
      const text = node.querySelector('.progress-text')?.textContent;
      if (text && node.kvTexts.at(-1) !== text) node.kvTexts.push(text);
    }).observe(node, { childList: true, characterData: true, subtree: true });
  });
  return () => c.evaluate((node) => node.kvTexts);
}

// "66 KB of 461 KB · ..." gives "461 KB".
const totalOf = (text) => /of (\d+(?:\.\d)? (?:B|KB|MB))/.exec(text)?.[1];

test('two games sharing a version name download at once, and each card shows its own progress', async () => {
  const { page: p } = await openPage(bridge);
  await reachDashboard(p);
  await expand(p, 'trailmakers');
  await expand(p, 'classic');
  const big = card(p, 'trailmakers', '2.0');
  const small = card(p, 'classic', '2.0');
  const bigTexts = await recordTexts(big);
  const smallTexts = await recordTexts(small);

  await big.locator('.action-btn').click();
  await small.locator('.action-btn').click();
  await big.locator('.progress-bar').waitFor({ timeout: SLOW });
  await small.locator('.progress-bar').waitFor({ timeout: SLOW });
  await screenshot(p, 'shared-version-downloading');
  await big.locator('.action-btn', { hasText: /^ Play$/ }).waitFor({ timeout: 3 * SLOW });
  await small.locator('.action-btn', { hasText: /^ Play$/ }).waitFor({ timeout: 3 * SLOW });

  const totals = async (texts) => [...new Set((await texts()).map(totalOf).filter(Boolean))];
  const bigTotals = await totals(bigTexts);
  const smallTotals = await totals(smallTexts);
  assert.equal(bigTotals.length, 1, `the large download's card showed ${JSON.stringify(await bigTexts())}`);
  assert.equal(smallTotals.length, 1, `the small download's card showed ${JSON.stringify(await smallTexts())}`);
  assert.notEqual(bigTotals[0], smallTotals[0]);
  for (const folder of ['Trailmakers', 'TrailmakersClassic']) {
    assert.ok(fs.existsSync(path.join(dataDir, 'Downloads', folder, '2_0', '.download_complete')), folder);
  }
});
