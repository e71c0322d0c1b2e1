// The game list: sort and letters, badge and title, notes button, Linux filter, texts shown as
// text, cover addresses, search and the letter scrubber.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, Bridge, openPage, makeSteamDir, writeJson, removeTemporaries, screenshot, SLOW, closePages } from './lib/harness.mjs';
import { reachDashboard, section, expand, card, visibleCardBadges } from './lib/flows.mjs';

const v = (id, name, extra = {}) => ({ id, name, description: `${name} description`, changelog: '', manifestId: '100', ...extra });

const CATALOGUE = [
  {
    id: 'trailmakers', name: 'Trailmakers', appId: '585420', depotId: '585421', folderName: 'Trailmakers',
    imageUrl: 'http://127.0.0.1:9/covers/tm.jpg',
    versions: [
      v('1.0.0', '1.0 Release', { changelog: ' \n\t ' }),
      v('2_4', '2.4', { changelog: 'Planes fly\nBoats float' }),
      v('0_9', 'v0.9 - Beta Days', { linuxManifestId: '901' }),
      v('0_8', '0.8: Winter'),
    ],
  },
  { id: 'seven', name: '7 Days <b>to</b> Die', appId: '251570', depotId: '251571', folderName: 'SevenDays', imageUrl: 'javascript:alert(1)', versions: [v('a19', 'Alpha 19')] },
  { id: 'apex', name: 'apex Racer', appId: '1001', depotId: '1002', folderName: 'Apex', imageUrl: 'http://127.0.0.1:9/covers/a"b).jpg', versions: [v('1', '1')] },
  { id: 'zed', name: 'Zed Runner', appId: '1003', depotId: '1004', folderName: 'Zed', imageUrl: '', versions: [v('1', 'First')] },
  { id: 'bolt', name: 'Bolt', appId: '1005', depotId: '1006', folderName: 'Bolt', imageUrl: '', versions: [v('1', 'First')] },
  { id: 'absent', name: 'Absent Game', appId: '9999', depotId: '9998', folderName: 'Absent', imageUrl: '', versions: [] },
];

let bridge;

before(async () => {
  const installed = CATALOGUE.filter((g) => g.id !== 'absent');
  bridge = await Bridge.start({ steamDir: makeSteamDir(installed), catalogue: writeJson('catalogue', CATALOGUE) });
});
after(async () => {
  await bridge?.stop();
  await removeTemporaries();
});
afterEach(async () => {
  await closePages();
});

async function dashboard() {
  const session = await openPage(bridge);
  await reachDashboard(session.page);
  return session.page;
}

