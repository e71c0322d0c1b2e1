// A download as a person watches it on its card, with every chunk of the content server slowed
// down: bytes, speed and time left moving inside a large file, Cancel and a resume, and a failure's
// reason on the card.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, Bridge, openPage, makeSteamDir, writeJson, tempDir, removeTemporaries, screenshot, SLOW, closePages } from './lib/harness.mjs';
import { reachDashboard, expand, card } from './lib/flows.mjs';
import { FAKE_APP } from './lib/fixtures.mjs';
import { lowContrast } from './lib/contrast.mjs';

const CATALOGUE = [
  {
    id: 'trailmakers', name: 'Trailmakers', appId: FAKE_APP.appId, depotId: FAKE_APP.depots[0],
    additionalDepotIds: [...FAKE_APP.depots.slice(1), FAKE_APP.largeDepot], folderName: 'Trailmakers', imageUrl: '',
    versions: [
      { id: '2_0', name: 'Three depots', description: 'With a large file', changelog: '', manifestId: FAKE_APP.manifests[0], additionalManifestIds: [...FAKE_APP.manifests.slice(1), FAKE_APP.largeManifest] },
      { id: '0_1', name: 'Not on the server', description: 'Fails', changelog: '', manifestId: FAKE_APP.missingManifestId },
    ],
  },
];
// 4 chunks of a file in flight at once: the large file takes 16 rounds of this (4 s), time enough to
// look at it and press Cancel on a loaded machine.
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

async function dashboard() {
  const session = await openPage(bridge);
  await reachDashboard(session.page);
  await expand(session.page, 'trailmakers');
  return session.page;
}

// Every text the card's progress line shows, and every event the page was sent, kept in the page.
async function watch(page, c) {
  await page.evaluate((token) => {
    window.kvEvents = [];
    const source = new EventSource(`/bridge/events?token=${encodeURIComponent(token)}`);
    source.addEventListener('download-progress', (e) => window.kvEvents.push(JSON.parse(e.data)));
    window.kvSource = source;
  }, bridge.token);
  await c.evaluate((node) => {
    node.kvTexts = [];
    new MutationObserver(() => {
      const text = node.querySelector('.progress-text')?.textContent;
      if (text && node.kvTexts.at(-1) !== text) node.kvTexts.push(text);
    }).observe(node, { childList: true, characterData: true, subtree: true });
  });
  return {
    texts: () => c.evaluate((node) => node.kvTexts),
    events: () => page.evaluate(() => window.kvEvents),
  };
}

const BYTES = /^(\d+(?:\.\d)?) (B|KB|MB) of (\d+(?:\.\d)?) MB(?: · (\d+(?:\.\d)?) (B|KB|MB)\/s)?(?: · (\d+ s|\d+ min) left)?$/;

test('progress shows bytes, speed and time left, moving inside a large file; Cancel stops it and a second Download completes it', async () => {
  const page = await dashboard();
  const c = card(page, 'trailmakers', '2.0');
  const button = c.locator('.action-btn');
  const seen = await watch(page, c);
  await button.click();
  await c.locator('.action-btn', { hasText: /^Cancel$/ }).waitFor();
  await c.locator('.progress-bar').waitFor();
  // Well into the large file (the last depot), not yet at its end.
  const large = FAKE_APP.largeFile.replaceAll('/', '\\');
  await page.waitForFunction((name) => window.kvEvents.filter((e) => e.filename === name).length >= 3, large, { timeout: SLOW });
  await page.waitForFunction(() => /\/s/.test(document.querySelector('.download-progress .progress-text')?.textContent ?? ''), null, { timeout: SLOW });
  await screenshot(page, 'download-in-progress');
  assert.deepEqual(await lowContrast(page), []);
  const bar = Number(await c.locator('.progress-bar').getAttribute('aria-valuenow'));
  assert.ok(bar > 0 && bar < 100, `bar at ${bar}`);

  await button.click();
  await c.locator('.card-status', { hasText: /^Cancelled$/ }).waitFor({ timeout: SLOW });
  assert.equal(await button.textContent(), ' Download');
  assert.equal(await button.isEnabled(), true);
  assert.equal(await c.locator('.download-progress').count(), 0);
  assert.equal(fs.existsSync(path.join(versionDir('2_0'), '.download_complete')), false);
  // The first two depots were finished before the cancel and stay.
  for (const file of FAKE_APP.files) assert.ok(fs.existsSync(path.join(versionDir('2_0'), file)), file);

  const events = await seen.events();
  const inLarge = events.filter((e) => e.filename === large);
  const total = events[0].bytesTotal;
  assert.ok(inLarge.length >= 3, `events in the large file: ${inLarge.length}`);
  for (const e of inLarge) assert.ok(e.bytesDone < total, 'the large file was not finished');
  const done = inLarge.map((e) => e.bytesDone);
  assert.deepEqual(done, [...done].sort((a, b) => a - b));
  assert.ok(done.at(-1) > done[0], 'bytes move inside the file');
  assert.ok(inLarge.some((e) => e.bytesPerSecond > 0));
  const texts = await seen.texts();
  const shown = texts.filter((t) => BYTES.test(t));
  assert.ok(shown.length >= 3, `progress texts: ${texts.join(' | ')}`);
  assert.ok(shown.some((t) => / · \d+(\.\d)? (B|KB|MB)\/s · \d+ (s|min) left$/.test(t)), `speed and time left: ${shown.join(' | ')}`);
  assert.match(shown[0], / of 4\.9 MB/);

  // A second Download resumes: the finished files are not fetched again.
  const before = (await bridge.state()).chunkRequests;
  await button.click();
  assert.equal(await c.locator('.card-status').count(), 0, 'the next action clears the note');
  await c.locator('.action-btn', { hasText: /^ Play$/ }).waitFor({ timeout: 3 * SLOW });
  const fetched = (await bridge.state()).chunkRequests - before;
  assert.ok(fetched <= 64, `chunks fetched by the resume: ${fetched}`);
  assert.equal(fs.statSync(path.join(versionDir('2_0'), FAKE_APP.largeFile)).size, 4 * 1024 * 1024);
  assert.ok(fs.existsSync(path.join(versionDir('2_0'), '.download_complete')));
  await page.evaluate(() => window.kvSource.close());
});

test('a failed download shows its reason on the card until the next action there', async () => {
  const page = await dashboard();
  const c = card(page, 'trailmakers', '0.1');
  const button = c.locator('.action-btn');
  await button.click();
  await c.locator('.action-btn', { hasText: 'Download Failed' }).waitFor({ timeout: SLOW });
  const status = c.locator('.card-status.error');
  await status.waitFor();
  const reason = await status.textContent();
  assert.match(reason, /^failed to get manifest for depot 585421: /);
  assert.equal(await status.getAttribute('title'), reason);
  // It stays inside the card.
  const [box, cardBox] = [await status.boundingBox(), await c.boundingBox()];
  assert.ok(box.x >= cardBox.x && box.x + box.width <= cardBox.x + cardBox.width + 0.5, 'the reason wraps inside the card');
  await c.scrollIntoViewIfNeeded();
  await screenshot(page, 'download-failed-card');
  assert.deepEqual(await lowContrast(page), []);
  // The next Download takes the reason away; its own failure brings a new one (maybe at once).
  await status.evaluate((e) => e.setAttribute('data-earlier', ''));
  await button.click();
  await c.locator('.card-status.error:not([data-earlier])').waitFor({ timeout: SLOW });
  assert.equal(await c.locator('.card-status[data-earlier]').count(), 0);
});
