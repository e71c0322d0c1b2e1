// A stored version's menu (its size on disk and "Verify"), and the check of its files against the
// manifests it keeps: progress on the card, then "No damage found" or the damaged files, after
// which the card offers Repair in place of Play.
import { call } from './bridge.js';
import { el, errorText } from './dom.js';
import { state, loadCatalogue, readSettings, versionFolderName, runKey, cardState, updateCard, setNote } from './state.js';
import { formatBytes } from './versions.js';
import { describe } from './errors.js';

let openMenu = null; // { menu, opener }

function closeMenu({ focus = false } = {}) {
  if (!openMenu) return;
  const { menu, opener } = openMenu;
  openMenu = null;
  menu.remove();
  opener.setAttribute('aria-expanded', 'false');
  if (focus && opener.isConnected) opener.focus();
}

function onKeyDown(event) {
  if (!openMenu) return;
  if (event.key === 'Escape') {
    // The menu is the innermost thing open: Esc closes it alone.
    event.preventDefault();
    event.stopPropagation();
    closeMenu({ focus: true });
    return;
  }
  if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
  const items = [...openMenu.menu.querySelectorAll('[role="menuitem"]:not(:disabled)')];
  if (!items.length) return;
  event.preventDefault();
  const at = items.indexOf(document.activeElement);
  const step = event.key === 'ArrowDown' ? 1 : -1;
  items[(at + step + items.length) % items.length].focus();
}

function onPointerDown(event) {
  if (!openMenu) return;
  if (openMenu.menu.contains(event.target) || openMenu.opener.contains(event.target)) return;
  closeMenu();
}

let wired = false;
function wire() {
  if (wired) return;
  wired = true;
  // Capture: ahead of the overlays' own Esc handling.
  document.addEventListener('keydown', onKeyDown, true);
  document.addEventListener('pointerdown', onPointerDown, true);
}

// The menu button of a stored version's card: opens the menu under the card's buttons.
export function toggleCardMenu(button, game, version) {
  wire();
  const wasOpen = openMenu?.opener === button;
  closeMenu();
  if (wasOpen || button.disabled) return;
  const card = button.closest('.version-card');
  if (!card) return;
  const verify = el('button', { class: 'menu-item', type: 'button', role: 'menuitem', text: 'Verify' });
  verify.addEventListener('click', () => {
    closeMenu();
    verifyVersion(card, game.folderName, version.id);
  });
  const phase = cardState(runKey(game.folderName, versionFolderName(version.id, state.settings)))?.phase ?? 'idle';
  verify.disabled = phase !== 'idle' && phase !== 'failed';
  const size = Number(version.sizeOnDisk) || 0;
  const menu = el(
    'div',
    { class: 'card-menu', role: 'menu', 'aria-label': 'Version actions' },
    size > 0 ? el('div', { class: 'menu-note', text: `${formatBytes(size)} on disk` }) : null,
    verify,
  );
  button.closest('.card-actions').after(menu);
  button.setAttribute('aria-expanded', 'true');
  openMenu = { menu, opener: button };
  verify.focus();
}

export async function verifyVersion(card, folderName, versionId) {
  const early = runKey(folderName, versionFolderName(versionId, state.settings));
  if ((cardState(early) && cardState(early).phase !== 'idle') || state.sessionFolder === folderName) return;
  setNote(early, null);
  let versionName;
  try {
    versionName = versionFolderName(versionId, await readSettings());
  } catch (err) {
    setNote(early, { text: errorText(err), tone: 'error' });
    return;
  }
  const key = runKey(folderName, versionName);
  updateCard(key, { phase: 'verifying', fraction: 0, text: 'Checking files...' });
  let report = null;
  try {
    report = await call('VerifyVersion', folderName, versionName);
  } catch (err) {
    console.error('Verify failed', errorText(err));
    updateCard(key, { phase: 'idle', note: { ...describe(err), tone: 'error' }, damaged: null });
    return;
  }
  const damaged = Array.isArray(report?.damaged) ? report.damaged.map(String) : [];
  if (damaged.length === 0) {
    updateCard(key, { phase: 'idle', note: { text: 'No damage found', tone: 'note' }, damaged: null });
    return;
  }
  // The card offers Repair in place of Play (the program marked the version).
  updateCard(key, { phase: 'idle', note: null, damaged, repair: true, repaired: false });
  try {
    await loadCatalogue();
  } catch (err) {
    console.error('Failed to refresh the catalogue', err);
  }
}
