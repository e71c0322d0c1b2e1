// Versions from a pasted list (the fake CM serves testing/bridge/product_info/1357900.vdf): a guide
// of twelve download_depot lines for three builds is previewed with every problem by its line,
// nothing is stored before "Add", and after it the three builds are cards of their own.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, Bridge, openPage, tempDir, removeTemporaries, screenshot, SLOW, closePages } from './lib/harness.mjs';
import { reachDashboard, expand, card, section } from './lib/flows.mjs';
import { repoDir } from './lib/npm.mjs';

const PRODUCT_INFO = path.join(repoDir, 'testing', 'bridge', 'product_info');
const GAME = 'steam-1357900';
const FOLDER = 'Cinder Lanes';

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

async function dashboard() {
  const { page } = await openPage(bridge);
  await reachDashboard(page);
  await section(page, GAME).locator('.game-header').waitFor();
  await expand(page, GAME);
  await card(page, GAME, 'public-14200417').waitFor({ timeout: SLOW });
  return page;
}

// Three builds of four depots each; depot 1357999 is not one of Cinder Lanes', and one line is of
// another app.
function guide() {
  const lines = [];
  for (const [label, base] of [['1.0', 100], ['1.1', 200], ['1.2', 300]]) {
    lines.push(`# ${label}`);
    for (const [i, depot] of ['1357901', '1357902', '228988', '1357999'].entries()) {
      lines.push(`download_depot 1357900 ${depot} ${base + i}`);
    }
  }
  lines.splice(6, 0, 'download_depot 440 441 7');
  return lines.join('\n');
}

test('a pasted guide is previewed with its problems by line and becomes three versions only after Add', async () => {
  const page = await dashboard();
  await section(page, GAME).locator('.import-list-btn').click();
  await page.locator('#import-list-modal.open').waitFor();
  await page.fill('#import-list-text', guide());
  await page.click('#import-list-preview');
  const problems = page.locator('#import-list-preview-box .import-problem');
  await problems.first().waitFor();
  assert.deepEqual(await page.locator('#import-list-preview-box .import-version-name').allTextContents(), ['1.0', '1.1', '1.2']);
  assert.deepEqual(await problems.allTextContents(), [
    'Line 5: depot 1357999 is not a depot of app 1357900 (kept in "1.0")',
    "Line 7: this line is for app 440, not this game's app 1357900",
    'Line 11: depot 1357999 is not a depot of app 1357900 (kept in "1.1")',
    'Line 16: depot 1357999 is not a depot of app 1357900 (kept in "1.2")',
  ]);
  assert.equal(await page.locator('#import-list-apply').textContent(), 'Add 3 versions');
  await screenshot(page, 'import-preview');
  // The preview stored nothing.
  assert.equal(fs.existsSync(path.join(dataDir, 'custom_versions.json')), false);
  assert.equal(await card(page, GAME, '1.0').count(), 0);

  // An edit asks for a new preview before anything can be added.
  await page.fill('#import-list-text', `${guide()}\n`);
  assert.equal(await page.locator('#import-list-apply').isDisabled(), true);
  await page.click('#import-list-preview');
  await page.locator('#import-list-apply:not([disabled])').waitFor();
  await page.click('#import-list-apply');
  await page.waitForFunction(() => !document.getElementById('import-list-modal').classList.contains('open'));
  for (const id of ['1.0', '1.1', '1.2']) {
    await card(page, GAME, id).waitFor({ timeout: SLOW });
    assert.equal(await card(page, GAME, id).locator('.source-badge').textContent(), 'imported');
  }
  const listed = (await bridge.call('GetCuratedGames')).find((g) => g.folderName === FOLDER);
  const v11 = listed.versions.find((v) => v.id === '1.1');
  assert.deepEqual([v11.source, v11.depotIds, v11.manifestIds], ['imported', ['1357901', '1357902', '228988', '1357999'], ['200', '201', '202', '203']]);
});

// A manifest only the "legacy" beta has: it downloads for a version that names that branch, and for
// one that names public Steam gives no request code, which the card says in words.
test('an imported beta build downloads with its branch; one Steam will not serve says so on its card', async () => {
  const page = await dashboard();
  const legacy = '4242135790100000001';
  const list = JSON.stringify([
    { name: 'old beta', branch: 'legacy', date: '2023-11-15', depots: { 1357901: legacy } },
    { name: 'named public', depots: { 1357901: legacy } },
  ]);
  await section(page, GAME).locator('.import-list-btn').click();
  await page.locator('#import-list-modal.open').waitFor();
  await page.fill('#import-list-text', list);
  await page.click('#import-list-preview');
  await page.locator('#import-list-apply:not([disabled])').waitFor();
  assert.deepEqual(await page.locator('#import-list-preview-box .import-version-name').allTextContents(), ['old beta (branch legacy)', 'named public']);
  await page.click('#import-list-apply');
  await page.waitForFunction(() => !document.getElementById('import-list-modal').classList.contains('open'));

  const beta = card(page, GAME, 'old beta');
  await beta.waitFor({ timeout: SLOW });
  await beta.locator('.action-btn').click();
  await beta.locator('.action-btn', { hasText: /^ Play$/ }).waitFor({ timeout: SLOW });
  assert.equal(fs.readFileSync(path.join(dataDir, 'Downloads', FOLDER, 'old beta', 'build.txt'), 'utf8'), 'legacy 9100233 depot 1357901\n');

  const refused = card(page, GAME, 'named public');
  await refused.locator('.action-btn').click();
  const status = refused.locator('.card-status.error');
  await status.waitFor({ timeout: SLOW });
  assert.equal(await status.textContent(), "failed to get manifest for depot 1357901: Steam no longer serves this build (deleted by the publisher, or not on this account's license)");
  await refused.scrollIntoViewIfNeeded();
  await screenshot(page, 'import-refused-build');
  assert.match(fs.readFileSync(path.join(dataDir, 'debug.log'), 'utf8'), /failed to get manifest for depot 1357901: no request code/);
});
