// The restore waits for the save folders to be quiet: after the game has gone, a late writer (what
// Steam or the game's launch leaves working) keeps changing the save folder, and the card says
// "Waiting for Steam to finish…" until it has stopped and the folder has been quiet; then the
// restore runs and the note goes. What the writer wrote stays with the version's saves.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, Bridge, openPage, makeSteamDir, writeJson, tempDir, removeTemporaries, screenshot, SLOW, patient, closePages, machineLock } from './lib/harness.mjs';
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

const CATALOGUE = [
  {
    id: 'trailmakers', name: 'Trailmakers', appId: FAKE_APP.appId, depotId: FAKE_APP.depots[0], folderName: 'Trailmakers', imageUrl: '',
    versions: [{ id: '0_6', name: 'Late writer', description: 'Late writer', changelog: '', manifestId: FAKE_APP.missingManifestId }],
  },
];

let bridge;
let dataDir;
let steamDir;
let homeDir;
const saves = () => path.join(homeDir, 'test-saves', 'Trailmakers');
const stopWriter = () => path.join(homeDir, 'stop-writer');

before(async () => {
  dataDir = tempDir('data');
  steamDir = makeSteamDir([{ appId: FAKE_APP.appId, folderName: 'Trailmakers', exe: '#!/bin/sh\nexit 0\n' }]);
  homeDir = tempDir('home');
  fs.mkdirSync(saves(), { recursive: true });
  fs.writeFileSync(path.join(saves(), 'slot1.sav'), 'modern save\n');
  // The game runs until "quit" appears in its folder. It leaves behind, in its launch's process
  // group but outside the game's folders, a writer that appends a line to the save folder every
  // 100 ms until "stop-writer" appears in the home folder.
  const dir = path.join(dataDir, 'Downloads', 'Trailmakers', '0_6');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'Trailmakers.exe'),
    '#!/bin/sh\nsaves="$HOME/test-saves/Trailmakers"\nmkdir -p "$saves"\n' +
    '(cd / && n=0 && while [ ! -e "$HOME/stop-writer" ]; do n=$((n+1)); echo "line $n" >> "$saves/late.log"; sleep 0.1; done) </dev/null >/dev/null 2>&1 &\n' +
    'while [ ! -e quit ]; do sleep 0.2; done\n', { mode: 0o755 });
  fs.writeFileSync(path.join(dir, '.download_complete'), '1');
  bridge = await Bridge.start({ dataDir, steamDir, homeDir, catalogue: writeJson('catalogue', CATALOGUE) });
});
after(async () => {
  fs.writeFileSync(stopWriter(), '');
  await bridge?.stop();
  await removeTemporaries();
});
afterEach(closePages);

test('"Waiting for Steam to finish…" shows while a late writer keeps the save folder changing, and goes when the restore ends', async () => {
  const { page: p } = await openPage(bridge);
  await reachDashboard(p);
  await expand(p, 'trailmakers');
  const c = card(p, 'trailmakers', '0.6');
  const note = c.locator('.session-note');
  await c.locator('.action-btn').click();
  // Once in a fresh-clone run beside a build the game was never seen running within the wait.
  await note.filter({ hasText: 'The game is running.' }).waitFor({ timeout: SLOW })
    .catch(async (err) => { throw await bridge.explain(err, { card: c, calls: ['GetPlaySession'] }); });
  fs.writeFileSync(path.join(steamDir, 'steamapps', 'common', 'Trailmakers', 'quit'), '');

  await note.filter({ hasText: 'Waiting for Steam to finish…' }).waitFor({ timeout: SLOW });
  assert.equal(await c.locator('.end-session-btn').isVisible(), true);
  await screenshot(p, 'steam-wait');
  // Longer than the quiet period the restore waits for (3 s): the writer still works, so it waits on.
  await new Promise((r) => setTimeout(r, patient(4500)));
  assert.equal(await note.textContent(), 'Waiting for Steam to finish…');
  assert.deepEqual(await bridge.call('GetPlaySession'), { folderName: 'Trailmakers', versionName: '0_6', state: 'waiting', steamUpdating: false, askKeepWaiting: false });
  // The live folder still holds the version's saves: the restore has not begun.
  assert.equal(fs.existsSync(path.join(saves(), 'slot1.sav')), false);

  fs.writeFileSync(stopWriter(), '');
  await c.locator('.action-btn', { hasText: 'Closed' }).waitFor({ timeout: SLOW });
  assert.equal(await c.locator('.session-bar').count(), 0);
  assert.equal(await bridge.call('GetPlaySession'), null);
  await screenshot(p, 'steam-wait-done');
  // Every line the writer wrote is with the version's saves; the modern saves are as they were.
  const lines = fs.readFileSync(`${saves()}_0_6/late.log`, 'utf8').trimEnd().split('\n');
  assert.ok(lines.length > 50, `${lines.length} lines`);
  assert.deepEqual(lines, lines.map((_, i) => `line ${i + 1}`));
  assert.deepEqual(fs.readdirSync(saves()), ['slot1.sav']);
  assert.equal(fs.readFileSync(path.join(saves(), 'slot1.sav'), 'utf8'), 'modern save\n');
});
