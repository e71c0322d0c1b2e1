// The save history of a game: every snapshot the program kept (before and after each session, and
// before each restore), newest first, with its date, whose saves they are and their size, and a
// Restore that puts one back (what is there now is kept as a snapshot first). Opened from the saves
// overlay; refused by the program during a session.
import { call } from './bridge.js';
import { el, errorText, ARM_MS } from './dom.js';
import { state } from './state.js';
import { openOverlay } from './overlays.js';

const ID = 'save-history-modal';

const view = { folder: null, snapshots: [], status: '', tone: 'note', armed: null, busy: false };

function build() {
  document.body.append(
    el('div', { id: ID, class: 'modal' },
      el('div', { class: 'modal-panel save-history-panel', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': `${ID}-title`, tabindex: '-1' },
        el('div', { class: 'modal-header' },
          el('h3', { id: `${ID}-title` }, 'Save History: ', el('span', { id: 'save-history-game', class: 'accent-text' })),
          el('button', { class: 'close-btn', title: 'Close' })),
        el('p', { class: 'modal-text', text: 'Your saves are kept here before and after every session. Restore puts a snapshot back; what is there now is kept first.' }),
        el('p', { id: 'save-history-status', class: 'save-history-status', role: 'status' }),
        el('ul', { id: 'save-history-list', class: 'save-history-list' }))));
  const saveButtons = document.querySelector('#save-modal .modal-buttons');
  saveButtons?.append(el('button', { id: 'save-history-btn', class: 'btn secondary-btn', text: 'Save History', onclick: () => openHistory(state.activeSaveFolder) }));
}
build();

const REASONS = { 'before-session': 'before a session', 'after-session': 'after a session', 'before-restore': 'before a restore' };

function size(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 ** 3) return `${(n / 1024 / 1024).toFixed(1)} MB`;
  return `${(n / 1024 ** 3).toFixed(2)} GB`;
}

function when(date) {
  const d = new Date(String(date));
  return Number.isNaN(d.getTime()) ? String(date) : d.toLocaleString();
}

const whose = (s) => (s.owner === 'version' ? `Saves of version ${String(s.version)}` : 'Modern saves');

function draw() {
  document.getElementById('save-history-game').textContent = view.folder ?? '';
  const status = document.getElementById('save-history-status');
  status.textContent = view.status;
  status.dataset.tone = view.tone;
  const items = view.snapshots.map((s) => {
    const armed = view.armed === s.id;
    const button = el('button', {
      class: `btn save-history-restore${armed ? ' armed' : ''}`,
      text: armed ? 'Click again to restore' : 'Restore',
      disabled: view.busy || state.sessionFolder === view.folder,
      onclick: () => restore(s),
    });
    return el('li', { class: 'save-history-item', 'data-id': String(s.id) },
      el('div', { class: 'save-history-what', text: whose(s) }),
      el('div', { class: 'save-history-when', text: `${when(s.date)} · ${REASONS[s.reason] ?? String(s.reason)} · ${size(s.bytes)}` }),
      button);
  });
  if (items.length === 0) items.push(el('li', { class: 'save-history-empty', text: 'No snapshots yet: they are taken when a version is played.' }));
  document.getElementById('save-history-list').replaceChildren(...items);
}

async function load() {
  try {
    const list = await call('GetSaveHistory', view.folder);
    view.snapshots = Array.isArray(list) ? list : [];
  } catch (err) {
    view.snapshots = [];
    view.status = errorText(err);
    view.tone = 'error';
  }
  draw();
}

let armTimer = null;

async function restore(s) {
  if (view.busy) return;
  if (view.armed !== s.id) {
    view.armed = s.id;
    clearTimeout(armTimer);
    armTimer = setTimeout(() => {
      view.armed = null;
      draw();
    }, ARM_MS);
    draw();
    return;
  }
  clearTimeout(armTimer);
  view.armed = null;
  view.busy = true;
  view.status = 'Restoring...';
  view.tone = 'note';
  draw();
  try {
    await call('RestoreSaveHistory', view.folder, s.id);
    view.status = `Restored: ${whose(s).toLowerCase()} of ${when(s.date)}.`;
  } catch (err) {
    view.status = errorText(err);
    view.tone = 'error';
  }
  view.busy = false;
  await load();
}

export async function openHistory(folderName) {
  if (!folderName) return;
  Object.assign(view, { folder: folderName, snapshots: [], status: '', tone: 'note', armed: null, busy: false });
  draw();
  openOverlay(ID);
  await load();
}
