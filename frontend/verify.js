// A stored version's menu (its size on disk and "Verify"), and the check of its files against the
// manifests it keeps: progress on the card, then "No damage found" or the damaged files, after
// which the card offers Repair in place of Play.
import { call } from './bridge.js';
import { el, setLabel, errorText } from './dom.js';
import { state, setCatalogue, readSettings, versionFolderName } from './state.js';
import { formatBytes, startRun, showProgressBlock, setCardStatus } from './versions.js';

// Damaged files listed by name on the card; the rest are counted.
const LISTED = 8;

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
  verify.disabled = Boolean(card.querySelector('.download-progress'));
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

function showDamage(card, damaged) {
  const main = card.querySelector('.action-btn');
  setCardStatus(main, '', '');
  const names = damaged.slice(0, LISTED).map((name) => el('li', { text: String(name) }));
  const more = damaged.length > LISTED ? el('li', { class: 'more', text: `and ${damaged.length - LISTED} more` }) : null;
  const heading = damaged.length === 1 ? '1 damaged file:' : `${damaged.length} damaged files:`;
  card.append(el('div', { class: 'card-status damage-list', role: 'alert' }, el('div', { text: heading }), el('ul', {}, ...names, more)));
}

// Shows Repair on the card's main button (the program marked the version).
function offerRepair(card) {
  const main = card.querySelector('.action-btn');
  if (!main) return;
  main.classList.remove('installed');
  main.classList.add('repair-btn');
  setLabel(main, null, 'Repair');
}

export async function verifyVersion(card, folderName, versionId) {
  const main = card.querySelector('.action-btn');
  if (!main || main.disabled) return;
  setCardStatus(main, '', '');
  let versionName;
  try {
    versionName = versionFolderName(versionId, await readSettings());
  } catch (err) {
    setCardStatus(main, errorText(err), 'error');
    return;
  }
  const buttons = [...card.querySelectorAll('.card-actions button')].filter((b) => !b.disabled);
  for (const b of buttons) b.disabled = true;
  const ended = startRun(folderName, versionName, { kind: 'verify', card });
  showProgressBlock(card, 'Verify progress', 'Checking files...');
  let report = null;
  let failure = '';
  try {
    report = await call('VerifyVersion', folderName, versionName);
  } catch (err) {
    failure = errorText(err);
  } finally {
    ended();
    card.querySelector('.download-progress')?.remove();
    for (const b of buttons) b.disabled = b.classList.contains('session-locked') || (state.running && b.textContent.includes('Play'));
  }
  if (failure) {
    console.error('Verify failed', failure);
    setCardStatus(main, failure, 'error');
    return;
  }
  const damaged = Array.isArray(report?.damaged) ? report.damaged : [];
  if (damaged.length === 0) {
    setCardStatus(main, 'No damage found', 'note');
    return;
  }
  showDamage(card, damaged);
  offerRepair(card);
  try {
    setCatalogue(await call('GetCuratedGames'));
  } catch (err) {
    console.error('Failed to refresh the catalogue', err);
  }
}
