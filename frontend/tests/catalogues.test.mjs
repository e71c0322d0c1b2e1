// Catalogues of the player's own, added in the settings: one adds its versions to the list under
// its host's name (and one of them downloads), one that is not there says so in words in the
// settings, an address that cannot be a catalogue is refused under the field, and Remove takes a
// catalogue's versions away again.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { test, Bridge, openPage, removeTemporaries, screenshot, SLOW, closePages } from './lib/harness.mjs';
import { reachDashboard, expand, card } from './lib/flows.mjs';

const GAME = 'trailmakers';
// The bridge's content server serves these manifests (its catalogue's version 1.9).
const COMMUNITY = [
  {
    id: 'tm', name: 'Trailmakers', appId: '585420', depotId: '585421', additionalDepotIds: ['585422'], folderName: 'Trailmakers',
    versions: [
      { id: '1.9', name: 'Not the maker\'s 1.9', manifestId: '1' },
      { id: '1.7-community', name: 'Community rebuild', description: 'Kept by the community', manifestId: '4242585421000000001', additionalManifestIds: ['4242585422000000002'] },
    ],
  },
];

let bridge;
let host;

before(async () => {
  bridge = await Bridge.start({});
  host = (await bridge.state()).peers.makerHost;
  await bridge.test('list', { path: '/lists/community.json', body: JSON.stringify(COMMUNITY) });
  await bridge.test('list', { path: '/lists/gone.json', status: 404, body: 'no such list' });
});
after(async () => {
  await bridge?.stop();
  await removeTemporaries();
});
afterEach(async () => {
  await closePages();
});

async function openSettings(page) {
  await page.locator('#settings-btn').click();
  await page.locator('#settings-modal.open').waitFor();
}

async function addCatalogue(page, url) {
  await page.fill('#catalogue-url', url);
  await page.click('#catalogue-add-btn');
}

const entry = (page, name) => page.locator('#settings-catalogues .catalogue-entry', { has: page.locator('.catalogue-name', { hasText: name }) });

test('a catalogue added in the settings adds its versions; one that is not there says so there', async () => {
  const { page } = await openPage(bridge);
  await page.goto(bridge.url);
  await reachDashboard(page);
  await openSettings(page);

  // An address that cannot be a catalogue goes no further than its field.
  await addCatalogue(page, `http://${host}/lists/community.json`);
  await page.locator('#catalogue-url-error', { hasText: 'only https:// addresses are fetched' }).waitFor();
  assert.equal(await page.locator('#settings-catalogues .catalogue-entry').count(), 0);

  const community = `https://${host}/lists/community.json`;
  await addCatalogue(page, community);
  const added = entry(page, host).filter({ has: page.locator('.catalogue-url', { hasText: community }) });
  await added.locator('.catalogue-status', { hasText: '1 version listed; 1 of its entries left out' }).waitFor({ timeout: SLOW });
  assert.equal(await page.inputValue('#catalogue-url'), '');
  assert.equal(await page.textContent('#catalogue-url-error'), '');

  await addCatalogue(page, `https://${host}/lists/gone.json`);
  const gone = page.locator('#settings-catalogues .catalogue-entry').nth(1);
  await gone.locator('.catalogue-status.error', { hasText: 'Nothing is served at this address.' }).waitFor({ timeout: SLOW });
  await gone.locator('.details-btn').click();
  assert.match(await gone.locator('.details-text').textContent(), /404/);
  await screenshot(page, 'settings-catalogues');

  // The list: the maker's two versions, then the community's, with its source; the broken one took nothing.
  await page.click('#settings-modal .close-btn');
  await expand(page, GAME);
  const community17 = card(page, GAME, '1.7-community');
  await community17.waitFor({ timeout: SLOW });
  assert.equal(await community17.locator('.source-badge').textContent(), host);
  assert.equal(await community17.locator('.version-title').textContent(), 'Community rebuild');
  assert.equal(await card(page, GAME, '1.9').locator('.version-title').textContent(), 'Version 1.9 - Two depots');
  // The community's card below the maker's, once the section has opened.
  await page.waitForTimeout(600);
  await community17.evaluate((e) => e.scrollIntoView({ block: 'end' }));
  await page.waitForTimeout(300);
  await screenshot(page, 'catalogue-versions');
  await community17.locator('.action-btn').click();
  await community17.locator('.action-btn', { hasText: /^ Play$/ }).waitFor({ timeout: 3 * SLOW });

  // Removed: its versions go with it.
  await openSettings(page);
  await added.locator('.catalogue-remove').click();
  await added.waitFor({ state: 'detached' });
  await page.click('#settings-modal .close-btn');
  await community17.waitFor({ state: 'detached', timeout: SLOW });
  assert.deepEqual((await bridge.call('GetSettings')).catalogueUrls, [`https://${host}/lists/gone.json`]);
});

test('the game language lists Steam\'s languages, starts at Steam\'s own, and is kept', async () => {
  const { page } = await openPage(bridge);
  await page.goto(bridge.url);
  await reachDashboard(page);
  await openSettings(page);
  const select = page.locator('#settings-game-language');
  assert.equal(await select.inputValue(), '');
  assert.equal(await select.locator('option').first().textContent(), "Steam's language (English)");
  await select.selectOption('german');
  const end = Date.now() + SLOW;
  while ((await bridge.call('GetSettings')).gameLanguage !== 'german') {
    assert.ok(Date.now() < end, 'the language was not saved');
    await new Promise((r) => setTimeout(r, 100));
  }
  await select.selectOption('');
  while ('gameLanguage' in (await bridge.call('GetSettings'))) {
    assert.ok(Date.now() < end, 'the language was not reset');
    await new Promise((r) => setTimeout(r, 100));
  }
});
