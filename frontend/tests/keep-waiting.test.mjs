// A Windows game that Steam takes over and never shows (a launcher that hands over elsewhere, a
// first start that never finishes): after a while the card asks whether to keep waiting. "Keep
// waiting" takes the question away until it comes again; End session ends the wait at once and the
// modern install is back. Driven from the keyboard, with the focus always on a control of the card.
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

// The bridge asks after this long without the game (the program waits 60 s).
const ASK_AFTER_MS = 2000;
const ASK = 'The game has not started yet. Keep waiting for it?';

const CATALOGUE = [
  {
    id: 'trailmakers', name: 'Trailmakers', appId: FAKE_APP.appId, depotId: FAKE_APP.depots[0], folderName: 'Trailmakers', imageUrl: '',
    versions: [{ id: '0_7', name: 'Never shows', description: 'Never shows', changelog: '', manifestId: FAKE_APP.missingManifestId }],
  },
];

let bridge;
let dataDir;
let steamDir;
let record;
const live = () => path.join(steamDir, 'steamapps', 'common', 'Trailmakers');

before(async () => {
  dataDir = tempDir('data');
  record = tempDir('record');
  steamDir = makeSteamDir([{ appId: FAKE_APP.appId, folderName: 'Trailmakers', exe: 'MZ modern build\n' }]);
  const dir = path.join(dataDir, 'Downloads', 'Trailmakers', '0_7');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'Trailmakers.exe'), 'MZ old build\n');
  fs.writeFileSync(path.join(dir, '.download_complete'), '1');
  // Steam as the program calls it: it takes the launch, notes it and ends; the game never appears.
  const bin = tempDir('steambin');
  fs.writeFileSync(path.join(bin, 'steam'), `#!/bin/sh\nprintf '%s|' "$@" > '${record}/args'\n`, { mode: 0o755 });
  bridge = await Bridge.start({ dataDir, steamDir, catalogue: writeJson('catalogue', CATALOGUE), askAfterMs: ASK_AFTER_MS, env: { PATH: `${bin}:${process.env.PATH}` } });
});
after(async () => {
  await bridge?.stop();
  await removeTemporaries();
});
afterEach(closePages);

const focusedIs = (locator) => locator.evaluate((e) => e === document.activeElement);

test('a game that never appears: the card asks whether to keep waiting, asks again after "Keep waiting", and End session ends it at once', async () => {
  const { page: p } = await openPage(bridge);
  await reachDashboard(p);
  await expand(p, 'trailmakers');
  const c = card(p, 'trailmakers', '0.7');
  const main = c.locator('.action-btn');
  const note = c.locator('.session-note');
  const keep = c.locator('.keep-waiting-btn');
  const end = c.locator('.end-session-btn');

  await main.focus();
  await p.keyboard.press('Enter');
  await note.filter({ hasText: 'Waiting for the game to start...' }).waitFor({ timeout: SLOW });
  assert.ok(await focusedIs(end), 'Play hands the keyboard to End session');
  assert.equal(await keep.isVisible(), false, 'no question before the game has been waited for');

  await keep.waitFor({ state: 'visible', timeout: SLOW });
  assert.equal(await note.textContent(), ASK);
  assert.equal((await bridge.call('GetPlaySession')).askKeepWaiting, true);
  assert.equal(fs.readFileSync(path.join(record, 'args'), 'utf8'), `-applaunch|${FAKE_APP.appId}|`);
  assert.ok(await focusedIs(end), 'the question does not take the keyboard away');
  await c.scrollIntoViewIfNeeded();
  await screenshot(p, 'keep-waiting-asked');

  // Shift+Tab reaches the answer beside End session; once answered the focus falls back on End session.
  await p.keyboard.press('Shift+Tab');
  assert.ok(await focusedIs(keep), 'Keep waiting is in the keyboard order, before End session');
  await p.keyboard.press('Enter');
  await keep.waitFor({ state: 'hidden' });
  assert.equal(await note.textContent(), 'Waiting for the game to start...');
  assert.equal((await bridge.call('GetPlaySession')).askKeepWaiting, false);
  await p.waitForFunction(() => document.activeElement?.matches('.end-session-btn'));

  // Asked again after another while; End session needs no second press while the game has not shown.
  await keep.waitFor({ state: 'visible', timeout: SLOW });
  assert.equal(await note.textContent(), ASK);
  assert.ok(await focusedIs(end));
  await p.keyboard.press('Enter');
  await c.locator('.action-btn', { hasText: 'Closed' }).waitFor({ timeout: SLOW });
  assert.equal(await bridge.call('GetPlaySession'), null);
  assert.equal(fs.readFileSync(path.join(live(), 'Trailmakers.exe'), 'utf8'), 'MZ modern build\n');
  assert.notEqual(await p.evaluate(() => document.activeElement?.tagName), 'BODY');
  await screenshot(p, 'keep-waiting-ended');
});
