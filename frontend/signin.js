// The sign-in view: the password form and the QR code to scan with the Steam app (two tabs), the
// waits that can be cancelled, and, after a failed connection, Retry and Continue offline.
import { call } from './bridge.js';
import { el, errorText } from './dom.js';
import { Kind } from './errors.js';

const $ = (id) => document.getElementById(id);

// Set by main.js: what "Continue offline" does.
let goOffline = () => {};
// The saved login's name, shown again when it could not connect.
let savedName = '';

function field(label, input) {
  return el('div', { class: 'input-group' }, el('label', { for: input.id, text: label }), input);
}

function tab(id, text, panel, selected) {
  return el('button', { id, class: 'login-tab', type: 'button', role: 'tab', 'aria-controls': panel, 'aria-selected': String(selected), tabindex: selected ? '0' : '-1', text });
}

// options: { logo, savedName, onOffline }
export function buildLogin(options) {
  goOffline = options.onOffline;
  savedName = options.savedName ?? '';
  const username = el('input', { id: 'username', type: 'text', placeholder: 'Enter username', autocomplete: 'off', spellcheck: 'false' });
  const password = el('input', { id: 'password', type: 'password', placeholder: 'Enter password', autocomplete: 'off' });
  const authcode = el('input', { id: 'authcode', type: 'text', placeholder: 'Check email or app', autocomplete: 'off', spellcheck: 'false' });
  const guard = field('Steam Guard Code', authcode);
  guard.id = 'guard-group';
  guard.hidden = true;
  const button = el('button', { id: 'login-btn', class: 'btn login-btn', type: 'submit', text: 'Secure Login', 'data-fkey': 'login' });
  const cancel = el('button', { id: 'cancel-login-btn', class: 'btn secondary-btn cancel-btn', type: 'button', text: 'Cancel', hidden: true, 'data-fback': 'login' });
  cancel.addEventListener('click', () => cancelWait('password'));
  // A form, so that Enter in any of its fields signs in.
  const form = el(
    'form',
    { id: 'password-panel', class: 'login-panel', role: 'tabpanel', 'aria-labelledby': 'tab-password', novalidate: true },
    field('Steam Username', username),
    field('Steam Password', password),
    guard,
    el('div', { class: 'login-actions' }, button, cancel),
  );
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (button.getAttribute('aria-disabled') !== 'true') signIn();
  });
  username.value = savedName;

  const qrImage = el('img', { id: 'qr-image', class: 'qr-image', alt: 'QR code to scan with the Steam Mobile App', hidden: true });
  const qrWait = el('div', { id: 'qr-wait', class: 'qr-wait', text: 'Preparing the code...' });
  const qrCancel = el('button', { id: 'qr-cancel-btn', class: 'btn secondary-btn', type: 'button', text: 'Cancel' });
  qrCancel.addEventListener('click', () => cancelWait('qr'));
  const qrAgain = el('button', { id: 'qr-again-btn', class: 'btn', type: 'button', text: 'Show a New Code', hidden: true });
  qrAgain.addEventListener('click', beginQR);
  const qrPanel = el(
    'div',
    { id: 'qr-panel', class: 'login-panel qr-panel', role: 'tabpanel', 'aria-labelledby': 'tab-qr', hidden: true },
    el('div', { class: 'qr-frame' }, qrImage, qrWait),
    el('p', { class: 'qr-hint', text: 'Open the Steam Mobile App and scan this code to sign in.' }),
    el('div', { class: 'login-actions' }, qrAgain, qrCancel),
  );

  const tabs = el('div', { class: 'login-tabs', role: 'tablist', 'aria-label': 'How to sign in' }, tab('tab-password', 'Password', 'password-panel', true), tab('tab-qr', 'Sign in with the Steam app', 'qr-panel', false));
  tabs.addEventListener('click', (event) => {
    const chosen = event.target.closest('.login-tab');
    if (chosen) chooseTab(chosen.id === 'tab-qr' ? 'qr' : 'password');
  });
  tabs.addEventListener('keydown', (event) => {
    if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
    event.preventDefault();
    chooseTab(activeTab() === 'qr' ? 'password' : 'qr');
    $(activeTab() === 'qr' ? 'tab-qr' : 'tab-password').focus();
  });

  const retry = el('button', { id: 'retry-btn', class: 'btn secondary-btn', type: 'button', text: 'Retry', hidden: true, 'data-fback': 'offline' });
  retry.addEventListener('click', retrySaved);
  const offline = el('button', { id: 'offline-btn', class: 'btn secondary-btn', type: 'button', text: 'Continue offline', 'data-fkey': 'offline' });
  offline.addEventListener('click', () => goOffline());
  const view = el(
    'div',
    { class: 'login-view' },
    options.logo,
    el('p', { class: 'login-intro', text: 'Log in with Steam to jump back into your favorite classic game versions!' }),
    tabs,
    form,
    qrPanel,
    el('div', { id: 'login-status', class: 'login-status', role: 'status' }),
    el('div', { id: 'offline-actions', class: 'offline-actions', hidden: true }, retry, offline),
  );
  return view;
}

