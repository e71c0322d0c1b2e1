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
  await s.locator('.game-header').click();
  await assert.doesNotReject(s.and(page.locator('.expanded')).waitFor());
  return s;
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
