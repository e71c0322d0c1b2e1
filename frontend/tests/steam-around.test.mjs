// What Steam does around a session, on the page: a game that keeps saves in the Steam Cloud is
// warned about before its session (Cancel plays nothing, "don't ask again" is kept), launch options
// that wrap the game are shown, the game's list notes its use of the cloud, and the save history lists
// what sessions kept and restores a snapshot.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, Bridge, openPage, makeSteamDir, writeJson, tempDir, removeTemporaries, screenshot, SLOW, closePages, machineLock } from './lib/harness.mjs';
import { reachDashboard, expand, card, section } from './lib/flows.mjs';
import { FAKE_APP } from './lib/fixtures.mjs';

// A session refuses to start while any process named like the game runs: other test files that
// play a game of the same name wait for this one.
let unlockPlay;
before(async () => {
  unlockPlay = await machineLock('play');
});
after(async () => {
  await unlockPlay?.();
});

const v = (id, name) => ({ id, name, description: name, changelog: '', manifestId: FAKE_APP.missingManifestId });
const CATALOGUE = [
  {
    id: 'trailmakers', name: 'Trailmakers', appId: FAKE_APP.appId, depotId: FAKE_APP.depots[0], folderName: 'Trailmakers', imageUrl: '',
    versions: [v('0_3', 'Saves')],
  },
];

let bridge;
let dataDir;
let steamDir;
let homeDir;
const saves = () => path.join(homeDir, 'test-saves', 'Trailmakers');
const cloudCache = () => path.join(steamDir, 'userdata', '4242', FAKE_APP.appId, 'remotecache.vdf');

before(async () => {
  dataDir = tempDir('data');
  steamDir = makeSteamDir([{ appId: FAKE_APP.appId, folderName: 'Trailmakers', exe: '#!/bin/sh\nexit 0\n' }]);
  // A version that writes a save and ends at once.
  const dir = path.join(dataDir, 'Downloads', 'Trailmakers', '0_3');
  fs.mkdirSync(dir, { recursive: true });
  // It runs until the test lets it end ("quit" in the game's folder), so the session's watch sees it.
  fs.writeFileSync(path.join(dir, 'Trailmakers.exe'),
    '#!/bin/sh\nmkdir -p "$HOME/test-saves/Trailmakers"\nprintf "saved by 0_3\\n" > "$HOME/test-saves/Trailmakers/slot1.sav"\n' +
    'while [ ! -e quit ]; do sleep 0.2; done\n', { mode: 0o755 });
  fs.writeFileSync(path.join(dir, '.download_complete'), '1');
  homeDir = tempDir('home');
  fs.mkdirSync(saves(), { recursive: true });
  fs.writeFileSync(path.join(saves(), 'slot1.sav'), 'modern save\n');
  // Steam Cloud's record of the game's files, and launch options that wrap the game.
  fs.mkdirSync(path.dirname(cloudCache()), { recursive: true });
  fs.writeFileSync(cloudCache(), `"${FAKE_APP.appId}"\n{\n}\n`);
  fs.mkdirSync(path.join(steamDir, 'userdata', '4242', 'config'), { recursive: true });
  fs.writeFileSync(path.join(steamDir, 'userdata', '4242', 'config', 'localconfig.vdf'),
    `"UserLocalConfigStore"\n{\n"Software"\n{\n"Valve"\n{\n"Steam"\n{\n"apps"\n{\n"${FAKE_APP.appId}"\n{\n"LaunchOptions"\t"savetool restore -- %command%"\n}\n}\n}\n}\n}\n}\n`);
  bridge = await Bridge.start({ dataDir, steamDir, homeDir, catalogue: writeJson('catalogue', CATALOGUE) });
});
after(async () => {
  await bridge?.stop();
  await removeTemporaries();
});
afterEach(closePages);

async function dashboard() {
  const session = await openPage(bridge);
  await reachDashboard(session.page);
  await expand(session.page, 'trailmakers');
  return session.page;
}

