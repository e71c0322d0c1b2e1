// The download queue as a person uses it: three versions waiting their turn (each showing its
// card's sizes), one moved up, all paused, the page reloaded and the queue still there, one resumed
// to its end and one removed with its files; and a download that does not fit, refused with what it
// needs and what is free.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, Bridge, openPage, makeSteamDir, writeJson, tempDir, removeTemporaries, screenshot, SLOW, closePages } from './lib/harness.mjs';
import { reachDashboard, waitForDashboard, expand, card } from './lib/flows.mjs';
import { FAKE_APP } from './lib/fixtures.mjs';
import { lowContrast } from './lib/contrast.mjs';

const DEPOTS = [...FAKE_APP.depots, FAKE_APP.largeDepot];
const MANIFESTS = [...FAKE_APP.manifests, FAKE_APP.largeManifest];
const version = (id, name) => ({ id, name, description: name, changelog: '', manifestId: MANIFESTS[0], additionalManifestIds: MANIFESTS.slice(1) });
const CATALOGUE = [
  {
    id: 'trailmakers', name: 'Trailmakers', appId: FAKE_APP.appId, depotId: DEPOTS[0], additionalDepotIds: DEPOTS.slice(1),
    folderName: 'Trailmakers', imageUrl: '',
    versions: [version('1_0', 'First'), version('1_1', 'Second'), version('1_2', 'Third')],
  },
];
// Each version's large file takes 16 rounds of this: long enough to see it run and pause it.
const DELAY_MS = 250;

let bridge;
let dataDir;
const versionDir = (id) => path.join(dataDir, 'Downloads', 'Trailmakers', id);

before(async () => {
  dataDir = tempDir('data');
  const steamDir = makeSteamDir([{ appId: FAKE_APP.appId, folderName: 'Trailmakers' }]);
  bridge = await Bridge.start({ dataDir, steamDir, catalogue: writeJson('catalogue', CATALOGUE), contentDelayMs: DELAY_MS });
});
after(async () => {
  await bridge?.stop();
  await removeTemporaries();
});
afterEach(async () => {
  await closePages();
});

const names = (page) => page.locator('#download-queue .queue-name').allTextContents();
const states = (page) => page.locator('#download-queue .queue-state').allTextContents();
const item = (page, id) => page.locator(`#download-queue .queue-item[data-key="Trailmakers/${id}"]`);

test('queued versions wait their turn, move up, pause all, come back after a reload and resume', async () => {
  const { page } = await openPage(bridge);
  await reachDashboard(page);
  for (const id of ['1_0', '1_1', '1_2']) await bridge.call('QueueDownload', FAKE_APP.appId, DEPOTS, MANIFESTS, versionDir(id));
  await page.locator('#download-queue .queue-item').nth(2).waitFor({ timeout: SLOW });
  await item(page, '1_0').locator('.queue-state', { hasText: 'Downloading' }).waitFor({ timeout: SLOW });
  assert.deepEqual(await states(page), ['Downloading', 'Queued', 'Queued'], 'one at a time');

  // The third moves up: it runs next.
  await item(page, '1_2').locator('.queue-up').click();
  await page.waitForFunction(() => [...document.querySelectorAll('#download-queue .queue-name')].map((n) => n.textContent)[1] === 'Trailmakers 1_2', null, { timeout: SLOW });
  assert.deepEqual(await names(page), ['Trailmakers 1_0', 'Trailmakers 1_2', 'Trailmakers 1_1']);
  await item(page, '1_0').locator('.queue-sizes', { hasText: /to fetch/ }).waitFor({ timeout: SLOW });
  // The waiting ones show their cards' sizes, once the opened list has measured them.
  await expand(page, 'trailmakers');
  const facts = card(page, 'trailmakers', '1.1').locator('.version-facts', { hasText: /to fetch$/ });
  const waiting = item(page, '1_1').locator('.queue-sizes', { hasText: /^[\d.]+ [KMG]?B on disk · [\d.]+ [KMG]?B to fetch$/ });
  await facts.waitFor({ timeout: SLOW });
  await waiting.waitFor({ timeout: SLOW });
  assert.equal(await waiting.textContent(), (await facts.textContent()).replace(/^Built \S+ · /, ''));
  await screenshot(page, 'queue-running');
  assert.deepEqual(await lowContrast(page), []);

  await page.locator('.queue-pause-all').click();
  await page.waitForFunction(() => [...document.querySelectorAll('#download-queue .queue-state')].every((n) => n.textContent === 'Paused'), null, { timeout: SLOW });
  const paused = await bridge.call('GetQueue');
  assert.deepEqual(paused.map((i) => i.state), ['paused', 'paused', 'paused']);
  const requestsAtPause = (await bridge.state()).chunkRequests;

  // A reload finds the queue as it was.
  await page.reload();
  await waitForDashboard(page);
  await page.locator('#download-queue .queue-item').nth(2).waitFor({ timeout: SLOW });
  assert.deepEqual(await names(page), ['Trailmakers 1_0', 'Trailmakers 1_2', 'Trailmakers 1_1']);
  assert.deepEqual(await states(page), ['Paused', 'Paused', 'Paused']);
  await screenshot(page, 'queue-paused-after-reload');
  assert.equal((await bridge.state()).chunkRequests, requestsAtPause, 'nothing moved while paused');

  // Resumed, the first finishes and leaves the queue; the third goes with its files.
  await item(page, '1_0').locator('.queue-toggle', { hasText: 'Resume' }).click();
  await item(page, '1_0').waitFor({ state: 'detached', timeout: 3 * SLOW });
  assert.ok(fs.existsSync(path.join(versionDir('1_0'), '.download_complete')));
  assert.equal(fs.statSync(path.join(versionDir('1_0'), FAKE_APP.largeFile)).size, 4 * 1024 * 1024);
  await item(page, '1_2').locator('.queue-remove').click();
  await item(page, '1_2').locator('.queue-delete').click();
  await item(page, '1_2').waitFor({ state: 'detached', timeout: SLOW });
  assert.equal(fs.existsSync(versionDir('1_2')), false, 'the removed version kept its files');
  assert.deepEqual(await states(page), ['Paused']);
  await item(page, '1_1').locator('.queue-remove').click();
  await item(page, '1_1').locator('.queue-keep').click();
  await page.locator('#download-queue').waitFor({ state: 'hidden', timeout: SLOW });
});

