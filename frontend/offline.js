// Offline mode: the dashboard while Steam cannot be reached. Downloaded versions can be played; what
// needs a connection says so instead of failing. A saved login keeps trying by itself, and its
// sign-in ends offline mode in place.
import { el } from './dom.js';
import { state, setOffline } from './state.js';

const SYNC_TEXT = 'Check for New Games';
const SYNC_OFFLINE = 'New Games Need a Connection';

// The line under the dashboard's top row. action: { text, run } (Retry, or Sign In without a saved login).
export function offlineBanner(action) {
  const button = el('button', { id: 'offline-action-btn', class: 'offline-action-btn', type: 'button', text: action.text });
  button.addEventListener('click', () => action.run(button));
  return el(
    'div',
    { id: 'offline-banner', class: 'offline-banner', role: 'status' },
    el('span', { id: 'offline-note', class: 'offline-note', text: 'Offline: downloaded versions can be played.' }),
    button,
  );
}

let ticker = null;

export function setOfflineNote(text) {
  clearInterval(ticker);
  ticker = null;
  const note = document.getElementById('offline-note');
  if (note) note.textContent = text;
}

// "Offline: trying again in N s.", counting down to the next try, then "Connecting...".
export function countDownOfflineNote(retryInMs) {
  const until = Date.now() + retryInMs;
  const draw = () => {
    const left = Math.ceil((until - Date.now()) / 1000);
    const note = document.getElementById('offline-note');
    if (!note) return;
    note.textContent = left > 0 ? `Offline: trying again in ${left} s.` : 'Connecting...';
    if (left <= 0) {
      clearInterval(ticker);
      ticker = null;
    }
  };
  setOfflineNote('');
  draw();
  ticker = setInterval(draw, 250);
}

// The banner put under the top row of a dashboard that was drawn while Steam was there.
export function showOfflineBanner(action) {
  if (document.getElementById('offline-banner')) return;
  const dashboard = document.querySelector('.dashboard');
  dashboard?.insertBefore(offlineBanner(action), dashboard.querySelector('.dash-body'));
}

export function enterOffline() {
  setOffline(true);
  const sync = document.getElementById('sync-btn');
  sync.textContent = SYNC_OFFLINE;
  sync.disabled = true;
}

export function leaveOffline() {
  if (!state.offline) return;
  setOffline(false);
  setOfflineNote('');
  document.getElementById('offline-banner')?.remove();
  const sync = document.getElementById('sync-btn');
  sync.textContent = SYNC_TEXT;
  sync.disabled = false;
}
