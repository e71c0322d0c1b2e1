// A version's actions: download with progress, play through the real session, a failed download,
// the two-click uninstall, and the saves overlays.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, Bridge, openPage, makeSteamDir, writeJson, writeText, tempDir, removeTemporaries, screenshot, machineLock, SLOW, closePages, artefactDir } from './lib/harness.mjs';
import { reachDashboard, expand, card, settledColour } from './lib/flows.mjs';
import { FAKE_APP } from './lib/fixtures.mjs';
import { startFakeDiscord } from './lib/fake-discord.mjs';

const v = (id, name, extra = {}) => ({ id, name, description: name, changelog: '', manifestId: FAKE_APP.missingManifestId, ...extra });

const CATALOGUE = [
  {
    id: 'trailmakers', name: 'Trailmakers', appId: FAKE_APP.appId, depotId: FAKE_APP.depots[0],
    additionalDepotIds: FAKE_APP.depots.slice(1), folderName: 'Trailmakers', imageUrl: '',
    versions: [
      v('1_2', 'Two depots', { manifestId: FAKE_APP.manifests[0], additionalManifestIds: FAKE_APP.manifests.slice(1) }),
      v('0_5', 'Installed one'),
      v('0_4', 'Installed two'),
      v('0_1', 'Not on the server'),
    ],
  },
];

// Stays in the task list a few seconds, like a short game session.
const GAME = '#!/bin/sh\nsleep 12\n';

let bridge;
let discord;
let xdgData;
const saveDir = (name) => path.join(xdgData, 'KvGame', name);
let dataDir;
let steamDir;

const installDir = () => path.join(dataDir, 'Downloads');
const versionDir = (id) => path.join(installDir(), 'Trailmakers', id);

async function fakeInstall(id) {
  fs.mkdirSync(versionDir(id), { recursive: true });
  fs.writeFileSync(path.join(versionDir(id), 'Trailmakers.exe'), GAME, { mode: 0o755 });
  fs.writeFileSync(path.join(versionDir(id), '.download_complete'), '1');
  // The program keeps what it read of each version; asking about this one (as the page does
  // before a Play) makes the list read it again.
  if (bridge) await bridge.call('IsVersionDownloaded', versionDir(id));
}

const SAVE_FOLDERS = ['One', 'Two', 'Three'];

before(async () => {
  dataDir = tempDir('data');
  steamDir = makeSteamDir([{ appId: FAKE_APP.appId, folderName: 'Trailmakers', exe: GAME }]);
  // Save folders under the XDG data folder the bridge is given (folders inside Steam's own tree
  // other than userdata are never isolated).
  xdgData = tempDir('xdg-data');
  for (const name of SAVE_FOLDERS) {
    fs.mkdirSync(saveDir(name), { recursive: true });
    fs.writeFileSync(path.join(saveDir(name), 'live.sav'), 'modern');
  }
  const manifest = `Trailmakers:\n  files:\n${SAVE_FOLDERS.map((n) => `    "<xdgData>/KvGame/${n}":\n      tags: [save]\n`).join('')}  steam:\n    id: ${FAKE_APP.appId}\n`;
  await fakeInstall('0_5');
  await fakeInstall('0_4');
  const discordDir = tempDir('discord');
  discord = await startFakeDiscord(discordDir);
  bridge = await Bridge.start({
    dataDir,
    steamDir,
    catalogue: writeJson('catalogue', CATALOGUE),
    saveManifest: writeText('manifest', 'manifest.yaml', manifest),
    discordDir,
    env: { XDG_DATA_HOME: xdgData },
  });
});
after(async () => {
  await bridge?.stop();
  await discord?.close();
  await removeTemporaries();
});
afterEach(async () => {
  await closePages();
});

async function dashboard(options) {
  const session = await openPage(bridge, options);
  await reachDashboard(session.page);
  await expand(session.page, 'trailmakers');
  return session.page;
}

// Every text a button shows, recorded in the page so that short-lived ones are not missed.
async function recordTexts(button) {
  await button.evaluate((b) => {
    b.seen = [b.textContent];
    new MutationObserver(() => {
      if (b.seen.at(-1) !== b.textContent) b.seen.push(b.textContent);
    }).observe(b, { childList: true, characterData: true, subtree: true });
  });
  return () => button.evaluate((b) => b.seen);
}

