// Stored versions checked and mended from their cards, and downloads that run side by side: each
// card shows its own download's progress, a download that takes its bytes from a stored version
// says how much it reused, Verify finds a file damaged on disk, Repair mends it and Play returns.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, Bridge, openPage, makeSteamDir, writeJson, tempDir, removeTemporaries, screenshot, VIEWPORT, SLOW, closePages } from './lib/harness.mjs';
import { reachDashboard, expand, card } from './lib/flows.mjs';
import { FAKE_APP } from './lib/fixtures.mjs';
import { lowContrast } from './lib/contrast.mjs';

const ALL = { manifestId: FAKE_APP.manifests[0], additionalManifestIds: [...FAKE_APP.manifests.slice(1), FAKE_APP.largeManifest] };
// Two games (two folders of one app): one version of three depots (4.9 MB), one of the large depot
// alone (4.2 MB), so each card's totals tell whose progress it shows.
const CATALOGUE = [
  {
    id: 'trailmakers', name: 'Trailmakers', appId: FAKE_APP.appId, depotId: FAKE_APP.depots[0],
    additionalDepotIds: [...FAKE_APP.depots.slice(1), FAKE_APP.largeDepot], folderName: 'Trailmakers', imageUrl: '',
    versions: [
      { id: '2_0', name: 'Three depots', description: 'With a large file', changelog: '', ...ALL },
      { id: '2_1', name: 'The same files', description: 'Shares every file with 2.0', changelog: '', ...ALL },
    ],
  },
  {
    id: 'large', name: 'Large Only', appId: FAKE_APP.appId, depotId: FAKE_APP.largeDepot, folderName: 'LargeOnly', imageUrl: '',
    versions: [{ id: '3_0', name: 'One large file', description: 'One depot', changelog: '', manifestId: FAKE_APP.largeManifest }],
  },
];
// Each chunk answer waits this long: the large file takes seconds, both downloads overlap.
const DELAY_MS = 150;

let bridge;
let dataDir;
const versionDir = (folder, id) => path.join(dataDir, 'Downloads', folder, id);

before(async () => {
  dataDir = tempDir('data');
  const steamDir = makeSteamDir([{ appId: FAKE_APP.appId, folderName: 'Trailmakers' }]);
  bridge = await Bridge.start({ dataDir, steamDir, catalogue: writeJson('catalogue', CATALOGUE), contentDelayMs: DELAY_MS });
});
after(async () => {
  await bridge?.stop();
  await removeTemporaries();
});
afterEach(async () => {
  await closePages();
});

async function dashboard(...games) {
  const session = await openPage(bridge);
  await reachDashboard(session.page);
  for (const g of games) await expand(session.page, g);
  return session.page;
}

// Every progress text a card showed, in order.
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

const bytesShown = (texts) => texts.filter((t) => / of \d+(\.\d)? MB/.test(t));

test('two downloads at once: each card shows the progress of its own download', async () => {
  const page = await dashboard('trailmakers', 'large');
  const a = card(page, 'trailmakers', '2.0');
  const b = card(page, 'large', '3.0');
  const [textsA, textsB] = [await recordTexts(a), await recordTexts(b)];
  await a.locator('.action-btn').click();
  await a.locator('.action-btn', { hasText: /^Cancel$/ }).waitFor();
  await b.locator('.action-btn').click();
  await b.locator('.action-btn', { hasText: /^Cancel$/ }).waitFor();
  // Both move while both run.
  await page.waitForFunction(() => {
    const texts = [...document.querySelectorAll('.version-card')].map((c) => c.querySelector('.progress-text')?.textContent ?? '');
    return texts.filter((t) => / of /.test(t)).length === 2;
  }, null, { timeout: SLOW });
  await screenshot(page, 'two-downloads');
  for (const c of [a, b]) await c.locator('.action-btn', { hasText: /^ Play$/ }).waitFor({ timeout: 3 * SLOW });
  const [shownA, shownB] = [bytesShown(await textsA()), bytesShown(await textsB())];
  assert.ok(shownA.length > 0 && shownB.length > 0, `A: ${shownA.join(' | ')}; B: ${shownB.join(' | ')}`);
  for (const t of shownA) assert.match(t, / of 4\.9 MB/, `A shows ${t}`);
  for (const t of shownB) assert.match(t, / of 4\.2 MB/, `B shows ${t}`);
  assert.ok(fs.existsSync(path.join(versionDir('Trailmakers', '2_0'), '.download_complete')));
  assert.ok(fs.existsSync(path.join(versionDir('LargeOnly', '3_0'), '.download_complete')));
});

