// A play session on the page: after a reload the card shows "Running..." again, a game slow to appear
// is waited for on the card, and End session ends either at once; a game that saves plays on its
// version's saves, which are kept for it, and the modern saves come back as they were.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, Bridge, openPage, makeSteamDir, writeJson, tempDir, removeTemporaries, screenshot, SLOW, closePages, machineLock } from './lib/harness.mjs';
import { reachDashboard, expand, card } from './lib/flows.mjs';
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
    versions: [v('0_5', 'Stays a while'), v('0_4', 'Slow to appear'), v('0_3', 'Saves')],
  },
];

let bridge;
let dataDir;
let steamDir;
let pidDir;
let homeDir;
const live = () => path.join(steamDir, 'steamapps', 'common', 'Trailmakers');
// The bridge's save-path manifest puts the game's saves here, below the home folder it is given.
const saves = () => path.join(homeDir, 'test-saves', 'Trailmakers');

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

// Every entry below a folder: type, mode, link target or bytes, and modification time.
function tree(dir) {
  const out = {};
  const walk = (rel) => {
    for (const name of fs.readdirSync(path.join(dir, rel)).sort()) {
      const r = path.join(rel, name);
      const full = path.join(dir, r);
      const st = fs.lstatSync(full);
      const mode = (st.mode & 0o7777).toString(8);
      if (st.isSymbolicLink()) out[r] = { link: fs.readlinkSync(full), mtime: st.mtimeMs };
      else if (st.isDirectory()) {
        out[r] = { dir: true, mode };
        walk(r);
      } else out[r] = { mode, bytes: fs.readFileSync(full).toString('base64'), mtime: st.mtimeMs };
    }
  };
  walk('');
  return out;
}

// A version whose game saves: it notes what its save folder held when it started, writes a save over
// one and a new one, and runs until the test lets it end.
function installSaver(id) {
  const dir = path.join(dataDir, 'Downloads', 'Trailmakers', id);
  fs.mkdirSync(dir, { recursive: true });
  const pid = path.join(pidDir, `${id}.pid`);
  const script =
    `#!/bin/sh\necho $$ > '${pid}'\nsaves="$HOME/test-saves/Trailmakers"\n` +
    `ls -A "$saves" > found.txt\ncat "$saves/slot1.sav" >> found.txt\n` +
    `printf 'saved by ${id}\\n' > "$saves/slot1.sav"\nprintf 'new\\n' > "$saves/slot2.sav"\n` +
    `touch saved\nwhile [ ! -e quit ]; do sleep 0.2; done\n`;
  fs.writeFileSync(path.join(dir, 'Trailmakers.exe'), script, { mode: 0o755 });
  fs.writeFileSync(path.join(dir, '.download_complete'), '1');
}

// explain(): what the test saw instead, for the failure's text.
async function until(what, check, explain) {
  const end = Date.now() + SLOW;
  while (!check()) {
    if (Date.now() > end) assert.fail(`${what}: not within ${SLOW} ms${explain ? `; ${await explain()}` : ''}`);
    await new Promise((r) => setTimeout(r, 100));
  }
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
  installSaver('0_3');
  // The modern saves: a private folder, a private file, a link and a plain save.
  homeDir = tempDir('home');
  fs.mkdirSync(path.join(saves(), 'profile'), { recursive: true, mode: 0o700 });
  fs.chmodSync(path.join(saves(), 'profile'), 0o700);
  fs.writeFileSync(path.join(saves(), 'slot1.sav'), 'modern save\n');
  fs.writeFileSync(path.join(saves(), 'profile', 'settings.cfg'), 'volume=7\n', { mode: 0o600 });
  fs.symlinkSync('slot1.sav', path.join(saves(), 'latest'));
  // What the version saved in an earlier session.
  fs.mkdirSync(`${saves()}_0_3`);
  fs.writeFileSync(path.join(`${saves()}_0_3`, 'slot1.sav'), 'saved by 0_3 last time\n');
  bridge = await Bridge.start({ dataDir, steamDir, homeDir, catalogue: writeJson('catalogue', CATALOGUE) });
});
after(async () => {
  endStandIns();
  await bridge?.stop();
  await removeTemporaries();
});
afterEach(async () => {
  await closePages();
  endStandIns();
});

async function dashboard() {
  const session = await openPage(bridge);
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

test('a game that saves: it plays on its version\'s saves, which are kept for it, and the modern saves come back as they were', async () => {
  const modern = tree(saves());
  const p = await dashboard();
  const c = card(p, 'trailmakers', '0.3');
  await c.locator('.action-btn').click();
  const version = path.join(dataDir, 'Downloads', 'Trailmakers', '0_3');
  // The game runs from the live folder, which the session swapped in.
  await until('the game saved', () => fs.existsSync(path.join(live(), 'saved')), async () => {
    const text = (await c.textContent()).replace(/\s+/g, ' ');
    return `card: "${text}", session: ${JSON.stringify(await playSession())}, live: ${fs.readdirSync(live()).join(',')}`;
  });
  assert.equal(fs.readFileSync(path.join(live(), 'found.txt'), 'utf8'), 'slot1.sav\nsaved by 0_3 last time\n');
  await c.locator('.session-note', { hasText: 'The game is running.' }).waitFor({ timeout: SLOW });
  // Meanwhile the live folder holds the version's saves and the modern ones wait aside, whole.
  assert.deepEqual(fs.readdirSync(saves()).sort(), ['slot1.sav', 'slot2.sav']);
  assert.equal(fs.readFileSync(path.join(saves(), 'slot1.sav'), 'utf8'), 'saved by 0_3\n');
  assert.deepEqual(tree(`${saves()}_ModernBackup`), modern);
  await c.scrollIntoViewIfNeeded();
  await screenshot(p, 'session-saves-running');

  fs.writeFileSync(path.join(live(), 'quit'), '');
  await c.locator('.action-btn', { hasText: /^ Play$/ }).waitFor({ timeout: SLOW });
  assert.equal(await playSession(), null);
  assert.deepEqual(tree(saves()), modern, 'the modern saves are back as they were');
  assert.equal(fs.existsSync(`${saves()}_ModernBackup`), false);
  const kept = `${saves()}_0_3`;
  assert.deepEqual(fs.readdirSync(kept).sort(), ['slot1.sav', 'slot2.sav']);
  assert.equal(fs.readFileSync(path.join(kept, 'slot1.sav'), 'utf8'), 'saved by 0_3\n');
  assert.equal(fs.readFileSync(path.join(kept, 'slot2.sav'), 'utf8'), 'new\n');
  // The game's files went back to the version's store; the modern install is live again.
  assert.ok(fs.existsSync(path.join(live(), 'modern.txt')), 'the modern install is back');
  assert.equal(fs.existsSync(path.join(live(), 'saved')), false);
  assert.ok(fs.existsSync(path.join(version, 'Trailmakers.exe')));
  await screenshot(p, 'session-saves-after');
});
