// Sign-in as a person does it, against the real session, fake Web API and fake CM.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { Bridge, openPage, removeTemporaries, screenshot, SLOW } from './lib/harness.mjs';
import { USER, PASSWORD, signInWithPassword, waitForDashboard, settledColour } from './lib/flows.mjs';

let opened = [];
let bridges = [];

async function freshBridge() {
  const bridge = await Bridge.start();
  bridges.push(bridge);
  return bridge;
}
async function page(bridge) {
  const session = await openPage(bridge);
  opened.push(session);
  return session.page;
}

afterEach(async () => {
  for (const p of opened) await p.close();
  opened = [];
  for (const b of bridges) await b.stop();
  bridges = [];
});
after(removeTemporaries);

const DANGER = 'rgb(239, 68, 68)';

test('a password sign-in reaches the dashboard, and the next start signs in with the saved token behind the splash', async () => {
  const bridge = await freshBridge();
  const p = await page(bridge);
  await p.locator('#login-btn').waitFor();
  assert.equal(await p.title(), 'Kavrimonde');
  assert.equal(await p.locator('.login-intro').textContent(), 'Log in with Steam to jump back into your favorite classic game versions!');
  assert.deepEqual(await p.locator('.login-view label').allTextContents(), ['Steam Username', 'Steam Password', 'Steam Guard Code']);
  assert.equal(await p.getAttribute('#username', 'placeholder'), 'Enter username');
  assert.equal(await p.getAttribute('#password', 'placeholder'), 'Enter password');
  assert.equal(await p.getAttribute('#authcode', 'placeholder'), 'Check email or app');
  assert.equal(await p.getAttribute('#password', 'type'), 'password');
  assert.equal(await p.locator('#guard-group').isVisible(), false);
  assert.equal(await p.textContent('#login-btn'), 'Secure Login');
  assert.equal(await p.getAttribute('.login-logo', 'alt'), 'Kavrimonde Logo');
  await screenshot(p, 'signin');

  await p.fill('#username', USER);
  await p.click('#login-btn');
  assert.equal(await p.textContent('#login-status'), 'Please enter both username and password.');

  await p.fill('#password', PASSWORD);
  await p.click('#login-btn');
  await p.locator('#login-btn', { hasText: 'Success!' }).waitFor();
  assert.equal(await p.textContent('#login-status'), 'Logged in successfully!');
  await settledColour(p.locator('#login-status'), 'color', 'rgb(248, 249, 250)');
  await waitForDashboard(p);
  assert.equal(await bridge.call('GetSavedUsername'), USER);

  const second = await page(bridge);
  await second.locator('.splash .splash-logo').waitFor();
  await screenshot(second, 'splash');
  await waitForDashboard(second);
  assert.equal(await second.locator('#login-btn').count(), 0);
});

test('AccountLogonDenied asks for the Steam Guard code, and the code signs in', async () => {
  const bridge = await freshBridge();
  await bridge.scriptSignIn({ confirmation: 'email', tokensOnlyAfterCode: true });
  const p = await page(bridge);
  await p.locator('#login-btn').waitFor();
  await p.fill('#username', USER);
  await p.fill('#password', PASSWORD);
  await p.click('#login-btn');
  await p.locator('#login-status', { hasText: 'Steam Guard code or email verification required.' }).waitFor();
  await settledColour(p.locator('#login-status'), 'color', DANGER);
  assert.equal(await p.textContent('#login-btn'), 'Login');
  assert.equal(await p.isEnabled('#login-btn'), true);
  await p.locator('#guard-group').waitFor();
  await p.fill('#authcode', 'K7QX2');
  await p.click('#login-btn');
  await waitForDashboard(p);
  const record = await bridge.webApiRecord();
  assert.ok(record.codes.some((c) => c.code === 'K7QX2'), JSON.stringify(record));
});

test('approval in the mobile app shows the pending look until it is given', async () => {
  const bridge = await freshBridge();
  // Six polls half a second apart without tokens: about three seconds of waiting.
  await bridge.scriptSignIn({ confirmation: 'device', pendingPolls: 6 });
  const p = await page(bridge);
  await p.locator('#login-btn').waitFor();
  await p.fill('#username', USER);
  await p.fill('#password', PASSWORD);
  await p.click('#login-btn');
  const button = p.locator('#login-btn.pending');
  await button.waitFor();
  assert.equal(await button.textContent(), 'Waiting for Approval...');
  await settledColour(button, 'backgroundColor', 'rgb(186, 0, 51)');
  assert.notEqual(await p.textContent('#login-status'), '');
  await settledColour(p.locator('#login-status'), 'color', 'rgb(0, 210, 255)');
  await screenshot(p, 'signin-pending');
  await waitForDashboard(p);
});

test('a refused password says why and gives the button back', async () => {
  const bridge = await freshBridge();
  // Steam answers a wrong password with an empty sign-in session, which never yields tokens: the
  // session gives up after its polls.
  await bridge.scriptSignIn({ refusePassword: true, pendingPolls: 1000 });
  const p = await page(bridge);
  await p.locator('#login-btn').waitFor();
  await p.fill('#username', USER);
  await p.fill('#password', 'wrong password');
  await p.click('#login-btn');
  await p.locator('#login-status', { hasText: /^Login failed: ./ }).waitFor({ timeout: 2 * SLOW });
  await settledColour(p.locator('#login-status'), 'color', DANGER);
  assert.equal(await p.textContent('#login-btn'), 'Login');
  assert.equal(await p.isEnabled('#login-btn'), true);
  assert.equal(await bridge.call('GetSavedUsername'), '');
});

test('a connection lost on the dashboard shows the expired view, reloads and signs in again with the saved token', async () => {
  const bridge = await freshBridge();
  const p = await page(bridge);
  await signInWithPassword(p);
  await bridge.dropConnection();
  const panel = p.locator('.expired-panel');
  await panel.waitFor();
  assert.equal(await panel.locator('h2').textContent(), 'Session Expired');
  const lines = await panel.locator('p').allTextContents();
  assert.equal(lines[0], 'Your Steam session has expired or the login failed.');
  assert.match(lines[1], /^Connection Error: /);
  assert.equal(lines[2], 'Returning to login screen...');
  await settledColour(panel, 'borderTopColor', DANGER);
  await screenshot(p, 'session-expired');
  // The reload signs in with the token that was kept.
  await p.waitForEvent('load', { timeout: SLOW });
  await waitForDashboard(p);
  assert.equal(await bridge.call('GetSavedUsername'), USER);
});

test('a logon refused behind the splash signs out and returns to the sign-in view', async () => {
  const bridge = await freshBridge();
  const first = await page(bridge);
  await signInWithPassword(first);
  await bridge.refuseNextLogon(5);
  const p = await page(bridge);
  await p.locator('.expired-panel').waitFor();
  await p.locator('#login-btn').waitFor({ timeout: SLOW });
  assert.equal(await bridge.call('GetSavedUsername'), '');
});
