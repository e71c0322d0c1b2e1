// Steam's content server going away in the middle of a download, as on a dropped link: the card
// says that the download waits for the network, and once the server answers again the download
// goes on by itself (no Retry) to a version ready to play, byte for byte.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, openPage, screenshot, SLOW } from './lib/harness.mjs';
import { reachDashboard, expand, card } from './lib/flows.mjs';
import { FAKE_APP } from './lib/fixtures.mjs';
import { downloadBridge, fullVersion } from './lib/downloads.mjs';
import { lowContrast } from './lib/contrast.mjs';

const world = downloadBridge([fullVersion('3_0', 'Cut off')]);

test('a download cut off by the network waits on its card and completes by itself once the server is back', async () => {
  const { bridge } = world;
  const { page } = await openPage(bridge);
  await reachDashboard(page);
  await expand(page, 'trailmakers');
  const c = card(page, 'trailmakers', '3.0');
  await c.locator('.action-btn').click();
  // Into the large file, then the server goes.
  await page.waitForFunction(() => / of /.test(document.querySelector('.download-progress .progress-text')?.textContent ?? ''), null, { timeout: SLOW });
  await bridge.test('content/offline', { offline: true });
  await c.locator('.progress-text', { hasText: /^Waiting for the network/ }).waitFor({ timeout: SLOW });
  const item = page.locator('#download-queue .queue-item[data-key="Trailmakers/3_0"]');
  await item.locator('.queue-state', { hasText: 'Waiting for the network' }).waitFor({ timeout: SLOW });
  assert.equal(await c.locator('.action-btn').textContent(), 'Cancel');
  await c.scrollIntoViewIfNeeded();
  await screenshot(page, 'download-waiting-for-network');
  assert.deepEqual(await lowContrast(page), []);
  const queue = await bridge.call('GetQueue');
  assert.equal(queue[0].state, 'waiting-for-network');
  assert.equal(queue[0].errorKind, 'connection_lost');

  await bridge.test('content/offline', { offline: false });
  await c.locator('.action-btn', { hasText: /^ Play$/ }).waitFor({ timeout: 3 * SLOW });
  const dir = world.versionDir('3_0');
  assert.ok(fs.existsSync(path.join(dir, '.download_complete')));
  assert.equal(fs.statSync(path.join(dir, FAKE_APP.largeFile)).size, 4 * 1024 * 1024);
  // Every chunk of every file against the manifests' SHA-1s.
  const report = await bridge.call('VerifyVersion', 'Trailmakers', '3_0');
  assert.deepEqual(report.damaged, []);
  assert.equal(await c.locator('.card-status.error').count(), 0, 'no failure was shown');
  await page.locator('#download-queue').waitFor({ state: 'hidden', timeout: SLOW });
});
