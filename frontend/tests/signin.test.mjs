// Sign-in as a person does it, against the real session, fake Web API and fake CM.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { test, Bridge, openPage, removeTemporaries, screenshot, SLOW, closePages } from './lib/harness.mjs';
import { USER, PASSWORD, signInWithPassword, waitForDashboard, settledColour } from './lib/flows.mjs';

let bridges = [];

async function freshBridge() {
  const bridge = await Bridge.start();
  bridges.push(bridge);
  return bridge;
}
async function page(bridge) {
  const session = await openPage(bridge);
  return session.page;
}

afterEach(async () => {
  await closePages();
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
  // The success shows only for a moment before the dashboard: seen from inside the page.
  await p.evaluate(() => {
    const button = document.getElementById('login-btn');
    new MutationObserver(() => {
      const status = document.getElementById('login-status');
      if (button.textContent === 'Success!' && !window.kvSuccess) window.kvSuccess = { text: status.textContent, ok: status.classList.contains('ok'), at: performance.now() };
    }).observe(button, { childList: true, characterData: true, subtree: true });
  });
  await p.click('#login-btn');
  await waitForDashboard(p);
  const success = await p.evaluate(() => window.kvSuccess);
  assert.equal(success?.text, 'Logged in successfully!');
  assert.equal(success.ok, true, 'in the main text colour');
  assert.equal(await bridge.call('GetSavedUsername'), USER);

  // The program is signed in already, so the splash may be up only until the list is in (before
  // its logo has even loaded, on a busy machine): the page notes every view it shows from its start.
  const second = (await openPage(null)).page;
  await second.addInitScript(() => {
    window.kvViews = [];
    new MutationObserver(() => {
      const now = document.querySelector('.splash .splash-logo') ? 'splash' : document.querySelector('#login-btn') ? 'login' : null;
      if (now && window.kvViews.at(-1) !== now) window.kvViews.push(now);
    }).observe(document, { childList: true, subtree: true });
  });
  await second.goto(bridge.url);
  await waitForDashboard(second);
  assert.deepEqual(await second.evaluate(() => window.kvViews), ['splash']);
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

// Where the code comes from, as Steam says it: by e-mail (the Web API's offer, or the connection
// manager's AccountLogonDenied) or from the Steam app's authenticator (AccountLogonDeniedNeedTwoFactorCode).
for (const [how, script, refusal, status, hint] of [
  ['the Web API offers an e-mail code', { confirmation: 'email', tokensOnlyAfterCode: true }, null, /Steam has sent the code to your e-mail\.$/, 'Code from your e-mail'],
  ['the logon wants an e-mail code', { confirmation: 'none' }, 63, /Steam has sent the code to your e-mail\.$/, 'Code from your e-mail'],
  ['the logon wants the app\'s code', { confirmation: 'none' }, 85, /^Steam Guard code required: enter the code the Steam Mobile App shows/, 'Code from the Steam app'],
]) {
  test(`the guard prompt says where the code comes from when ${how}`, async () => {
    const bridge = await freshBridge();
    await bridge.scriptSignIn(script);
    if (refusal) await bridge.refuseNextLogon(refusal);
    const p = await page(bridge);
    await p.locator('#login-btn').waitFor();
    await p.fill('#username', USER);
    await p.fill('#password', PASSWORD);
    await p.click('#login-btn');
    await p.locator('#guard-group').waitFor({ timeout: SLOW });
    assert.match(await p.textContent('#login-status'), status);
    assert.equal(await p.getAttribute('#authcode', 'placeholder'), hint);
    assert.equal(await p.evaluate(() => document.activeElement?.id), 'authcode');
    if (refusal === 85) await screenshot(p, 'signin-guard-app-code');
  });
}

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

// A limit of the kind a person notices, stretched on a machine known to be slow.
const patient = (ms) => ms * (Number(process.env.KV_TEST_TIME_SCALE) || 1);

test('a refused password is answered within 2 s of the click with the result\'s name and gives the button back', async () => {
  const bridge = await freshBridge();
  // Steam answers a wrong password with an empty body and its verdict in x-eresult; polling that
  // session would last a minute.
  await bridge.scriptSignIn({ refusePassword: true, pendingPolls: 1000 });
  const p = await page(bridge);
  await p.locator('#login-btn').waitFor();
  await p.fill('#username', USER);
  await p.fill('#password', 'wrong password');
  const clicked = Date.now();
  await p.click('#login-btn');
  await p.locator('#login-status', { hasText: 'Login failed: InvalidPassword' }).waitFor({ timeout: 2 * SLOW });
  const took = Date.now() - clicked;
  assert.ok(took < patient(2000), `answered after ${took} ms`);
  assert.equal(await p.textContent('#login-status'), 'Login failed: InvalidPassword');
  assert.equal((await bridge.webApiRecord()).polls, 0);
  await settledColour(p.locator('#login-status'), 'color', DANGER);
  assert.equal(await p.textContent('#login-btn'), 'Login');
  assert.equal(await p.isEnabled('#login-btn'), true);
  assert.equal(await bridge.call('GetSavedUsername'), '');
});

test('a connection lost on the dashboard keeps it, offline, and signs in again with the saved token', async () => {
  const bridge = await freshBridge();
  const p = await page(bridge);
  await signInWithPassword(p);
  await p.evaluate(() => {
    window.notReloaded = true;
  });
  await bridge.dropConnection();
  await p.locator('#offline-banner').waitFor({ timeout: SLOW });
  assert.equal(await p.locator('.expired-panel').count(), 0);
  assert.equal(await p.textContent('#offline-action-btn'), 'Retry');
  await screenshot(p, 'connection-lost-banner');
  // The next try signs in with the token that was kept, in place.
  await p.locator('#offline-banner').waitFor({ state: 'detached', timeout: SLOW });
  assert.equal(await p.evaluate(() => window.notReloaded), true);
  assert.equal(await bridge.call('GetSavedUsername'), USER);
});

test('a logon refused behind the splash shows the expired view, signs out and returns to the sign-in view', async () => {
  const bridge = await freshBridge();
  const first = await page(bridge);
  await signInWithPassword(first);
  await bridge.refuseNextLogon(5);
  const p = await page(bridge);
  const panel = p.locator('.expired-panel');
  await panel.waitFor();
  assert.equal(await panel.locator('h2').textContent(), 'Session Expired');
  const lines = await panel.locator('p').allTextContents();
  assert.equal(lines[0], 'Your Steam session has expired or the login failed.');
  assert.equal(lines[2], 'Returning to login screen...');
  await settledColour(panel, 'borderTopColor', DANGER);
  await screenshot(p, 'session-expired');
  await p.locator('#login-btn').waitFor({ timeout: SLOW });
  assert.equal(await bridge.call('GetSavedUsername'), '');
});

test('Enter signs in from the password field, the code field takes the focus, and Enter there sends the code', async () => {
  const bridge = await freshBridge();
  await bridge.scriptSignIn({ confirmation: 'email', tokensOnlyAfterCode: true });
  const p = await page(bridge);
  await p.locator('#login-btn').waitFor();
  await p.fill('#username', USER);
  await p.fill('#password', PASSWORD);
  await p.press('#password', 'Enter');
  await p.locator('#guard-group').waitFor();
  await p.waitForFunction(() => document.activeElement?.id === 'authcode');
  await p.keyboard.type('K7QX2');
  await p.keyboard.press('Enter');
  await waitForDashboard(p);
  const record = await bridge.webApiRecord();
  assert.deepEqual(record.codes.map((c) => c.code), ['K7QX2']);
});

test('Cancel ends a wait for approval in the mobile app and gives the form back', async () => {
  const bridge = await freshBridge();
  await bridge.scriptSignIn({ confirmation: 'device', pendingPolls: 1000 });
  const p = await page(bridge);
  await p.locator('#login-btn').waitFor();
  await p.fill('#username', USER);
  await p.fill('#password', PASSWORD);
  await p.click('#login-btn');
  await p.locator('#login-btn.pending').waitFor();
  // It polls (every 500 ms behind the bridge) until the cancel.
  const polling = async () => (await bridge.webApiRecord()).polls;
  const end = Date.now() + SLOW;
  while ((await polling()) < 1) {
    assert.ok(Date.now() < end, 'no poll before the cancel');
    await new Promise((r) => setTimeout(r, 100));
  }
  await p.click('#cancel-login-btn');
  await p.locator('#login-btn:not(.pending)', { hasText: 'Secure Login' }).waitFor();
  assert.equal(await p.isEnabled('#login-btn'), true);
  assert.equal(await p.locator('#cancel-login-btn').isVisible(), false);
  assert.equal(await p.textContent('#login-status'), 'Sign-in cancelled.');
  const atCancel = await polling();
  await new Promise((r) => setTimeout(r, 2000));
  assert.ok((await polling()) <= atCancel + 1, 'polling went on after the cancel');
  // The form works again.
  await bridge.scriptSignIn({ confirmation: 'none' });
  await p.click('#login-btn');
  await waitForDashboard(p);
});

test('the Steam app tab draws the QR code, redraws it when Steam renews it, and a scan signs in', async () => {
  const bridge = await freshBridge();
  const p = await page(bridge);
  await p.locator('#login-btn').waitFor();
  await p.click('#tab-qr');
  assert.equal(await p.getAttribute('#tab-qr', 'aria-selected'), 'true');
  assert.equal(await p.locator('#password-panel').isVisible(), false);
  const image = p.locator('#qr-image');
  await image.waitFor();
  const first = await image.getAttribute('src');
  assert.match(first, /^data:image\/svg\+xml;base64,/);
  // The picture is drawn, square and whole inside the window.
  await p.waitForFunction(() => document.getElementById('qr-image').naturalWidth > 0);
  const box = await image.boundingBox();
  assert.ok(box.width >= 150 && Math.abs(box.width - box.height) < 1 && box.x >= 0 && box.x + box.width <= 360, JSON.stringify(box));
  await screenshot(p, 'signin-qr');
  await bridge.test('qr/renew');
  await p.waitForFunction((was) => document.getElementById('qr-image').getAttribute('src') !== was, first);
  await bridge.test('qr/scan');
  await waitForDashboard(p);
  assert.equal(await bridge.call('GetSavedUsername'), USER);
  assert.equal((await bridge.webApiRecord()).qrSessions, 1);
});

test('Cancel on the Steam app tab goes back to the form, and a later scan signs nobody in', async () => {
  const bridge = await freshBridge();
  const p = await page(bridge);
  await p.locator('#login-btn').waitFor();
  await p.click('#tab-qr');
  await p.locator('#qr-image').waitFor();
  await p.click('#qr-cancel-btn');
  await p.locator('#password-panel').waitFor();
  assert.equal(await p.getAttribute('#tab-password', 'aria-selected'), 'true');
  assert.equal(await p.locator('#qr-panel').isVisible(), false);
  await bridge.test('qr/scan');
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(await p.locator('#main-content').count(), 0);
  assert.equal(await bridge.call('GetSavedUsername'), '');
});