test('a two-depot download offers Cancel while it runs, then Play', async () => {
  const page = await dashboard();
  const c = card(page, 'trailmakers', '1.2');
  const button = c.locator('.action-btn');
  assert.equal(await button.textContent(), ' Download');
  assert.equal(await c.locator('.square-btn').count(), 0);
  const seen = await recordTexts(button);
  await button.click();
  await c.locator('.action-btn', { hasText: /^ Play$/ }).waitFor({ timeout: SLOW });
  const texts = await seen();
  assert.deepEqual(texts.slice(1), ['Checking...', 'Cancel', ' Play']);
  // The bar and its line leave the card with the download.
  assert.equal(await c.locator('.download-progress').count(), 0);
  assert.equal(await c.locator('.square-btn').count(), 3); // saves, uninstall, the menu
  assert.equal(await button.evaluate((b) => b.style.getPropertyValue('--progress')), '0%');
  assert.equal(await button.isEnabled(), true);
  for (const file of FAKE_APP.files) assert.ok(fs.existsSync(path.join(versionDir('1_2'), file)), file);
  assert.ok(fs.existsSync(path.join(versionDir('1_2'), '.download_complete')));
});

test('a download the content server cannot serve reads "Download Failed" and stays usable; its reason outlasts a reload until dismissed', async () => {
  const page = await dashboard();
  const button = card(page, 'trailmakers', '0.1').locator('.action-btn');
  await button.click();
  await card(page, 'trailmakers', '0.1').locator('.action-btn', { hasText: 'Download Failed' }).waitFor({ timeout: SLOW });
  assert.equal(await button.isEnabled(), true);
  assert.equal(fs.existsSync(path.join(versionDir('0_1'), '.download_complete')), false);
  const reason = card(page, 'trailmakers', '0.1').locator('.card-status.error');
  const text = await reason.textContent();
  assert.notEqual(text, '');

  // The program keeps the reason with the version: a reload shows it again.
  await page.reload();
  await reachDashboard(page);
  await expand(page, 'trailmakers');
  await reason.waitFor();
  assert.equal(await reason.textContent(), text);
  assert.equal(await button.textContent(), ' Download');
  await card(page, 'trailmakers', '0.1').screenshot({ path: path.join(artefactDir, 'download-failure-kept.png'), animations: 'disabled' });

  // Dismissed, it is gone, also after the next reload.
  await card(page, 'trailmakers', '0.1').locator('.dismiss-btn').click();
  await reason.waitFor({ state: 'detached' });
  await page.reload();
  await reachDashboard(page);
  await expand(page, 'trailmakers');
  assert.equal(await card(page, 'trailmakers', '0.1').locator('.card-status').count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement === document.body), false);
});

test('Play runs the version through the real session to "Closed" and back; Play while running does nothing', async () => {
  // A session refuses to start while any process named like the game runs, and other runs of this
  // file on the machine play a game of the same name.
  const unlock = await machineLock('play');
  try {
    const page = await dashboard();
    const first = card(page, 'trailmakers', '0.5').locator('.action-btn');
    const other = card(page, 'trailmakers', '0.4').locator('.action-btn');
    const seen = await recordTexts(first);
    await first.click();
    await card(page, 'trailmakers', '0.5').locator('.action-btn', { hasText: 'Running...' }).waitFor();
    assert.equal(await other.isDisabled(), true);
    // Nothing else may act on the game being played: its other versions' buttons, and the move of
    // the install folder.
    const locked = [
      card(page, 'trailmakers', '0.4').locator('.uninstall-btn'),
      card(page, 'trailmakers', '0.4').locator('.save-btn'),
      card(page, 'trailmakers', '0.1').locator('.action-btn'),
      page.locator('#change-dir-btn'),
    ];
    for (const button of locked) assert.equal(await button.isDisabled(), true);
    await other.click({ force: true });
    assert.equal(await other.textContent(), ' Play');
    // The version's files are in the Steam folder while it runs.
    const live = path.join(steamDir, 'steamapps', 'common', 'Trailmakers');
    await waitUntil(() => !fs.existsSync(path.join(live, 'modern.txt')));
    await card(page, 'trailmakers', '0.5').locator('.action-btn', { hasText: 'Closed' }).waitFor({ timeout: 2 * SLOW });
    assert.equal(await other.isEnabled(), true);
    for (const button of locked) assert.equal(await button.isEnabled(), true);
    await card(page, 'trailmakers', '0.5').locator('.action-btn', { hasText: /^ Play$/ }).waitFor();
    assert.equal(await first.isEnabled(), true);
    assert.deepEqual((await seen()).slice(1), ['Checking...', 'Running...', 'Closed', ' Play']);
    assert.ok(fs.existsSync(path.join(live, 'modern.txt')), 'the modern install is back');
    assert.deepEqual(discord.activities().at(-1), {
      details: 'Playing Trailmakers',
      state: 'Version: 0_5',
      assets: { large_image: 'logo', large_text: 'Kavrimonde' },
    });
    assert.equal(fs.existsSync(path.join(dataDir, 'active_session.json')), false);
  } finally {
    await unlock();
  }
});

