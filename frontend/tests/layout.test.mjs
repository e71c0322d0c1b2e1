// The dashboard at the window's first size, a desktop's and a large screen's: one column in the
// small window; a grid of game cards from about 900 px up, in which an open game shows several games
// and fifteen or more versions without scrolling, and the whole letter bar.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { test, Bridge, openPage, makeSteamDir, writeJson, tempDir, removeTemporaries, screenshot, closePages } from './lib/harness.mjs';
import { reachDashboard, expand, section } from './lib/flows.mjs';
import { FAKE_APP } from './lib/fixtures.mjs';

const NAMES = ['Trailmakers', 'Astro Drift', 'Bolt Works', 'Cinder Vale', 'Echo Lane', 'Frost Pike', 'Glass Harbor', 'Hollow Star', 'Iron Rail', 'Jade Canal', 'Kite Race', 'Lumen Fall', 'Zed Runner', '7 Seas'];
const CATALOGUE = NAMES.map((name, g) => ({
  id: `g${g}`, name, appId: String(2000 + g), depotId: String(3000 + g), folderName: `Game${g}`, imageUrl: '',
  versions: Array.from({ length: name === 'Astro Drift' ? 15 : 3 }, (_, v) => ({
    id: `1_${v}`, name: `1.${v} Update ${v}`, description: `Build ${v}`, changelog: v % 2 ? 'Fixes' : '', manifestId: FAKE_APP.missingManifestId,
  })),
}));
// The first game in the list, opened: nothing is scrolled.
const OPEN = `g${NAMES.indexOf('Astro Drift')}`;

let bridge;
before(async () => {
  bridge = await Bridge.start({
    dataDir: tempDir('data'),
    steamDir: makeSteamDir(CATALOGUE.map((g) => ({ appId: g.appId, folderName: g.folderName }))),
    catalogue: writeJson('catalogue', CATALOGUE),
  });
});
after(async () => {
  await bridge?.stop();
  await removeTemporaries();
});
afterEach(async () => {
  await closePages();
});

// What lies wholly inside the list's visible box.
const seen = (page, selector) =>
  page.evaluate((s) => {
    const list = document.getElementById('main-content').getBoundingClientRect();
    return [...document.querySelectorAll(s)].filter((e) => {
      const r = e.getBoundingClientRect();
      return r.width > 0 && r.top >= list.top - 1 && r.bottom <= list.bottom + 1 && r.left >= list.left - 1 && r.right <= list.right + 1;
    }).length;
  }, selector);

const lettersInside = (page) =>
  page.evaluate(() => [...document.querySelectorAll('#alphabet-container .letter')].every((l) => {
    const r = l.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth;
  }));

test('index.html names every module the page loads, so that all are fetched at once and not import by import', async () => {
  const { page } = await openPage(bridge);
  await reachDashboard(page);
  const { loaded, preloaded } = await page.evaluate(() => ({
    loaded: performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname).filter((p) => p.endsWith('.js')),
    preloaded: [...document.querySelectorAll('link[rel=modulepreload]')].map((l) => new URL(l.href).pathname),
  }));
  assert.deepEqual([...new Set(loaded)].filter((p) => p !== '/main.js').sort(), [...preloaded].sort());
});

for (const size of [{ width: 360, height: 550 }, { width: 1280, height: 800 }, { width: 1920, height: 1080 }]) {
  test(`the dashboard at ${size.width} x ${size.height}`, async () => {
    const { page } = await openPage(bridge);
    await page.setViewportSize(size);
    await reachDashboard(page);
    await expand(page, OPEN);
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect.getComputedTiming().iterations === Infinity));
    await page.mouse.move(1, size.height - 1);
    await screenshot(page, `dashboard-${size.width}x${size.height}`);
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= size.width, `the page is ${width} px wide`);
    if (size.width < 900) {
      // One column: every card as wide as its game's banner.
      const [banner, cardBox] = await page.evaluate((id) => [document.querySelector(`#game-section-${id} .game-header`), document.querySelector(`#game-section-${id} .version-card`)].map((e) => e.getBoundingClientRect().width), OPEN);
      assert.ok(Math.abs(banner - cardBox) < 2, `card ${cardBox} px, banner ${banner} px`);
      return;
    }
    const versions = await seen(page, `#game-section-${OPEN} .version-card`);
    const games = await seen(page, '.game-section .game-header');
    assert.ok(versions >= 15, `${versions} versions in view`);
    assert.ok(games >= 3, `${games} games in view`);
    assert.ok(await lettersInside(page), 'the whole letter bar is in the window');
    // A letter jump lands on its game.
    await page.locator('#alphabet-container .letter.active', { hasText: 'Z' }).click();
    await page.waitForFunction(() => {
      const list = document.getElementById('main-content').getBoundingClientRect();
      const zed = document.querySelector('#letter-target-Z + .game-section .game-header').getBoundingClientRect();
      return zed.top >= list.top - 1 && zed.bottom <= list.bottom + 1;
    });
  });
}
