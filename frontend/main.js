// Start-up, the four views (splash, sign-in, dashboard, session expired) and the backend's events.
import { call, on, ready } from './bridge.js';
import { el, errorText, sleep } from './dom.js';
import { state, setCatalogue, readSettings } from './state.js';
import { renderGames, onSearch, setHandlers } from './render.js';
import { handlers, openSettings, wireActions } from './actions.js';
import { showProgress } from './versions.js';

const LOGO = 'logo.png';
const CONNECTION_ERROR = 'Connection Error: ';

let view = ''; // "splash" | "login" | "dashboard" | "expired"
let leaving = false; // set once the page is about to reload; later events change nothing

function showView(name, node) {
  view = name;
  document.getElementById('app').replaceChildren(node);
}

const logo = (cls) => el('img', { class: cls, src: LOGO, alt: 'Kavrimonde Logo', draggable: 'false' });

function showSplash() {
  showView('splash', el('div', { class: 'splash' }, logo('splash-logo')));
}

function field(label, input) {
  return el('div', { class: 'input-group' }, el('label', { for: input.id, text: label }), input);
}

function showLogin() {
  const username = el('input', { id: 'username', type: 'text', placeholder: 'Enter username', autocomplete: 'off', spellcheck: 'false' });
  const password = el('input', { id: 'password', type: 'password', placeholder: 'Enter password', autocomplete: 'off' });
  const authcode = el('input', { id: 'authcode', type: 'text', placeholder: 'Check email or app', autocomplete: 'off', spellcheck: 'false' });
  const guard = field('Steam Guard Code', authcode);
  guard.id = 'guard-group';
  guard.hidden = true;
  const button = el('button', { id: 'login-btn', class: 'btn login-btn', text: 'Secure Login' });
  const status = el('div', { id: 'login-status', class: 'login-status' });
  button.addEventListener('click', signIn);
  for (const input of [username, password, authcode]) {
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && !button.disabled) signIn();
    });
  }
  showView(
    'login',
    el(
      'div',
      { class: 'login-view' },
      logo('login-logo'),
      el('p', { class: 'login-intro', text: 'Log in with Steam to jump back into your favorite classic game versions!' }),
      field('Steam Username', username),
      field('Steam Password', password),
      guard,
      button,
      status,
    ),
  );
}

function setStatus(text, tone) {
  const status = document.getElementById('login-status');
  status.textContent = text;
  status.className = `login-status${tone ? ` ${tone}` : ''}`;
}

async function signIn() {
  const username = document.getElementById('username').value;
  const password = document.getElementById('password').value;
  const code = document.getElementById('authcode').value;
  const button = document.getElementById('login-btn');
  if (username === '' || password === '') {
    setStatus('Please enter both username and password.', 'danger');
    return;
  }
  button.textContent = 'Connecting...';
  button.disabled = true;
  setStatus('', '');
  try {
    await call('ConnectToSteam', username, password, code, '');
  } catch (err) {
    if (view !== 'login') return;
    button.textContent = 'Login';
    button.disabled = false;
    setStatus(`Error: ${errorText(err)}`, 'danger');
  }
}

function showExpired(text) {
  showView(
    'expired',
    el(
      'div',
      { class: 'panel expired-panel' },
      el('h2', { text: 'Session Expired' }),
      el('p', { text: 'Your Steam session has expired or the login failed.' }),
      el('p', { class: 'expired-detail', text }),
      el('p', { text: 'Returning to login screen...' }),
    ),
  );
}

async function showDashboard() {
  const search = el('input', { id: 'game-search', class: 'search-input', type: 'text', placeholder: 'Search', autocomplete: 'off', spellcheck: 'false' });
  search.addEventListener('input', onSearch);
  search.setAttribute('aria-label', 'Search games');
  const gear = el('button', { id: 'settings-btn', class: 'gear-btn', type: 'button', title: 'Settings', 'aria-label': 'Settings' }, el('span', { text: '⚙️', 'aria-hidden': 'true' }));
  gear.addEventListener('click', openSettings);
  const logout = el('button', { class: 'logout-btn', text: 'Logout' });
  logout.addEventListener('click', async () => {
    leaving = true;
    try {
      await call('Logout');
    } catch (err) {
      console.error('Logout failed', err);
    }
    location.reload();
  });
  showView(
    'dashboard',
    el(
      'div',
      { class: 'panel dashboard' },
      el('div', { class: 'top-row' }, logo('dash-logo'), search, gear, logout),
      el(
        'div',
        { class: 'dash-body' },
        el('nav', { id: 'alphabet-container', class: 'scrubber', 'aria-label': 'Jump to a letter' }),
        el('div', { id: 'main-content', class: 'game-list' }),
      ),
    ),
  );
  let settings = {};
  try {
    settings = await readSettings();
  } catch (err) {
    console.error('Failed to read settings', err);
  }
  renderGames(state.catalogue, settings);
}

async function onLoggedIn() {
  if (leaving) return;
  if (view === 'login') {
    const button = document.getElementById('login-btn');
    button.classList.remove('pending');
    button.textContent = 'Success!';
    setStatus('Logged in successfully!', 'ok');
  }
  try {
    setCatalogue(await call('GetCuratedGames'));
  } catch (err) {
    console.error('Failed to fetch the games', err);
    setCatalogue([]);
  }
  await sleep(800);
  if (!leaving) await showDashboard();
}

function onAuthPending(text) {
  if (view !== 'login') return;
  const button = document.getElementById('login-btn');
  button.classList.add('pending');
  button.textContent = 'Waiting for Approval...';
  setStatus(String(text ?? ''), 'pending');
}

function onLoginFailed(data) {
  if (leaving) return;
  const text = String(data ?? '');
  const connectionLost = text.startsWith(CONNECTION_ERROR);
  if (view === 'splash' && connectionLost) {
    // Offline at start: no reload loop, the sign-in view says why.
    showLogin();
  }
  if (view === 'login') {
    const button = document.getElementById('login-btn');
    button.classList.remove('pending');
    button.textContent = 'Login';
    button.disabled = false;
    if (text.includes('AccountLogonDenied')) {
      setStatus('Steam Guard code or email verification required.', 'danger');
      document.getElementById('guard-group').hidden = false;
    } else {
      setStatus(`Login failed: ${text}`, 'danger');
    }
    return;
  }
  if (view !== 'splash' && view !== 'dashboard') return;
  leaving = true;
  showExpired(text);
  // A dropped connection keeps the saved login: the reload signs in again with it.
  if (!connectionLost) call('Logout').catch((err) => console.error('Logout failed', err));
  setTimeout(() => location.reload(), 3000);
}

async function start() {
  on('steam-logged-in', onLoggedIn);
  on('steam-auth-pending', onAuthPending);
  on('steam-login-failed', onLoginFailed);
  on('download-progress', showProgress);
  setHandlers(handlers);
  wireActions();
  try {
    await ready();
  } catch (err) {
    console.error('The program did not take the event listeners', err);
  }
  try {
    state.os = await call('GetOS');
  } catch (err) {
    console.error('Failed to read the operating system', err);
  }
  let saved = '';
  try {
    saved = await call('GetSavedUsername');
  } catch (err) {
    console.error('Failed to read the saved login', err);
  }
  if (saved) {
    showSplash();
    call('ConnectToSteam', '', '', '', '').catch((err) => {
      console.error('Sign-in failed', err);
      if (view === 'splash') {
        showLogin();
        setStatus(`Error: ${errorText(err)}`, 'danger');
      }
    });
  } else {
    showLogin();
  }
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
