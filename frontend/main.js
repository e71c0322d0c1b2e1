// Start-up, the four views (splash, sign-in, dashboard, session expired) and the backend's events.
import { call, on, ready } from './bridge.js';
import { el, errorText, sleep } from './dom.js';
import { state, setCatalogue, loadCatalogue, readSettings, setOs } from './state.js';
import { renderGames, refreshGames, onSearch, setHandlers, showBuildFacts } from './render.js';
import { handlers, openSettings, wireActions } from './actions.js';
import { buildLogin, loginFailed, authPending, loggedIn, showQRCode } from './signin.js';
import { offlineBanner, setOfflineNote, countDownOfflineNote, showOfflineBanner, enterOffline, leaveOffline } from './offline.js';
import { resumeAfterReconnect } from './versions.js';
import { resumeSession } from './session.js';
import { showProgress, showWaiting, showVerifyProgress, showVerifyDone } from './versions.js';
import { queueSection, loadQueue, wireQueue } from './queue.js';
import { wireFocus } from './focus.js';
import { wireGamepad } from './gamepad.js';

const LOGO = 'logo.png';

let view = ''; // "splash" | "login" | "dashboard" | "expired"
let leaving = false; // set once the page is about to reload; later events change nothing
let savedName = ''; // the saved login's account, read at start
let signedIn = false; // Steam signed this page in at least once

function showView(name, node) {
  view = name;
  document.getElementById('app').replaceChildren(node);
}

const logo = (cls) => el('img', { class: cls, src: LOGO, alt: 'Kavrimonde Logo', draggable: 'false' });

function showSplash() {
  showView('splash', el('div', { class: 'splash' }, logo('splash-logo')));
}