async function waitUntil(check, timeout = SLOW) {
  const end = Date.now() + timeout;
  while (!check()) {
    if (Date.now() > end) throw new Error('condition not reached');
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('uninstall needs a second click within 3 seconds of the page clock', async () => {
  await fakeInstall('0_4');
  const page = await dashboard({ clock: true });
  const c = card(page, 'trailmakers', '0.4');
  const remove = c.locator('.uninstall-btn');
  assert.equal(await remove.getAttribute('title'), 'Uninstall Version');
  assert.equal(await c.locator('.save-btn').getAttribute('title'), 'Manage Save Data');
  await page.clock.pauseAt(Date.now() + 1000);
  await remove.click();
  await c.locator('.uninstall-btn.armed').waitFor();
  await settledColour(remove, 'backgroundColor', 'rgb(255, 136, 0)');
  assert.equal(await remove.locator('.icon-check').count(), 1);
  await page.clock.runFor(2900);
  assert.equal(await remove.locator('.icon-check').count(), 1, 'still armed before 3 s');
  await page.clock.runFor(200);
  await remove.locator('.icon-trash').waitFor();
  assert.equal(await c.locator('.uninstall-btn.armed').count(), 0);
  await settledColour(remove, 'backgroundColor', 'rgb(239, 68, 68)');
  assert.ok(fs.existsSync(versionDir('0_4')), 'a lone click removes nothing');

  // A click after the disarm only arms again; two clicks in a row remove.
  await remove.click();
  await c.locator('.uninstall-btn.armed').waitFor();
  await remove.click();
  // The list is rendered again, its sections collapsed.
  await page.locator('#game-section-trailmakers:not(.expanded)').waitFor();
  await expand(page, 'trailmakers');
  await card(page, 'trailmakers', '0.4').locator('.action-btn', { hasText: ' Download' }).waitFor();
  assert.equal(fs.existsSync(versionDir('0_4')), false);
  assert.equal(await card(page, 'trailmakers', '0.4').locator('.square-btn').count(), 0);
  assert.ok(fs.existsSync(versionDir('0_5')), 'the other version stays');
});

test('the saves overlay opens the second of three save folders with the version suffix', async () => {
  const page = await dashboard();
  await card(page, 'trailmakers', '0.5').locator('.save-btn').click();
  await page.locator('#save-modal.open').waitFor();
  await page.locator('#save-modal-version', { hasText: '0_5' }).waitFor();
  assert.equal(await page.locator('#save-modal h3').textContent(), 'Manage: 0_5');
  assert.equal(await page.locator('#save-modal .modal-text').textContent(), 'Isolated saves are kept completely separate from your modern game files.');
  await screenshot(page, 'overlay-saves');
  await page.click('#open-save-btn');
  await page.locator('#save-location-picker-modal.open').waitFor();
  const buttons = page.locator('#save-locations-list button');
  const shown = await buttons.allTextContents();
  // The backend's stable order, whatever it is; the page keeps it.
  assert.deepEqual([...shown].sort(), SAVE_FOLDERS.map(saveDir).sort());
  assert.deepEqual(shown, await bridge.call('GetGameSavePaths', 'Trailmakers'));
  await screenshot(page, 'overlay-save-location');
  await buttons.nth(1).click();
  const target = `${shown[1]}_0_5`;
  await waitUntil(() => fs.existsSync(target));
  const opened = await bridge.openedFolders();
  assert.deepEqual(opened.at(-1), target);
  assert.ok(await page.locator('#save-location-picker-modal.open').isVisible(), 'the picker stays open');
  await page.locator('#save-location-picker-modal .close-btn').click();
  await page.locator('#save-modal .close-btn').click();
  await page.locator('#save-modal').waitFor({ state: 'hidden' });
});

test('deleting a version\'s saves takes two clicks and leaves the live saves alone', async () => {
  for (const n of SAVE_FOLDERS) {
    fs.mkdirSync(`${saveDir(n)}_0_4`, { recursive: true });
    fs.writeFileSync(path.join(`${saveDir(n)}_0_4`, 'old.sav'), 'old');
  }
  await fakeInstall('0_4');
  const page = await dashboard({ clock: true });
  await page.clock.pauseAt(Date.now() + 1000);
  await card(page, 'trailmakers', '0.4').locator('.save-btn').click();
  await page.locator('#save-modal-version', { hasText: '0_4' }).waitFor();
  const del = page.locator('#delete-save-btn');
  await del.click();
  assert.equal(await del.textContent(), 'Are you sure? (Click again)');
  await page.clock.runFor(3100);
  assert.equal(await del.textContent(), 'Delete Saves for this Version');
  await del.click();
  await del.click();
  await page.locator('#delete-save-btn', { hasText: 'Deleted!' }).waitFor();
  for (const n of SAVE_FOLDERS) {
    assert.equal(fs.existsSync(`${saveDir(n)}_0_4`), false);
    assert.ok(fs.existsSync(path.join(saveDir(n), 'live.sav')));
  }
  await page.clock.runFor(1100);
  await page.locator('#save-modal').waitFor({ state: 'hidden' });
  assert.equal(await del.textContent(), 'Delete Saves for this Version');
});
