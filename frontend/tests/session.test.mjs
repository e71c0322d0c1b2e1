// A play session on the page: after a reload the card shows "Running..." again, a game slow to appear
// is waited for on the card, and End session ends either at once.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Bridge, openPage, makeSteamDir, writeJson, tempDir, removeTemporaries, screenshot, SLOW } from './lib/harness.mjs';
import { reachDashboard, expand, card } from './lib/flows.mjs';
import { FAKE_APP } from './lib/fixtures.mjs';

const v = (id, name) => ({ id, name, description: name, changelog: '', manifestId: FAKE_APP.missingManifestId });
const CATALOGUE = [
  {
    id: 'trailmakers', name: 'Trailmakers', appId: FAKE_APP.appId, depotId: FAKE_APP.depots[0], folderName: 'Trailmakers', imageUrl: '',
    versions: [v('0_5', 'Stays a while'), v('0_4', 'Slow to appear')],
  },
];

let bridge;
let dataDir;
let steamDir;
let pidDir;
let opened = [];
const live = () => path.join(steamDir, 'steamapps', 'common', 'Trailmakers');

// The stand-ins note their process id, so that the test ends them; "slow" leaves the game's folder
// at once and is never seen by the session's watch (a game that has not appeared yet).
function install(id, slow) {
  const dir = path.join(dataDir, 'Downloads', 'Trailmakers', id);
  fs.mkdirSync(dir, { recursive: true });
  const pid = path.join(pidDir, `${id}.pid`);
  const script = `#!/bin/sh\necho $$ > '${pid}'\n${slow ? 'cd /\n' : ''}exec sleep 120\n`;
  fs.writeFileSync(path.join(dir, 'Trailmakers.exe'), script, { mode: 0o755 });
  fs.writeFileSync(path.join(dir, '.download_complete'), '1');
}

function endStandIns() {
  for (const name of fs.readdirSync(pidDir)) {
    try {
      process.kill(Number(fs.readFileSync(path.join(pidDir, name), 'utf8')), 'SIGKILL');
    } catch {}
  }
}

before(async () => {
  dataDir = tempDir('data');
  pidDir = tempDir('pids');
  steamDir = makeSteamDir([{ appId: FAKE_APP.appId, folderName: 'Trailmakers', exe: '#!/bin/sh\nexit 0\n' }]);
  install('0_5', false);
  install('0_4', true);
  bridge = await Bridge.start({ dataDir, steamDir, catalogue: writeJson('catalogue', CATALOGUE) });
});
after(async () => {
  endStandIns();
  await bridge?.stop();
  await removeTemporaries();
});
afterEach(async () => {
  for (const p of opened) await p.close();
  opened = [];
  endStandIns();
});

async function dashboard() {
  const session = await openPage(bridge);
  opened.push(session);
  await reachDashboard(session.page);
  await expand(session.page, 'trailmakers');
  return session.page;
}

async function playSession() {
  return bridge.call('GetPlaySession');
}

test('a reload during a session shows "Running..." again, and End session (two clicks) ends it', async () => {
  const p = await dashboard();
  await card(p, 'trailmakers', '0.5').locator('.action-btn').click();
  await card(p, 'trailmakers', '0.5').locator('.action-btn', { hasText: 'Running...' }).waitFor();
  await card(p, 'trailmakers', '0.5').locator('.session-note', { hasText: 'The game is running.' }).waitFor({ timeout: SLOW });

  await p.reload();
  await reachDashboard(p);
  await expand(p, 'trailmakers');
  const c = card(p, 'trailmakers', '0.5');
  await c.locator('.action-btn', { hasText: 'Running...' }).waitFor();
  assert.equal(await c.locator('.action-btn').isDisabled(), true);
  // Nothing else acts on the game being played.
  assert.equal(await card(p, 'trailmakers', '0.4').locator('.action-btn').isDisabled(), true);
  assert.equal(await card(p, 'trailmakers', '0.4').locator('.uninstall-btn').isDisabled(), true);
  assert.equal(await p.locator('#change-dir-btn').isDisabled(), true);
  await c.locator('.session-note', { hasText: 'The game is running.' }).waitFor();

  const end = c.locator('.end-session-btn');
  await end.click();
  assert.equal(await end.textContent(), 'Click again to end');
  assert.notEqual(await playSession(), null);
  await end.click();
  await c.locator('.action-btn', { hasText: 'Closed' }).waitFor({ timeout: SLOW });
  assert.equal(await c.locator('.session-bar').count(), 0);
  await c.locator('.action-btn', { hasText: /^ Play$/ }).waitFor();
  assert.equal(await c.locator('.action-btn').isEnabled(), true);
  assert.equal(await card(p, 'trailmakers', '0.4').locator('.action-btn').isEnabled(), true);
  assert.equal(await playSession(), null);
  assert.ok(fs.existsSync(path.join(live(), 'modern.txt')), 'the modern install is back');
  assert.equal(fs.existsSync(path.join(dataDir, 'active_session.json')), false);
});

test('a game slow to appear: the card says it waits for the game, and End session ends the wait at once', async () => {
  const p = await dashboard();
  const c = card(p, 'trailmakers', '0.4');
  await c.locator('.action-btn').click();
  await c.locator('.session-note', { hasText: 'Waiting for the game to start...' }).waitFor();
  // Past the first looks of the watch (7 s after the swap-in), still waiting.
  await new Promise((r) => setTimeout(r, 9000));
  assert.equal((await playSession())?.state, 'starting');
  assert.equal(await c.locator('.session-note').textContent(), 'Waiting for the game to start...');
  assert.equal(fs.existsSync(path.join(live(), 'modern.txt')), false);
  await c.scrollIntoViewIfNeeded();
  await screenshot(p, 'session-waiting');
  await c.locator('.end-session-btn').click();
  await c.locator('.action-btn', { hasText: 'Closed' }).waitFor({ timeout: SLOW });
  assert.equal(await playSession(), null);
  assert.ok(fs.existsSync(path.join(live(), 'modern.txt')), 'the modern install is back');
});