test('games sort letters first, a digit name falls under "#", and only installed games show', async () => {
  const page = await dashboard();
  const names = await page.locator('.game-section .game-name').allTextContents();
  assert.deepEqual(names, ['apex Racer', 'Bolt', 'Trailmakers', 'Zed Runner', '7 Days <b>to</b> Die']);
  // Markup in a name is shown literally, never parsed.
  assert.equal(await page.locator('.game-name b').count(), 0);
  const anchors = await page.locator('.letter-anchor').evaluateAll((els) => els.map((e) => [e.id, e.nextElementSibling.id]));
  assert.deepEqual(anchors, [
    ['letter-target-A', 'game-section-apex'],
    ['letter-target-B', 'game-section-bolt'],
    ['letter-target-T', 'game-section-trailmakers'],
    ['letter-target-Z', 'game-section-zed'],
    ['letter-target-#', 'game-section-seven'],
  ]);
  const active = await page.locator('#alphabet-container .letter.active').allTextContents();
  assert.deepEqual(active, ['A', 'B', 'T', 'Z', '#']);
  const all = await page.locator('#alphabet-container .letter').allTextContents();
  assert.equal(all.join(''), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ#');
  assert.equal(await page.locator('.top-row #settings-btn').getAttribute('title'), 'Settings');
  // Sections start collapsed.
  assert.equal(await page.locator('.game-section.expanded').count(), 0);
  await screenshot(page, 'dashboard');
});

test('badges, titles and the notes button follow the version records', async () => {
  const page = await dashboard();
  await expand(page, 'trailmakers');
  const rows = await section(page, 'trailmakers').locator('.version-card').evaluateAll((cards) =>
    cards.map((c) => [c.querySelector('.version-badge').textContent, c.querySelector('.version-title').textContent, Boolean(c.querySelector('.info-btn'))]),
  );
  assert.deepEqual(rows, [
    ['1.0.0', '1.0 Release', false], // name does not begin with "1.0.0"; blank notes: no button
    ['2.4', 'Release', true],
    ['0.9', 'Beta Days', false],
    ['0.8', 'Winter', false],
  ]);
  const desc = card(page, 'trailmakers', '2.4').locator('.version-desc');
  assert.equal(await desc.textContent(), '2.4 description');
  assert.equal(await desc.getAttribute('title'), '2.4 description');
  assert.equal(await card(page, 'trailmakers', '2.4').locator('.info-btn').getAttribute('title'), 'View Update Notes');
  assert.equal(await card(page, 'trailmakers', '2.4').locator('.action-btn').textContent(), ' Download');

  await card(page, 'trailmakers', '2.4').locator('.info-btn').click();
  const modal = page.locator('#changelog-modal');
  await modal.and(page.locator('.open')).waitFor();
  assert.equal(await page.locator('#changelog-modal-version').textContent(), 'Release');
  assert.equal(await page.locator('#changelog-modal-content').textContent(), 'Planes fly\nBoats float');
  await screenshot(page, 'overlay-update-notes');
  // A click outside the panel closes it.
  await page.mouse.click(5, 5);
  await modal.waitFor({ state: 'hidden' });
});

test('the list the page keeps has every field of the program\'s records, though the answer leaves the usual ones out', async () => {
  // A stored version and one with Linux ids, beside versions with blank notes and no install.
  const { installDir } = await bridge.call('GetSettings');
  const stored = path.join(installDir, 'Trailmakers', '2_4');
  fs.mkdirSync(stored, { recursive: true });
  fs.writeFileSync(path.join(stored, 'game.bin'), 'x'.repeat(5000));
  fs.writeFileSync(path.join(stored, '.download_complete'), '1');
  await bridge.call('IsVersionDownloaded', stored); // the list reads it again
  try {
    const page = await dashboard();
    const full = await bridge.testGet('full?method=GetCuratedGames');
    const sent = await bridge.call('GetCuratedGames');
    // The answer is the compact one: the usual values are not on the wire.
    const trail = (list) => list.find((g) => g.id === 'trailmakers');
    assert.ok(!('isDownloaded' in trail(sent).versions[3]) && !('source' in trail(sent).versions[3]), JSON.stringify(trail(sent).versions[3]));
    assert.equal(trail(full).versions.find((x) => x.id === '2_4').isDownloaded, true);
    const kept = await page.evaluate(async () => {
      const { loadCatalogue } = await import('./state.js');
      return loadCatalogue();
    });
    assert.deepEqual(kept, full);
  } finally {
    await bridge.call('UninstallVersion', 'Trailmakers', '2_4');
  }
});

test('covers take only http(s) addresses, escaped for url()', async () => {
  const page = await dashboard();
  const cover = (id) => section(page, id).locator('.game-header').evaluate((h) => h.style.backgroundImage);
  assert.equal(await cover('trailmakers'), 'url("http://127.0.0.1:9/covers/tm.jpg")');
  assert.equal(await cover('seven'), '');
  assert.equal(await cover('zed'), '');
  // The quote cannot end the url() early: the style holds exactly the one address.
  assert.equal(await cover('apex'), 'url("http://127.0.0.1:9/covers/a%22b).jpg")');
});

test('the Linux switch keeps only versions with Linux manifests', async () => {
  const page = await dashboard();
  try {
    await page.locator('#settings-btn').click();
    await page.locator('#settings-modal.open').waitFor();
    await page.locator('#settings-group-linux').waitFor();
    // The switch stores the setting and then draws the list anew: a section opened before that
    // would be replaced by a closed one.
    const before = await section(page, 'trailmakers').elementHandle();
    await page.locator('.switch .slider').click();
    await page.waitForFunction((node) => !node.isConnected, before, { timeout: SLOW });
    await page.locator('#settings-modal .close-btn').click();
    await expand(page, 'trailmakers');
    assert.deepEqual(await visibleCardBadges(page, 'trailmakers'), ['0.9']);
    await expand(page, 'zed');
    assert.equal(await section(page, 'zed').locator('.no-versions').textContent(), 'No Native Linux versions available for this game.');
    assert.equal((await bridge.call('GetSettings')).useNativeLinux, true);
  } finally {
    // The later tests expect every version.
    await bridge.call('SaveSettings', { ...(await bridge.call('GetSettings')), useNativeLinux: false });
  }
});

test('search filters the list by name, over every game also while one is open, whose matching versions show; collapsing clears it', async () => {
  const page = await dashboard();
  const names = () => page.locator('.game-section .game-name').allTextContents();
  const listed = (n) => page.waitForFunction((count) => document.querySelectorAll('.game-section').length === count, n);
  await page.fill('#game-search', 'RA');
  await listed(2);
  assert.deepEqual(await names(), ['apex Racer', 'Trailmakers']);
  await page.fill('#game-search', 'no such game');
  await page.locator('.empty-list', { hasText: 'No games found.' }).waitFor();
  await page.fill('#game-search', '');
  await listed(5);

  // With a game open the other games are still searched; the open game stays while one of its
  // versions holds the text, and shows only those.
  await expand(page, 'trailmakers');
  const cases = [
    ['winter', ['Trailmakers'], ['0.8']],
    ['BETA', ['Trailmakers'], ['0.9']],
    ['bolt', ['Bolt'], null],
    ['ra', ['apex Racer', 'Trailmakers'], ['1.0.0', '2.4', '0.9', '0.8']], // the game's name holds it: all its versions
    ['', ['apex Racer', 'Bolt', 'Trailmakers', 'Zed Runner', '7 Days <b>to</b> Die'], ['1.0.0', '2.4', '0.9', '0.8']],
  ];
  for (const [text, games, badges] of cases) {
    await page.fill('#game-search', text);
    await listed(games.length);
    assert.deepEqual(await names(), games, `games for "${text}"`);
    if (badges) {
      assert.equal(await section(page, 'trailmakers').evaluate((s) => s.classList.contains('expanded')), true, `still open for "${text}"`);
      assert.deepEqual(await visibleCardBadges(page, 'trailmakers'), badges, `versions for "${text}"`);
    }
  }

  await page.fill('#game-search', 'BETA');
  await listed(1);
  await section(page, 'trailmakers').locator('.game-header').click();
  assert.equal(await page.inputValue('#game-search'), '');
  await page.waitForFunction(() => !document.querySelector('.game-section.expanded'));
  await listed(5);
  await expand(page, 'trailmakers');
  assert.equal((await visibleCardBadges(page, 'trailmakers')).length, 4);
});

test('an active letter scrolls its first game to the top; dim letters do nothing', async () => {
  const page = await dashboard();
  const list = page.locator('#main-content');
  await page.locator('#alphabet-container .letter', { hasText: 'C' }).click();
  assert.equal(await list.evaluate((l) => l.scrollTop), 0);
  await page.locator('#alphabet-container .letter.active', { hasText: '#' }).click();
  await page.waitForFunction(() => {
    const l = document.getElementById('main-content');
    return l.scrollTop > 0 && l.scrollTop + l.clientHeight >= l.scrollHeight - 2;
  });
  await page.locator('#alphabet-container .letter.active', { hasText: 'B' }).click();
  await page.waitForFunction(() => {
    const l = document.getElementById('main-content');
    const s = document.getElementById('game-section-bolt');
    return Math.abs(s.getBoundingClientRect().top - l.getBoundingClientRect().top) < 2;
  });
});