function activeTab() {
  return $('qr-panel')?.hidden === false ? 'qr' : 'password';
}

function markTab(which) {
  for (const [id, name] of [['tab-password', 'password'], ['tab-qr', 'qr']]) {
    $(id).setAttribute('aria-selected', String(name === which));
    $(id).tabIndex = name === which ? 0 : -1;
  }
}

function chooseTab(which) {
  if (which === activeTab()) return;
  // Leaving a tab ends the wait it began.
  if (which === 'password') {
    call('CancelLogin').catch((err) => console.error('Cancel failed', err));
    showPasswordPanel();
    setStatus('', '');
    return;
  }
  cancelPasswordWait();
  $('password-panel').hidden = true;
  $('qr-panel').hidden = false;
  markTab('qr');
  beginQR();
}

function showPasswordPanel() {
  $('qr-panel').hidden = true;
  $('password-panel').hidden = false;
  markTab('password');
  resetLoginButton('Secure Login');
}

async function beginQR() {
  const image = $('qr-image');
  image.hidden = true;
  image.removeAttribute('src');
  $('qr-wait').hidden = false;
  $('qr-wait').textContent = 'Preparing the code...';
  $('qr-again-btn').hidden = true;
  $('qr-cancel-btn').hidden = false;
  setStatus('', '');
  try {
    await call('BeginQRLogin');
  } catch (err) {
    qrFailed(`Error: ${errorText(err)}`);
  }
}

function qrFailed(message) {
  $('qr-image').hidden = true;
  $('qr-wait').hidden = false;
  $('qr-wait').textContent = 'The code is no longer valid.';
  $('qr-again-btn').hidden = false;
  $('qr-cancel-btn').hidden = true;
  setStatus(message, 'danger');
}

// A new code from Steam (the first, or a renewed one): drawn at once.
export function showQRCode(data) {
  if (activeTab() !== 'qr') return;
  const image = typeof data?.image === 'string' ? data.image : '';
  if (!image.startsWith('data:image/svg+xml;base64,')) return;
  const img = $('qr-image');
  img.src = image;
  img.hidden = false;
  $('qr-wait').hidden = true;
  $('qr-again-btn').hidden = true;
  $('qr-cancel-btn').hidden = false;
}

let ticker = null;

function setStatus(text, tone) {
  clearInterval(ticker);
  ticker = null;
  const status = $('login-status');
  status.textContent = text;
  status.className = `login-status${tone ? ` ${tone}` : ''}`;
}

function resetLoginButton(text) {
  const button = $('login-btn');
  button.classList.remove('pending');
  button.textContent = text;
  button.removeAttribute('aria-disabled');
  $('cancel-login-btn').hidden = true;
}

function cancelPasswordWait() {
  if ($('cancel-login-btn').hidden) return;
  call('CancelLogin').catch((err) => console.error('Cancel failed', err));
  resetLoginButton('Secure Login');
}

