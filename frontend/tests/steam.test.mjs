// A game the catalogue does not have, listed from Steam's product information (the fake CM serves
// testing/bridge/product_info/1357900.vdf): its open branches in order with the depots of the OS,
// one branch downloaded and played, and a version added by manifest id that outlives a restart of
// the program, downloads and is removed; bad input is refused, each fault at once under its field.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, Bridge, openPage, tempDir, removeTemporaries, screenshot, SLOW, closePages } from './lib/harness.mjs';
import { reachDashboard, expand, card, section, visibleCardBadges } from './lib/flows.mjs';
import { repoDir } from './lib/npm.mjs';

const PRODUCT_INFO = path.join(repoDir, 'testing', 'bridge', 'product_info');
const GAME = 'steam-1357900';
const FOLDER = 'Cinder Lanes';
const WINDOWS_DEPOT = '1357901';
const WINDOWS_PUBLIC = '4242135790100000003';

let bridge;
let dataDir;

const versionDir = (id) => path.join(dataDir, 'Downloads', FOLDER, id);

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
  const session = await openPage(bridge);
  const { page } = session;
  await reachDashboard(page);
  // Steam's answer comes after the first list; the page draws the list again when it has come.
  await section(page, GAME).locator('.game-header').waitFor();
  await expand(page, GAME);
  await card(page, GAME, 'public-14200417').waitFor({ timeout: SLOW });
  return page;
}

async function listed() {
  const games = await bridge.call('GetCuratedGames');
  return games.find((g) => g.appId === '1357900');
}

async function setLinux(on) {
  const settings = await bridge.call('GetSettings');
  await bridge.call('SaveSettings', { ...settings, useNativeLinux: on });
}

test('the game absent from the catalogue lists its open branches, newest first, with the depots of the OS', async () => {
  const page = await dashboard();
  assert.deepEqual(await visibleCardBadges(page, GAME), ['public-14200417', 'legacy-9100233']);
  assert.equal(await section(page, GAME).locator('.game-name').textContent(), FOLDER);
  assert.equal(await card(page, GAME, 'legacy-9100233').locator('.version-desc').textContent(), 'Before the 2.0 track rework');
  // The "Add version" entry closes the list.
  assert.equal(await section(page, GAME).locator('.versions-grid > :last-child').textContent(), '+ Add version');
  await screenshot(page, 'steam-branches');

  const windows = await listed();
  assert.deepEqual(windows.versions.map((v) => [v.id, v.source, v.depotIds, v.manifestIds]), [
    ['public-14200417', 'steam', [WINDOWS_DEPOT], [WINDOWS_PUBLIC]],
    ['legacy-9100233', 'steam', [WINDOWS_DEPOT], ['4242135790100000001']],
  ]);
  await setLinux(true);
  try {
    const linux = await listed();
    assert.deepEqual(linux.versions.map((v) => [v.id, v.depotIds, v.manifestIds]), [
      ['public-14200417', ['1357902'], ['4242135790200000003']],
      ['legacy-9100233', ['1357902'], ['4242135790200000001']],
    ]);
    assert.equal(linux.linuxExecutable, 'CinderLanes.sh');
  } finally {
    await setLinux(false);
  }
  assert.equal(windows.executable, 'CinderLanes.exe');
});

async function openAdd(page, gameId) {
  await section(page, gameId).locator('.add-version-btn').click();
  await page.locator('#add-version-modal.open').waitFor();
}

async function submit(page, name, fill) {
  await page.fill('#add-version-name', name);
  await fill();
  await page.click('#add-version-save');
  // Refused: the button is back; added: the overlay has closed.
  await page.waitForFunction(() => {
    const modal = document.getElementById('add-version-modal');
    return !modal.classList.contains('open') || document.getElementById('add-version-save').textContent === 'Add Version';
  });
}

test('bad input for an added version is refused with the text under its field', async () => {
  const page = await dashboard();
  await openAdd(page, GAME);
  // Steam's depots are known: one manifest field per depot, named as Steam names it.
  const rows = page.locator('#add-version-rows .depot-row');
  assert.equal(await rows.count(), 1);
  assert.equal(await rows.locator('label').textContent(), `Cinder Lanes Windows (${WINDOWS_DEPOT})`);
  const manifest = rows.locator('.manifest-input');
  const rowError = rows.locator('.field-error');
  const nameError = page.locator('#add-version-name-error');

  await submit(page, 'march', () => manifest.fill('42x'));
  assert.equal(await rowError.textContent(), 'manifest id "42x" must be digits only');
  assert.equal(await nameError.textContent(), '');
  await screenshot(page, 'steam-add-version-refused');

  for (const [name, says] of [
    ['a/b', 'the name cannot contain "/", "\\" or ":"'],
    ['..', 'the name cannot be "." or ".."'],
    ['public-14200417', 'a version named "public-14200417" already exists'],
  ]) {
    await submit(page, name, () => manifest.fill('42'));
    assert.equal(await nameError.textContent(), says, name);
    assert.equal(await rowError.textContent(), '');
  }
  await page.locator('#add-version-modal .close-btn').click();

  // Trailmakers has no product information here: depot and manifest ids in pairs.
  await expand(page, 'trailmakers');
  await openAdd(page, 'trailmakers');
  const pair = page.locator('#add-version-rows .depot-row').first();
  await submit(page, 'pairs', async () => {
    await pair.locator('.depot-input').fill('5854x1');
    await pair.locator('.manifest-input').fill('1');
  });
  assert.equal(await pair.locator('.field-error').first().textContent(), 'depot id "5854x1" must be digits only');
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('depot-input')), true);
  // A bad name, a bad depot id and a depot without its manifest, refused at once: each text under
  // its field, the first of them focused.
  await submit(page, 'a/b', async () => {
    await pair.locator('.depot-input').fill('5854x1');
    await pair.locator('.manifest-input').fill('');
  });
  assert.equal(await nameError.textContent(), 'the name cannot contain "/", "\\" or ":"');
  assert.deepEqual(await pair.locator('.field-error').allTextContents(), [
    'depot id "5854x1" must be digits only',
    '1 depot ids and 0 manifest ids: give one manifest id per depot',
  ]);
  assert.equal(await page.locator('#add-version-error').textContent(), '');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'add-version-name');
  await screenshot(page, 'steam-add-version-all-refused');
  await page.locator('#add-version-modal .close-btn').click();
  const games = await bridge.call('GetCuratedGames');
  assert.ok(games.every((g) => g.versions.every((v) => v.source !== 'custom')), 'nothing was added');
});

