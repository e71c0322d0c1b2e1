// Page speed over a large library, in Chromium through the loopback bridge and the real backend:
// 500 installed games with 30 versions each. Reports the render of the whole list, a search
// keystroke over it, and opening a section and typing inside it.
//   node bench/page/render.bench.mjs [--games 500] [--versions 30] [--runs 15]
// Needs build/shell/kavrimonde-test-bridge and the npm packages (scripts/page-tests installs them).
import fs from 'node:fs';
import path from 'node:path';
import { Bridge, openPage, makeSteamDir, writeJson, tempDir, removeTemporaries } from '../../frontend/tests/lib/harness.mjs';
import { USER, PASSWORD } from '../../frontend/tests/lib/flows.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const GAMES = arg('games', 500);
const VERSIONS = arg('versions', 30);
const RUNS = arg('runs', 15);

const words = ['Iron', 'Sky', 'River', 'Night', 'Star', 'Frost', 'Echo', 'Stone', 'Nova', 'Drift', 'Ember', 'Pixel'];
const games = [];
for (let g = 0; g < GAMES; g++) {
  const name = `${words[g % words.length]} ${words[(g * 7 + 3) % words.length]} ${g}`;
  const versions = [];
  for (let v = 0; v < VERSIONS; v++) {
    versions.push({
      id: `${Math.floor(v / 10)}_${v % 10}_${g % 7}`,
      name: v % 3 === 0 ? `${Math.floor(v / 10)}.${v % 10}.${g % 7}` : `v${Math.floor(v / 10)}.${v % 10}.${g % 7} - Update ${v}`,
      description: `Build ${v} of ${name}`,
      changelog: v % 2 ? `Changes in build ${v}\nMore fixes` : '',
      manifestId: String(1000000 + v),
    });
  }
  games.push({ id: `g${g}`, name, appId: String(100000 + g), depotId: String(200000 + g), folderName: `Game${g}`, imageUrl: `http://127.0.0.1:9/cover/${g}.jpg`, versions });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms, min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)} (n=${xs.length})`;

// The same document as the disk copy: on a loaded machine the first fetch of ~3 MB may miss the
// catalogue's 2-second limit, and the program then reads the copy.
const dataDir = tempDir('data');
fs.writeFileSync(path.join(dataDir, 'games_cache.json'), JSON.stringify(games));
const bridge = await Bridge.start({
  dataDir,
  steamDir: makeSteamDir(games.map((g) => ({ appId: g.appId, folderName: g.folderName }))),
  catalogue: writeJson('catalogue', games),
});
// The program reads the disk copy: the fake catalogue server would brotli-compress the ~3 MB
// document for the program's first load, seconds of a core in the bridge's own process while the
// timings below run.
await bridge.test('catalogue', { status: 500, body: '' });
// Chromium's own Accept-Encoding: the loopback bridge gzips large answers at zlib's fastest level.
const session = await openPage(bridge);
try {
  const page = session.page;
  // Sign-in to a drawn list: from the click on the button to the frame after the last game is in,
  // both in the page's own clock. Playwright's click first waits for the view's rise-in animation
  // to end (0.6 s), which no player waits for: a clock started before the click counted it.
  await page.locator('#login-btn').waitFor();
  await page.fill('#username', USER);
  await page.fill('#password', PASSWORD);
  await page.locator('#login-btn').click({ trial: true });
  await page.evaluate(() => {
    document.addEventListener('click', () => { window.kvClickedAt = performance.now(); }, { capture: true, once: true });
  });
  await page.click('#login-btn');
  const toDashboard = await page.evaluate(async (n) => {
    const until = performance.now() + 120_000;
    await new Promise((resolve, reject) => {
      const check = () => {
        if (document.querySelectorAll('.game-section').length === n) resolve();
        else if (performance.now() > until) reject(new Error(`the dashboard did not list ${n} games`));
        else requestAnimationFrame(check);
      };
      check();
    });
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return Math.round(performance.now() - window.kvClickedAt);
  }, GAMES);
  const shown = await page.locator('.game-section').count();
  if (shown !== GAMES) throw new Error(`expected ${GAMES} games on the dashboard, saw ${shown}`);

  // Timing inside the page: from the start of the work to the next frame after it.
  await page.evaluate(() => {
    window.nextFrame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  });

  const fetchAndRender = [];
  const render = [];
  for (let i = 0; i < RUNS; i++) {
    fetchAndRender.push(
      await page.evaluate(async () => {
        const { call } = await import('./bridge.js');
        const { renderGames } = await import('./render.js');
        const { setCatalogue } = await import('./state.js');
        const t0 = performance.now();
        const list = setCatalogue(await call('GetCuratedGames'));
        const settings = await call('GetSettings');
        renderGames(list, settings);
        document.body.offsetHeight;
        await window.nextFrame();
        return performance.now() - t0;
      }),
    );
    render.push(
      await page.evaluate(async () => {
        const { renderGames } = await import('./render.js');
        const { state, setCatalogue } = await import('./state.js');
        // New records, as after a fetch, so nothing built before is taken again.
        const fresh = setCatalogue(structuredClone(state.catalogue));
        const t0 = performance.now();
        renderGames(fresh, state.settings);
        document.body.offsetHeight;
        await window.nextFrame();
        return performance.now() - t0;
      }),
    );
  }

  // The same records again (the sections not yet opened are taken as they are).
  const rerender = [];
  for (let i = 0; i < RUNS; i++) {
    rerender.push(
      await page.evaluate(async () => {
        const { renderGames } = await import('./render.js');
        const { state } = await import('./state.js');
        const t0 = performance.now();
        renderGames(state.catalogue, state.settings);
        document.body.offsetHeight;
        await window.nextFrame();
        return performance.now() - t0;
      }),
    );
  }

  // A keystroke over the list: the input event to the frame after the filtered list is drawn (the
  // page filters in the event's handler; a keystroke that keeps the same games changes no node).
  const typeOnce = (text) =>
    page.evaluate(async (value) => {
      const input = document.getElementById('game-search');
      const t0 = performance.now();
      input.value = value;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      document.body.offsetHeight;
      await window.nextFrame();
      return performance.now() - t0;
    }, text);
  // A keystroke filters what the page holds: it must ask the program nothing.
  let callsWhileTyping = 0;
  const countCall = (request) => {
    if (new URL(request.url()).pathname === '/bridge/call') callsWhileTyping += 1;
  };
  page.on('request', countCall);
  const keystroke = [];
  const queries = ['s', 'st', 'sta', 'star', 'star ', 'star n', 'star ni', 'star nig', 'star nigh', 'star night'];
  for (let i = 0; i < Math.max(1, Math.round(RUNS / 5)); i++) {
    for (const q of queries) keystroke.push(await typeOnce(q));
    for (let n = queries.length - 2; n >= 0; n--) keystroke.push(await typeOnce(queries[n]));
    keystroke.push(await typeOnce(''));
  }

  page.off('request', countCall);

  // The same keystrokes with the window at a desktop's and a large screen's size (the list is a grid
  // of game cards there), and back at the window's first size.
  const byWidth = [];
  for (const size of [{ width: 360, height: 550 }, { width: 1280, height: 800 }, { width: 1920, height: 1080 }]) {
    await page.setViewportSize(size);
    await page.evaluate(() => window.nextFrame());
    const times = [];
    for (const q of queries) times.push(await typeOnce(q));
    for (let n = queries.length - 2; n >= 0; n--) times.push(await typeOnce(queries[n]));
    times.push(await typeOnce(''));
    byWidth.push([size, times]);
  }
  await page.setViewportSize({ width: 360, height: 550 });

  // Opening a section builds its 30 cards; a keystroke then filters only them.
  const expand = [];
  const inside = [];
  for (let i = 0; i < RUNS; i++) {
    expand.push(
      await page.evaluate(async (index) => {
        const header = document.querySelectorAll('.game-section .game-header')[index];
        const t0 = performance.now();
        header.click();
        document.body.offsetHeight;
        await window.nextFrame();
        return performance.now() - t0;
      }, i),
    );
    inside.push(
      await page.evaluate(async () => {
        const input = document.getElementById('game-search');
        const t0 = performance.now();
        input.value = 'update 1';
        input.dispatchEvent(new Event('input', { bubbles: true }));
        document.body.offsetHeight;
        await window.nextFrame();
        return performance.now() - t0;
      }),
    );
    // Collapsing clears the search and renders the whole list again.
    await page.evaluate(async () => {
      document.querySelector('.game-section.expanded .game-header').click();
      await window.nextFrame();
    });
  }

  // The backend's share: the same call from outside the browser, offering gzip as a browser does.
  const backendOnly = [];
  let onTheWire = 0;
  for (let i = 0; i < Math.max(9, RUNS); i++) {
    const t0 = performance.now();
    const res = await fetch(`${bridge.origin}/bridge/call`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Kv-Token': bridge.token, 'Accept-Encoding': 'gzip, deflate, br' },
      body: JSON.stringify({ method: 'GetCuratedGames', args: [] }),
    });
    const answer = await res.json();
    backendOnly.push(performance.now() - t0);
    onTheWire = Number(res.headers.get('content-length'));
    if (!Array.isArray(answer.result) || answer.result.length !== GAMES) throw new Error('GetCuratedGames did not list every game');
  }

  // For scale: every card of every game built at once (what an eager renderer would pay).
  const allCards = await page.evaluate(async () => {
    const t0 = performance.now();
    for (const h of document.querySelectorAll('.game-section .game-header')) h.click();
    document.body.offsetHeight;
    await window.nextFrame();
    return [performance.now() - t0, document.querySelectorAll('.version-card').length];
  });

  console.log(`page benchmark: ${GAMES} installed games x ${VERSIONS} versions, Chromium ${session.context.browser().version()}`);
  console.log(`  render of a freshly fetched list (renderer):     ${fmt(render)}`);
  console.log(`  render of the same list again:                   ${fmt(rerender)}`);
  console.log(`  fetch through the bridge + render:               ${fmt(fetchAndRender)}`);
  console.log(`  GetCuratedGames alone (from outside the page):  ${fmt(backendOnly)}, ${(onTheWire / 1e6).toFixed(3)} MB on the wire`);
  console.log(`  sign-in click to the drawn list (300 ms of it wait): ${toDashboard} ms`);
  console.log(`  search keystroke over the list:                  ${fmt(keystroke)}`);
  for (const [size, times] of byWidth) console.log(`    at ${size.width} x ${size.height}:`.padEnd(51) + fmt(times));
  console.log(`  bridge calls during the ${keystroke.length} keystrokes:              ${callsWhileTyping}`);
  console.log(`  open a section (30 cards built):                 ${fmt(expand)}`);
  console.log(`  search keystroke inside an open section:         ${fmt(inside)}`);
  console.log(`  opening all ${GAMES} sections (${allCards[1]} cards):          ${allCards[0].toFixed(1)} ms`);
  if (callsWhileTyping > 0) process.exitCode = 1;
} finally {
  await session.close();
  await bridge.stop();
  await removeTemporaries();
}