test('a download that takes its files from a stored version says what it fetched and what it reused', async () => {
  const page = await dashboard('trailmakers');
  const c = card(page, 'trailmakers', '2.1');
  const texts = await recordTexts(c);
  const before = (await bridge.state()).chunkRequests;
  await c.locator('.action-btn').click();
  await c.locator('.action-btn', { hasText: /^ Play$/ }).waitFor({ timeout: 3 * SLOW });
  assert.equal((await bridge.state()).chunkRequests - before, 0, 'every chunk came from 2.0');
  const shown = await texts();
  assert.ok(shown.some((t) => /^4\.9 MB of 4\.9 MB · fetched 0 B, reused 4\.9 MB/.test(t)), `texts: ${shown.join(' | ')}`);
});

test('Verify from the card menu: clean, then a damaged file named; Repair mends it and Play returns', async () => {
  const exe = path.join(versionDir('Trailmakers', '2_0'), 'Trailmakers.exe');
  const intact = fs.readFileSync(exe);
  let page = await dashboard('trailmakers');
  let c = card(page, 'trailmakers', '2.0');
  const more = c.locator('.more-btn');

  // The menu by keyboard: Enter opens it on "Verify", Esc closes it and gives the focus back.
  await more.focus();
  await page.keyboard.press('Enter');
  const verify = c.locator('.card-menu [role="menuitem"]', { hasText: 'Verify' });
  await verify.waitFor();
  assert.equal(await more.getAttribute('aria-expanded'), 'true');
  assert.equal(await verify.evaluate((e) => e === document.activeElement), true);
  assert.match(await c.locator('.menu-note').textContent(), /^4\.9 MB on disk$/);
  await c.locator('.card-menu').scrollIntoViewIfNeeded();
  await screenshot(page, 'card-menu');
  assert.deepEqual(await lowContrast(page), []);
  await page.keyboard.press('Escape');
  await c.locator('.card-menu').waitFor({ state: 'detached' });
  assert.equal(await more.evaluate((e) => e === document.activeElement), true);
  assert.equal(await more.getAttribute('aria-expanded'), 'false');

  await page.keyboard.press('Enter');
  await verify.waitFor();
  await page.keyboard.press('Enter');
  await c.locator('.card-status', { hasText: /^No damage found$/ }).waitFor({ timeout: SLOW });
  assert.equal(await c.locator('.action-btn').textContent(), ' Play');

  // One byte changed on disk, the size kept: the check names that file alone.
  const damaged = Buffer.from(intact);
  damaged[0] ^= 0xff;
  fs.writeFileSync(exe, damaged);
  await more.click();
  await verify.click();
  const list = c.locator('.damage-list');
  await list.waitFor({ timeout: SLOW });
  assert.deepEqual(await list.locator('li').allTextContents(), ['Trailmakers.exe']);
  assert.match(await list.textContent(), /^1 damaged file:/);
  const repair = c.locator('.action-btn');
  assert.equal(await repair.textContent(), 'Repair');
  await c.scrollIntoViewIfNeeded();
  const box = await list.boundingBox();
  assert.ok(box.x >= 0 && box.x + box.width <= VIEWPORT.width, `the list stays inside the window: ${JSON.stringify(box)}`);
  await screenshot(page, 'verify-found-damage');
  assert.deepEqual(await lowContrast(page), []);

  // The mark is the program's: a new page shows Repair in place of Play too.
  await page.context().close();
  page = await dashboard('trailmakers');
  c = card(page, 'trailmakers', '2.0');
  const main = c.locator('.action-btn');
  assert.equal(await main.textContent(), 'Repair');
  const texts = await recordTexts(c);
  const before = (await bridge.state()).chunkRequests;
  await main.focus();
  await page.keyboard.press('Enter');
  await c.locator('.card-status', { hasText: /^Repaired$/ }).waitFor({ timeout: 3 * SLOW });
  assert.equal(await main.textContent(), ' Play');
  assert.equal(await main.isEnabled(), true);
  const shown = await texts();
  assert.ok(shown.length > 0 && shown.every((t) => /^Checking files|^Fetching the damaged parts/.test(t)), `repair progress: ${shown.join(' | ')}`);
  const fetched = (await bridge.state()).chunkRequests - before;
  assert.ok(fetched >= 1 && fetched <= 2, `chunks fetched by the repair: ${fetched}`);
  assert.deepEqual(fs.readFileSync(exe), intact);
  assert.equal(await bridge.call('IsVersionDownloaded', versionDir('Trailmakers', '2_0')), true);
  await c.scrollIntoViewIfNeeded();
  await screenshot(page, 'repaired');
});