test('a version added by manifest id outlives a restart, downloads and is removed with two clicks', async () => {
  let page = await dashboard();
  await openAdd(page, GAME);
  await screenshot(page, 'steam-add-version');
  await submit(page, '  March build ', () => page.locator('#add-version-rows .manifest-input').fill(WINDOWS_PUBLIC));
  await page.locator('#add-version-modal.open').waitFor({ state: 'hidden' });
  const added = card(page, GAME, 'March build');
  await added.waitFor();
  assert.equal(await added.locator('.source-badge').textContent(), 'custom');
  assert.equal(await added.locator('.version-title').textContent(), 'March build');
  assert.equal(await added.locator('.version-desc').textContent(), `Added by manifest id (depot ${WINDOWS_DEPOT}: ${WINDOWS_PUBLIC})`);
  // Added versions come after Steam's until the builds' dates are in; then it sits beside the build
  // it names, above the older beta.
  const dated = ['public-14200417', 'March build', 'legacy-9100233'];
  await page.waitForFunction(
    (want) => JSON.stringify([...document.querySelectorAll('#game-section-steam-1357900 .version-card:not([hidden]) .version-badge')].map((b) => b.textContent)) === JSON.stringify(want),
    dated,
    { timeout: SLOW },
  );
  await screenshot(page, 'steam-custom-version');

  // The program starts again over the same data folder.
  await bridge.stop();
  bridge = await Bridge.start({ dataDir, productInfo: PRODUCT_INFO });
  await page.context().close();
  page = await dashboard();
  const again = card(page, GAME, 'March build');
  await again.waitFor();
  const button = again.locator('.action-btn');
  await button.click();
  await again.locator('.action-btn', { hasText: /^ Play$/ }).waitFor({ timeout: SLOW });
  assert.equal(fs.readFileSync(path.join(versionDir('March build'), 'build.txt'), 'utf8'), `public 14200417 depot ${WINDOWS_DEPOT}\n`);
  assert.ok(fs.existsSync(path.join(versionDir('March build'), 'CinderLanes.exe')));

  const remove = again.locator('.remove-version-btn');
  await remove.click();
  assert.equal(await remove.textContent(), 'Click again');
  await remove.click();
  await again.waitFor({ state: 'detached' });
  assert.deepEqual(await visibleCardBadges(page, GAME), ['public-14200417', 'legacy-9100233']);
  assert.ok(!(await listed()).versions.some((v) => v.id === 'March build'));
});

test('a Steam branch downloads for Linux and plays through the real session', async () => {
  await setLinux(true);
  try {
    const page = await dashboard();
    const branch = card(page, GAME, 'public-14200417');
    const button = branch.locator('.action-btn');
    await button.click();
    await branch.locator('.action-btn', { hasText: /^ Play$/ }).waitFor({ timeout: SLOW });
    const folder = versionDir('public-14200417-linux');
    assert.equal(fs.readFileSync(path.join(folder, 'build.txt'), 'utf8'), 'public 14200417 depot 1357902\n');

    const { steamDir } = await bridge.state();
    const live = path.join(steamDir, 'steamapps', 'common', FOLDER);
    assert.equal(fs.readFileSync(path.join(live, 'build.txt'), 'utf8'), 'modern\n');
    await button.click();
    await branch.locator('.action-btn', { hasText: 'Running...' }).waitFor();
    // The branch's files are in Steam's folder while it runs (the launch entry's CinderLanes.sh).
    // Mid-swap the file is briefly missing: the modern one has moved aside, the branch's not yet in.
    const liveBuild = () => {
      try {
        return fs.readFileSync(path.join(live, 'build.txt'), 'utf8');
      } catch (err) {
        if (err.code === 'ENOENT') return null;
        throw err;
      }
    };
    const end = Date.now() + SLOW;
    for (let seen = liveBuild(); seen === 'modern\n' || seen === null; seen = liveBuild()) {
      assert.ok(Date.now() < end, 'the branch was swapped in');
      await new Promise((r) => setTimeout(r, 100));
    }
    await branch.locator('.action-btn', { hasText: 'Closed' }).waitFor({ timeout: 2 * SLOW });
    assert.equal(fs.readFileSync(path.join(live, 'build.txt'), 'utf8'), 'modern\n');
  } finally {
    await setLinux(false);
  }
});