async function cancelWait(which) {
  try {
    await call('CancelLogin');
  } catch (err) {
    console.error('Cancel failed', err);
  }
  if (which === 'qr') showPasswordPanel();
  else resetLoginButton('Secure Login');
  setStatus('Sign-in cancelled.', '');
}

async function signIn() {
  const username = $('username').value;
  const password = $('password').value;
  const code = $('authcode').value;
  if (username === '' || password === '') {
    setStatus('Please enter both username and password.', 'danger');
    return;
  }
  const button = $('login-btn');
  button.textContent = 'Connecting...';
  // It keeps the focus while it works: Enter again does nothing, Tab goes on from here.
  button.setAttribute('aria-disabled', 'true');
  $('offline-actions').hidden = true;
  setStatus('', '');
  try {
    await call('ConnectToSteam', username, password, code, '');
  } catch (err) {
    if (!$('login-btn')) return;
    resetLoginButton('Login');
    setStatus(`Error: ${errorText(err)}`, 'danger');
  }
}

// Signs in again with the saved login, no password.
async function retrySaved() {
  const retry = $('retry-btn');
  retry.disabled = true;
  setStatus('Connecting...', '');
  try {
    await call('ConnectToSteam', '', '', '', '');
  } catch (err) {
    retry.disabled = false;
    setStatus(`Error: ${errorText(err)}`, 'danger');
  }
}

export function authPending(text) {
  if (activeTab() !== 'password') return;
  const button = $('login-btn');
  button.classList.add('pending');
  button.textContent = 'Waiting for Approval...';
  $('cancel-login-btn').hidden = false;
  setStatus(String(text ?? ''), 'pending');
}

export function loggedIn() {
  const button = $('login-btn');
  button.classList.remove('pending');
  button.textContent = 'Success!';
  $('cancel-login-btn').hidden = true;
  $('offline-actions').hidden = true;
  setStatus('Logged in successfully!', 'ok');
}

const seconds = (ms) => Math.max(1, Math.ceil(ms / 1000));

// "<message> Trying again in N s.", counting down to the saved login's next try.
function countDown(message, retryInMs) {
  const until = Date.now() + retryInMs;
  const draw = () => {
    const left = until - Date.now();
    const status = $('login-status');
    if (!status) {
      clearInterval(ticker);
      return;
    }
    status.textContent = left > 0 ? `${message} Trying again in ${seconds(left)} s.` : `${message} Connecting...`;
    if (left <= 0) clearInterval(ticker);
  };
  setStatus('', 'danger');
  draw();
  ticker = setInterval(draw, 250);
}

const GUARD_SOURCES = {
  email: { status: 'Steam Guard code or email verification required. Steam has sent the code to your e-mail.', hint: 'Code from your e-mail' },
  device: { status: 'Steam Guard code required: enter the code the Steam Mobile App shows for this account.', hint: 'Code from the Steam app' },
};

// failure: {text, message, kind, field?, connection, retryInMs, forgotten} as the program reports it.
export function loginFailed(failure) {
  if (activeTab() === 'qr') {
    qrFailed(failure.message);
  } else {
    resetLoginButton('Login');
    if (failure.kind === Kind.needsGuardCode) {
      // The failure's field says where the code comes from; approval in the Steam app comes as a
      // pending sign-in instead.
      const source = GUARD_SOURCES[failure.field] ?? GUARD_SOURCES.email;
      setStatus(source.status, 'danger');
      $('authcode').placeholder = source.hint;
      $('guard-group').hidden = false;
      $('authcode').focus();
      return;
    }
    if (failure.retryInMs !== null) countDown(failure.message, failure.retryInMs);
    else setStatus(failure.message, 'danger');
  }
  // Steam out of reach: what is downloaded can still be played; a saved login can try again now.
  $('offline-actions').hidden = !failure.connection;
  const retry = $('retry-btn');
  retry.hidden = !(failure.connection && savedName);
  retry.disabled = false;
  // Steam refused the saved login's logon: the program has forgotten it.
  if (failure.forgotten) savedName = '';
}