test('the Steam Cloud warning: Cancel plays nothing; "don\'t ask again" and Play anyway play, and it is not asked again', async () => {
  const p = await dashboard();
  const c = card(p, 'trailmakers', '0.3');
  const modal = p.locator('#steam-check-modal');
  await c.locator('.action-btn').click();
  await modal.locator('h4', { hasText: 'Steam Cloud keeps this game\'s saves' }).waitFor();
  assert.match(await modal.textContent(), /Keep game saves in the Steam Cloud/);
  assert.equal(await p.locator('#steam-check-launch-text').textContent(), 'Steam will also run: savetool restore -- %command%');
  assert.equal(await p.locator('#steam-check-launch-warning').isVisible(), true);
  await screenshot(p, 'steam-cloud-warning');
  await p.locator('#steam-check-cancel').click();
  await c.locator('.action-btn', { hasText: /^ Play$/ }).waitFor();
  assert.equal(await bridge.call('GetPlaySession'), null);
  assert.equal(fs.readFileSync(path.join(saves(), 'slot1.sav'), 'utf8'), 'modern save\n');
  assert.equal(fs.existsSync(path.join(dataDir, 'save_history')), false, 'nothing was kept: nothing moved');

  await c.locator('.action-btn').click();
  await modal.locator('#steam-check-play').waitFor();
  await p.locator('#steam-check-dont-ask').check();
  await p.locator('#steam-check-play').click();
  await c.locator('.session-note', { hasText: 'The game is running.' }).waitFor({ timeout: SLOW });
  fs.writeFileSync(path.join(steamDir, 'steamapps', 'common', 'Trailmakers', 'quit'), '');
  await c.locator('.action-btn', { hasText: 'Closed' }).waitFor({ timeout: SLOW });
  assert.equal(fs.readFileSync(path.join(saves(), 'slot1.sav'), 'utf8'), 'modern save\n');
  assert.equal(fs.readFileSync(`${saves()}_0_3/slot1.sav`, 'utf8'), 'saved by 0_3\n');

  // Asked no more about the cloud; the launch options are still shown.
  await c.locator('.action-btn', { hasText: /^ Play$/ }).waitFor({ timeout: SLOW });
  await c.locator('.action-btn').click();
  await modal.locator('#steam-check-play').waitFor();
  assert.equal(await p.locator('#steam-check-cloud').isVisible(), false);
  assert.equal(await p.locator('#steam-check-launch').isVisible(), true);
  await p.locator('#steam-check-cancel').click();
  await c.locator('.action-btn', { hasText: /^ Play$/ }).waitFor();
});

test('the save history lists what the sessions kept and puts a snapshot back', async () => {
  // Steam Cloud brought the version's saves down over the modern ones.
  fs.writeFileSync(path.join(saves(), 'slot1.sav'), 'saved by 0_3\n');
  const p = await dashboard();
  await card(p, 'trailmakers', '0.3').locator('.save-btn').click();
  await p.locator('#save-history-btn').click();
  const items = p.locator('#save-history-list .save-history-item');
  await items.first().waitFor();
  const texts = await items.locator('.save-history-what').allTextContents();
  assert.deepEqual(texts, ['Saves of version 0_3', 'Modern saves']);
  assert.match(await items.nth(1).locator('.save-history-when').textContent(), /before a session · \d+ B$/);
  await screenshot(p, 'save-history');
  const restore = items.nth(1).locator('.save-history-restore');
  await restore.click();
  assert.equal(await restore.textContent(), 'Click again to restore');
  await restore.click();
  await p.locator('#save-history-status', { hasText: 'Restored' }).waitFor({ timeout: SLOW });
  assert.equal(fs.readFileSync(path.join(saves(), 'slot1.sav'), 'utf8'), 'modern save\n');
  // What the restore replaced is kept too.
  assert.deepEqual(await items.locator('.save-history-what').allTextContents(), ['Modern saves', 'Saves of version 0_3', 'Modern saves']);
  await screenshot(p, 'save-history-restored');
});

test('a game whose Steam Cloud signs are read says so at the top of its list; without them it does not', async () => {
  const p = await dashboard();
  const note = section(p, 'trailmakers').locator('.cloud-note');
  await note.waitFor();
  assert.equal(await note.textContent(),
    'Steam Cloud syncs this game\'s saves around every launch: turn it off for this game in Steam before playing an older version.');
  assert.equal(await note.getAttribute('title'), 'Seen: Steam keeps a cloud file list for it.');
  await screenshot(p, 'steam-cloud-note');
  // The signs are read again before Play: once they are gone, so is the note.
  fs.renameSync(cloudCache(), `${cloudCache()}.away`);
  try {
    await card(p, 'trailmakers', '0.3').locator('.action-btn').click();
    await p.locator('#steam-check-play').waitFor();
    assert.equal(await p.locator('#steam-check-cloud').isVisible(), false);
    await note.waitFor({ state: 'hidden' });
    await p.locator('#steam-check-cancel').click();
    await screenshot(p, 'steam-cloud-note-gone');
  } finally {
    fs.renameSync(`${cloudCache()}.away`, cloudCache());
  }
});
