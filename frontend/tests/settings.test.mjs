// The settings overlay: install folder change through the scripted picker, a failing move, the
// catalogue resync, the Linux switch, the footer, and the Linux group on another system.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, Bridge, openPage, makeSteamDir, writeJson, tempDir, removeTemporaries, screenshot, SLOW, closePages } from './lib/harness.mjs';
import { reachDashboard, settledColour } from './lib/flows.mjs';

const v = (id, name, extra = {}) => ({ id, name, description: name, changelog: '', manifestId: '1', ...extra });
const CATALOGUE = [
  { id: 'trailmakers', name: 'Trailmakers', appId: '585420', depotId: '585421', folderName: 'Trailmakers', imageUrl: '', versions: [v('0_5', 'Old one', { linuxManifestId: '2' })] },
];

let bridge;
let dataDir;

before(async () => {
  dataDir = tempDir('data');
  const version = path.join(dataDir, 'Downloads', 'Trailmakers', '0_5');
  fs.mkdirSync(version, { recursive: true });
  fs.writeFileSync(path.join(version, 'game.bin'), 'bytes');
  fs.writeFileSync(path.join(version, '.download_complete'), '1');
  bridge = await Bridge.start({ dataDir, steamDir: makeSteamDir([{ appId: '585420', folderName: 'Trailmakers' }]), catalogue: writeJson('catalogue', CATALOGUE) });
});
after(async () => {
  await bridge?.stop();
  await removeTemporaries();
});
afterEach(async () => {
  await closePages();
});

async function settingsOverlay(options = {}) {
  const session = await openPage(null, options);
  const page = session.page;
  if (options.beforeLoad) await options.beforeLoad(page);
  await page.goto(bridge.url);
  await reachDashboard(page);
  await page.locator('#settings-btn').click();
  await page.locator('#settings-modal.open').waitFor();
  await page.locator('#app-version-display', { hasText: /v/ }).waitFor();
  return page;
}

test('the overlay shows the install folder, the Linux group on Linux and the version footer', async () => {
  const page = await settingsOverlay();
  const settings = await bridge.call('GetSettings');
  assert.equal(await page.textContent('#settings-install-dir'), settings.installDir);
  assert.equal(await page.textContent('#settings-modal h3'), 'Global Settings');
  assert.equal(await page.textContent('#app-version-display'), 'Kavrimonde v1.1.2');
  assert.equal(await page.locator('#settings-group-linux').isVisible(), true);
  assert.equal(await page.isChecked('#settings-use-native-linux'), false);
  const notes = await page.locator('.settings-note').allTextContents();
  assert.deepEqual(notes, [
    'Game files will automatically migrate to the new folder if changed.',
    'Get the latest supported games.',
    "Lists of versions that others keep, in the shape of the maker's catalogue (HTTPS only). They add versions; they never replace one.",
    "Steam versions take this language's depots besides those for every language.",
    'Bypass Proton default for games with Native Linux builds.',
  ]);
  await screenshot(page, 'overlay-settings');
  await page.mouse.click(3, 3);
  await page.locator('#settings-modal').waitFor({ state: 'hidden' });
});

test('the Linux group stays hidden when the system is not Linux', async () => {
  const page = await settingsOverlay({
    beforeLoad: (p) =>
      p.route('**/bridge/call', async (route) => {
        const body = route.request().postDataJSON();
        if (body && body.method === 'GetOS') return route.fulfill({ json: { result: 'windows' } });
        return route.continue();
      }),
  });
  assert.equal(await page.locator('#settings-group-linux').isVisible(), false);
});

test('Change Folder moves the files to the picked folder and shows it; a cancelled pick does nothing', async () => {
  const page = await settingsOverlay();
  const before = await bridge.call('GetSettings');
  await page.click('#change-dir-btn');
  await page.waitForTimeout(300);
  assert.equal(await page.textContent('#settings-install-dir'), before.installDir);

  const target = path.join(tempDir('moved'), 'Library');
  await bridge.queuePicker(target);
  await page.click('#change-dir-btn');
  await page.locator('#settings-install-dir', { hasText: target }).waitFor({ timeout: SLOW });
  // The button comes back once the settings are read again, a call after the folder is shown.
  await page.locator('#change-dir-btn', { hasText: 'Change Folder' }).waitFor({ timeout: SLOW });
  assert.equal(await page.textContent('#change-dir-btn'), 'Change Folder');
  assert.equal(await page.isEnabled('#change-dir-btn'), true);
  assert.ok(fs.existsSync(path.join(target, 'Trailmakers', '0_5', 'game.bin')));
  assert.equal(fs.existsSync(path.join(before.installDir, 'Trailmakers', '0_5', 'game.bin')), false);
  assert.equal((await bridge.call('GetSettings')).installDir, target);
});

test('a failing move raises the alert with the backend\'s text', async () => {
  const page = await settingsOverlay();
  const blocker = path.join(tempDir('blocked'), 'file');
  fs.writeFileSync(blocker, 'not a folder');
  await bridge.queuePicker(path.join(blocker, 'inside'));
  await page.click('#change-dir-btn');
  await page.waitForFunction(() => document.getElementById('change-dir-btn').textContent === 'Change Folder' && !document.getElementById('change-dir-btn').disabled);
  await assertEventually(() => page.dialogs.length === 1);
  assert.match(page.dialogs[0], /^Error changing directory: ./);
});

async function assertEventually(check, timeout = SLOW) {
  const end = Date.now() + timeout;
  while (!check()) {
    if (Date.now() > end) assert.fail('condition not reached');
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('a resync that succeeds closes the overlay; one that fails says so and recovers', async () => {
  const page = await settingsOverlay({ clock: true });
  await page.clock.pauseAt(Date.now() + 1000);
  const sync = page.locator('#sync-btn');
  await sync.click();
  await page.locator('#sync-btn', { hasText: 'Synced Successfully!' }).waitFor({ timeout: SLOW });
  // The 1.5 s pause starts only once the list has been fetched and drawn again, one bridge call after
  // the text: a single jump of the paused clock can come before that timer exists.
  const modal = page.locator('#settings-modal');
  await page.clock.runFor(1000);
  assert.ok(await modal.isVisible(), 'the overlay stays open a moment after the sync');
  const end = Date.now() + SLOW;
  while (await modal.isVisible()) {
    if (Date.now() > end) assert.fail('the overlay did not close after a successful sync');
    await page.clock.runFor(200);
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(await sync.textContent(), 'Check for New Games');

  await bridge.setCatalogueStatus(503);
  try {
    await page.locator('#settings-btn').click();
    await page.locator('#settings-modal.open').waitFor();
    await sync.click();
    await page.locator('#sync-btn', { hasText: 'Sync Failed (Server Offline?)' }).waitFor({ timeout: SLOW });
    assert.equal(await sync.isDisabled(), true);
    await page.clock.runFor(3100);
    await page.locator('#sync-btn', { hasText: 'Check for New Games' }).waitFor();
    assert.equal(await sync.isEnabled(), true);
    await settledColour(sync, 'backgroundColor', 'rgb(225, 0, 62)');
  } finally {
    await bridge.setCatalogueStatus(200);
  }
});

test('the Linux switch stores the setting both ways', async () => {
  const page = await settingsOverlay();
  const stored = async (want) => {
    for (let i = 0; i < 200 && (await bridge.call('GetSettings')).useNativeLinux !== want; i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal((await bridge.call('GetSettings')).useNativeLinux, want);
  };
  await page.locator('.switch .slider').click();
  await stored(true);
  await page.locator('.switch .slider').click();
  await stored(false);
});