function showLogin() {
  showView('login', buildLogin({ logo: logo('login-logo'), savedName, onOffline: continueOffline }));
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

function offlineAction() {
  // A sign-in on this page left a saved login behind it as well.
  if (savedName || signedIn) {
    return {
      text: 'Retry',
      run: (button) => {
        button.disabled = true;
        setOfflineNote('Connecting...');
        call('ConnectToSteam', '', '', '', '').catch((err) => console.error('Sign-in failed', err));
      },
    };
  }
  return { text: 'Sign In', run: () => showLogin() };
}

async function showDashboard({ offline = false } = {}) {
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
  if (offline) enterOffline();
  else leaveOffline();
  showView(
    'dashboard',
    el(
      'div',
      { class: 'panel dashboard' },
      el('div', { class: 'top-row' }, logo('dash-logo'), search, gear, logout),
      offline ? offlineBanner(offlineAction()) : null,
      queueSection(),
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
  loadQueue();
  // The keyboard starts where a player starts: at the search field.
  const active = document.activeElement;
  if (!active || active === document.body || !active.isConnected) search.focus();
  showSteamFolderNote();
  // A session that runs from before a reload of the page.
  resumeSession();
}

// No Steam folder was found: say where the program looked and let the user pick the folder.
async function showSteamFolderNote() {
  let folder;
  try {
    folder = await call('GetSteamFolder');
  } catch (err) {
    console.error('Failed to read the Steam folder', err);
    return;
  }
  if (!folder || folder.found) return;
  const searched = Array.isArray(folder.searched) ? folder.searched : [];
  const status = el('div', { class: 'steam-folder-status', role: 'status' });
  const pick = el('button', { id: 'steam-dir-btn', class: 'btn secondary-btn small-btn', type: 'button', text: 'Choose Steam Folder' });
  pick.addEventListener('click', async () => {
    const chosen = await call('PromptDirectoryPicker').catch(() => '');
    if (!chosen) return;
    try {
      const settings = await readSettings();
      await call('SaveSettings', { ...settings, steamDir: chosen });
      status.textContent = `Kavrimonde uses ${chosen} from its next start.`;
    } catch (err) {
      status.textContent = `Error: ${errorText(err)}`;
    }
  });
  const note = el(
    'div',
    { id: 'steam-folder-note', class: 'steam-folder-note' },
    el('div', { class: 'steam-folder-title', text: 'Steam was not found. Looked in:' }),
    el('ul', {}, ...searched.map((p) => el('li', { text: String(p) }))),
    pick,
    status,
  );
  document.querySelector('.dashboard')?.insertBefore(note, document.querySelector('.dash-body'));
}

async function fetchCatalogue() {
  try {
    await loadCatalogue();
  } catch (err) {
    console.error('Failed to fetch the games', err);
    setCatalogue([]);
  }
}

// The dashboard without Steam: the catalogue comes from its copy on disk.
async function continueOffline() {
  const button = document.getElementById('offline-btn');
  if (button) button.disabled = true;
  await fetchCatalogue();
  if (leaving || view === 'dashboard') return;
  await showDashboard({ offline: true });
}

const SUCCESS_MS = 300;

let offlineStart = null;

async function startOffline(failure) {
  offlineStart ??= continueOffline();
  await offlineStart;
  if (leaving || view !== 'dashboard' || !state.offline) return;
  showOfflineBanner(offlineAction());
  if (failure.retryInMs !== null) countDownOfflineNote(failure.retryInMs);
  else setOfflineNote('Offline: downloaded versions can be played.');
}

async function onLoggedIn() {
  if (leaving) return;
  signedIn = true;
  // A retry that got through while offline: the dashboard stays as it is, now with Steam, and
  // downloads that failed for the lost connection start again.
  if (view === 'dashboard') {
    leaveOffline();
    resumeAfterReconnect();
    return;
  }
  // The list and the settings come in while "Logged in successfully!" is read: a moment, so that
  // the dashboard of a large library is there within a second of the sign-in. Behind the splash
  // there is nothing to read.
  const read = view === 'login' ? SUCCESS_MS : 0;
  if (view === 'login') loggedIn();
  await Promise.all([fetchCatalogue(), readSettings().catch(() => null), sleep(read)]);
  if (leaving) return;
  // The offline dashboard came up meanwhile (Steam was out of reach at first): it goes online.
  if (view === 'dashboard') leaveOffline();
  else await showDashboard();
}

function onAuthPending(text) {
  if (view === 'login') authPending(text);
}

// The program's report: {text, message, kind, field?, connection, retryInMs, forgotten}.
function failureOf(data) {
  const f = data && typeof data === 'object' ? data : {};
  return {
    text: String(f.text ?? ''),
    message: String(f.message ?? f.text ?? ''),
    kind: String(f.kind ?? 'other'),
    field: typeof f.field === 'string' ? f.field : undefined,
    connection: f.connection === true,
    retryInMs: typeof f.retryInMs === 'number' ? f.retryInMs : null,
    forgotten: f.forgotten === true,
  };
}

function onLoginFailed(data) {
  if (leaving) return;
  const failure = failureOf(data);
  // Steam out of reach behind the splash: the saved login keeps trying, and meanwhile the player
  // has the dashboard in offline mode, its banner counting down to the next try.
  if (view === 'splash' && failure.connection) {
    startOffline(failure);
    return;
  }
  if (view === 'login') {
    loginFailed(failure);
    return;
  }
  // A lost or unreachable Steam keeps the player on the dashboard: offline mode, with a banner
  // that counts down to the next try; the downloads under way go on and the page signs in again by
  // itself. Only a refused login leads back to the sign-in view.
  if (view === 'dashboard' && failure.connection) {
    if (!state.offline) {
      enterOffline();
      showOfflineBanner(offlineAction());
    }
    if (failure.retryInMs !== null) countDownOfflineNote(failure.retryInMs);
    else setOfflineNote('Offline: downloaded versions can be played.');
    const action = document.getElementById('offline-action-btn');
    if (action) action.disabled = false;
    return;
  }
  if (view !== 'splash' && view !== 'dashboard') return;
  leaving = true;
  showExpired(failure.text);
  // A dropped connection keeps the saved login: the reload signs in again with it.
  if (!failure.connection) call('Logout').catch((err) => console.error('Logout failed', err));
  setTimeout(() => location.reload(), 3000);
}

// Steam's versions of a listed game came in after the list was drawn: the list is asked for again.
// It may come while the sign-in view still waits to show the dashboard, which then draws the new list.
async function onGamesChanged() {
  if (leaving) return;
  try {
    const games = await loadCatalogue();
    if (view === 'dashboard') refreshGames(games);
  } catch (err) {
    console.error('Failed to refresh the games', err);
  }
}

async function onBuildsChanged() {
  if (leaving) return;
  try {
    const games = await loadCatalogue();
    if (view === 'dashboard') showBuildFacts(games);
  } catch (err) {
    console.error("Failed to show the builds' dates", err);
  }
}

async function start() {
  on('steam-logged-in', onLoggedIn);
  on('games-changed', onGamesChanged);
  on('builds-changed', onBuildsChanged);
  on('steam-auth-pending', onAuthPending);
  on('steam-login-failed', onLoginFailed);
  on('steam-qr', (data) => {
    if (view === 'login') showQRCode(data);
  });
  on('download-progress', showProgress);
  on('download-waiting', showWaiting);
  on('verify-progress', showVerifyProgress);
  on('verify-done', showVerifyDone);
  wireQueue();
  setHandlers(handlers);
  wireActions();
  wireFocus();
  wireGamepad({ settings: () => (view === 'dashboard' ? openSettings() : undefined) });
  // The first view waits for these three round trips to the program: asked at once, not in turn.
  const [, os, saved] = await Promise.all([
    ready().catch((err) => console.error('The program did not take the event listeners', err)),
    call('GetOS').catch((err) => console.error('Failed to read the operating system', err)),
    call('GetSavedUsername').catch((err) => console.error('Failed to read the saved login', err)),
  ]);
  setOs(os);
  savedName = String(saved ?? '');
  if (savedName) {
    showSplash();
    call('ConnectToSteam', '', '', '', '').catch((err) => {
      console.error('Sign-in failed', err);
      if (view === 'splash') {
        showLogin();
        loginFailed({ text: errorText(err), message: `Error: ${errorText(err)}`, kind: err?.kind ?? 'other', connection: false, retryInMs: null, forgotten: false });
      }
    });
  } else {
    showLogin();
  }
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