test('a download that does not fit is refused at once, saying what it needs and what is free', async () => {
  const small = await Bridge.start({
    dataDir: tempDir('data'),
    steamDir: makeSteamDir([{ appId: FAKE_APP.appId, folderName: 'Trailmakers' }]),
    catalogue: writeJson('catalogue', CATALOGUE),
    freeSpaceBytes: String(260 * 1024 * 1024),
  });
  try {
    const { page } = await openPage(small);
    await reachDashboard(page);
    await expand(page, 'trailmakers');
    const c = card(page, 'trailmakers', '1.0');
    await c.locator('.action-btn').click();
    const status = c.locator('.card-status.error');
    await status.waitFor({ timeout: SLOW });
    assert.match(await status.textContent(), /^not enough space for .*: the download needs [\d.]+ MB \(\d+ bytes, and 268\.4 MB kept free\), only 272\.6 MB \(272629760 bytes\) is free there$/);
    const failed = item(page, '1_0');
    await failed.locator('.queue-state', { hasText: 'Failed' }).waitFor({ timeout: SLOW });
    assert.match(await failed.locator('.queue-error').textContent(), /272629760 bytes/);
    assert.equal((await small.state()).chunkRequests, 0, 'a chunk was asked for');
    await screenshot(page, 'queue-no-space');
  } finally {
    await small.stop();
  }
});

test('Download on a card while another runs puts it in the queue; it runs next and ends ready to play', async () => {
  // No stored version to copy chunks from: the first download takes its time on the network.
  for (const id of ['1_0', '1_1']) await bridge.call('UninstallVersion', 'Trailmakers', id);
  const { page } = await openPage(bridge);
  await reachDashboard(page);
  await bridge.call('QueueDownload', FAKE_APP.appId, DEPOTS, MANIFESTS, versionDir('1_2'));
  await item(page, '1_2').locator('.queue-state', { hasText: 'Downloading' }).waitFor({ timeout: SLOW });
  await expand(page, 'trailmakers');
  const c = card(page, 'trailmakers', '1.1');
  await c.locator('.action-btn').click();
  await c.locator('.progress-text', { hasText: 'Queued' }).waitFor({ timeout: SLOW });
  await item(page, '1_1').locator('.queue-state', { hasText: 'Queued' }).waitFor({ timeout: SLOW });
  assert.deepEqual(await names(page), ['Trailmakers 1_2', 'Trailmakers 1_1']);
  await screenshot(page, 'queue-card-queued');
  await c.locator('.action-btn', { hasText: /^ Play$/ }).waitFor({ timeout: 3 * SLOW });
  for (const id of ['1_1', '1_2']) assert.ok(fs.existsSync(path.join(versionDir(id), '.download_complete')), id);
  await page.locator('#download-queue').waitFor({ state: 'hidden', timeout: SLOW });
});
