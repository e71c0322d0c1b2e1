// Steps several tests share: signing in through the page and finding cards.
import assert from 'node:assert/strict';
import { SLOW } from './harness.mjs';

// The fake Web API's account.
export const USER = 'gabe';
export const PASSWORD = 'hunter2';

export async function waitForDashboard(page) {
  await page.locator('#main-content').waitFor({ timeout: SLOW });
  // The list is rendered once the settings have come back.
  await page.waitForFunction(() => document.querySelector('#main-content')?.childElementCount > 0, null, { timeout: SLOW });
}

export async function signInWithPassword(page, { user = USER, password = PASSWORD } = {}) {
  await page.locator('#login-btn').waitFor();
  await page.fill('#username', user);
  await page.fill('#password', password);
  await page.click('#login-btn');
  await waitForDashboard(page);
}

export function section(page, gameId) {
  return page.locator(`#game-section-${gameId}`);
}

export async function expand(page, gameId) {
  const s = section(page, gameId);
  const bridge = page.kvBridge;
  const mark = bridge ? bridge.stderr.length : 0;
  // Its cards are built at the first opening, which asks the program for the builds' headers.
  const first = (await s.locator('.version-card, .no-versions').count()) === 0;
  await s.locator('.game-header').click();
  await assert.doesNotReject(s.and(page.locator('.expanded')).waitFor());
  if (bridge && first) await listSettled(page, bridge, mark);
  return s;
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// What a game's first opening fetches (its builds' dates and sizes, drawn as a line on each card)
// has come and been drawn: a click right after the opening could land where a late line has just
// moved the cards. From the bridge's log (mark: its length before the opening).
async function listSettled(page, bridge, mark) {
  const log = () => bridge.stderr.slice(mark);
  const end = Date.now() + SLOW;
  while (!/bridge: call LoadVersionHeaders #\d+ (answered|failed)/.test(log())) {
    if (Date.now() > end) throw new Error('the page did not ask for the builds\' headers');
    await pause(20);
  }
  // Every list event it caused has been sent to the page by then.
  await bridge.testGet('settled');
  for (;;) {
    const text = log();
    const last = Math.max(text.lastIndexOf('event builds-changed'), text.lastIndexOf('event games-changed'));
    if (last < 0) break;
    // The page answers one with the list: asked for after it, and answered.
    const after = text.slice(last);
    const asked = [...after.matchAll(/call GetCuratedGames #(\d+)\n/g)].map((m) => m[1]);
    if (asked.some((n) => after.includes(`call GetCuratedGames #${n} answered`))) break;
    if (Date.now() > end) throw new Error('the page did not ask for the list again after its builds\' headers came');
    await pause(20);
  }
  while (page.kvListsPending > 0) {
    if (Date.now() > end) throw new Error('the list the page asked for did not reach it');
    await pause(20);
  }
  // A turn of the page's own after the answer came (no frame: some tests stop the page's clock).
  await page.evaluate(() => document.body.getBoundingClientRect().height);
}

// The card of a version, found by its badge text.
export function card(page, gameId, badge) {
  return section(page, gameId)
    .locator('.version-card')
    .filter({ has: page.locator('.version-badge', { hasText: new RegExp(`^${badge.replace(/[.]/g, '\\.')}$`) }) });
}

export async function visibleCardBadges(page, gameId) {
  return section(page, gameId).locator('.version-card:not([hidden]) .version-badge').allTextContents();
}

// The dashboard, by the saved login when there is one, else by the password.
export async function reachDashboard(page) {
  await page.locator('#login-btn, .splash, #main-content').first().waitFor();
  if (await page.locator('#login-btn').count()) await signInWithPassword(page);
  else await waitForDashboard(page);
}

// A computed colour once its transition has run, with the pointer moved off the element first.
export async function settledColour(locator, property, expected) {
  await locator.page().mouse.move(2, 2);
  const colour = () => locator.evaluate((e, p) => getComputedStyle(e)[p], property);
  const end = Date.now() + SLOW;
  while ((await colour()) !== expected) {
    if (Date.now() > end) assert.equal(await colour(), expected);
    await new Promise((r) => setTimeout(r, 50));
  }
}
