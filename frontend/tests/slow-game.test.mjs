// A Windows game that Steam starts only after 45 s (a first Proton start, shader processing): the
// session waits for it on its card, the game runs the chosen version's files, and the modern
// install is back after it exits. Downloaded and started through the bridge like a person would,
// with a stand-in `steam` on PATH. It waits 45 s on purpose, so it carries a long time limit of its
// own; nearly all of it is sleep, which a loaded two-core machine bears.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test, Bridge, openPage, makeSteamDir, tempDir, removeTemporaries, screenshot, SLOW, machineLock } from './lib/harness.mjs';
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

// Longer than the ~33 s after which a session used to give up on a game that had not appeared.
const APPEARS_AFTER_S = 45;

let bridge;
let dataDir;
let steamDir;
let record;
let session;
const live = () => path.join(steamDir, 'steamapps', 'common', 'Trailmakers');
const versionDir = () => path.join(dataDir, 'Downloads', 'Trailmakers', '1.9');
const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
const FILES = ['Trailmakers.exe', 'Trailmakers_Data/version.txt'];

// Steam as the program calls it ("steam -applaunch <appid>"): it notes its arguments and returns,
// and APPEARS_AFTER_S later "the game" starts in the install folder, notes the hashes of the files
// it found there and runs until the test lets it end.
function standInSteam() {
  const bin = tempDir('steambin');
  const script = `#!/bin/sh
printf '%s|' "$@" > '${record}/args'
(
  sleep ${APPEARS_AFTER_S}
  cd '${live()}' || exit 1
  sha256sum ${FILES.join(' ')} > '${record}/seen.tmp' && mv '${record}/seen.tmp' '${record}/seen'
  while [ ! -e '${record}/quit' ]; do sleep 0.2; done
) < /dev/null > /dev/null 2>&1 &
echo $! > '${record}/game.pid'
`;
  fs.writeFileSync(path.join(bin, 'steam'), script, { mode: 0o755 });
  return bin;
}

async function until(what, check, limit = SLOW) {
  const end = Date.now() + limit;
  while (!check()) {
    if (Date.now() > end) assert.fail(`${what}: not within ${limit} ms`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

before(async () => {
  dataDir = tempDir('data');
  record = tempDir('record');
  steamDir = makeSteamDir([{ appId: FAKE_APP.appId, folderName: 'Trailmakers', exe: 'MZ modern build\n' }]);
  fs.mkdirSync(path.join(live(), 'Trailmakers_Data'));
  fs.writeFileSync(path.join(live(), 'Trailmakers_Data', 'version.txt'), 'modern\n');
  const bin = standInSteam();
  bridge = await Bridge.start({ dataDir, steamDir, env: { PATH: `${bin}:${process.env.PATH}` } });
});
after(async () => {
  fs.writeFileSync(path.join(record, 'quit'), '');
  try {
    process.kill(Number(fs.readFileSync(path.join(record, 'game.pid'), 'utf8')), 'SIGKILL');
  } catch {}
  await session?.close();
  await bridge?.stop();
  await removeTemporaries();
});

test('a game that appears after 45 s is waited for and runs the chosen version', { timeout: APPEARS_AFTER_S * 1000 + 6 * SLOW }, async () => {
  session = await openPage(bridge);
  const p = session.page;
  await reachDashboard(p);
  await expand(p, 'trailmakers');
  const c = card(p, 'trailmakers', '1.9');
  await c.locator('.action-btn', { hasText: /^ Download$/ }).click();
  await c.locator('.action-btn', { hasText: /^ Play$/ }).waitFor({ timeout: SLOW });
  const stored = Object.fromEntries(FILES.map((f) => [f, sha256(path.join(versionDir(), f))]));

  await c.locator('.action-btn').click();
  await c.locator('.session-note', { hasText: 'Waiting for the game to start...' }).waitFor();
  await until('Steam was asked to start the game', () => fs.existsSync(path.join(record, 'args')));
  const asked = Date.now();
  assert.equal(fs.readFileSync(path.join(record, 'args'), 'utf8'), `-applaunch|${FAKE_APP.appId}|`);
  // Past the old limit, still waiting, with the version's files in place.
  await new Promise((r) => setTimeout(r, (APPEARS_AFTER_S - 8) * 1000));
  assert.equal(fs.existsSync(path.join(record, 'seen')), false, 'the game has not started yet');
  assert.equal((await bridge.call('GetPlaySession'))?.state, 'starting');
  assert.equal(await c.locator('.session-note').textContent(), 'Waiting for the game to start...');
  assert.equal(fs.readFileSync(path.join(live(), 'Trailmakers_Data', 'version.txt'), 'utf8'), '1.9\n');
  await c.scrollIntoViewIfNeeded();
  await screenshot(p, 'slow-game-waiting');

  await until('the game started', () => fs.existsSync(path.join(record, 'seen')), 30_000 + SLOW);
  assert.ok(Date.now() - asked >= (APPEARS_AFTER_S - 1) * 1000);
  const seen = Object.fromEntries(
    fs.readFileSync(path.join(record, 'seen'), 'utf8').trim().split('\n').map((l) => l.split(/\s+/).reverse()),
  );
  assert.deepEqual(seen, stored, 'the game saw the chosen version\'s files');
  await c.locator('.session-note', { hasText: 'The game is running.' }).waitFor({ timeout: SLOW });
  assert.equal((await bridge.call('GetPlaySession'))?.state, 'running');

  fs.writeFileSync(path.join(record, 'quit'), '');
  await c.locator('.action-btn', { hasText: /^ Play$/ }).waitFor({ timeout: SLOW });
  assert.equal(await bridge.call('GetPlaySession'), null);
  assert.equal(fs.readFileSync(path.join(live(), 'Trailmakers.exe'), 'utf8'), 'MZ modern build\n');
  assert.equal(fs.readFileSync(path.join(live(), 'Trailmakers_Data', 'version.txt'), 'utf8'), 'modern\n');
  assert.ok(fs.existsSync(path.join(live(), 'modern.txt')), 'the modern install is back');
  for (const f of FILES) assert.equal(sha256(path.join(versionDir(), f)), stored[f], `${f} as downloaded`);
});
