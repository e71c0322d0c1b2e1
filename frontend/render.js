// The dashboard's game list: sort, sections with their version cards, the letter scrubber, search.
// What the buttons do comes from main.js through setHandlers, so this module knows no action.
import { el, icon, coverImage, setLabel } from './dom.js';
import { state } from './state.js';

const LETTERS = [...'ABCDEFGHIJKLMNOPQRSTUVWXYZ', '#'];
const isLetter = (c) => c >= 'A' && c <= 'Z';
const firstLetter = (name) => {
  const c = String(name ?? '').charAt(0).toUpperCase();
  return isLetter(c) ? c : '#';
};

const noop = () => {};
let handlers = {
  mainButton: noop, saves: noop, uninstall: noop, changelog: noop, addVersion: noop, removeVersion: noop, cardBuilt: noop, menu: noop,
};

// mainButton(button, folderName, versionId), saves(folderName, versionId),
// uninstall(button, folderName, versionId), changelog(title, changelog), addVersion(game),
// removeVersion(button, folderName, versionId), cardBuilt(card, mainButton) once a card is in its grid,
// menu(button, game, version) for a stored version's menu button
export function setHandlers(next) {
  handlers = { ...handlers, ...next };
}

// One collator for the whole sort: String.localeCompare would build one per comparison.
const collator = new Intl.Collator();

export function sortGames(games) {
  return [...games].sort((a, b) => {
    const la = firstLetter(a.name) !== '#';
    const lb = firstLetter(b.name) !== '#';
    if (la !== lb) return la ? -1 : 1;
    return collator.compare(String(a.name ?? ''), String(b.name ?? ''));
  });
}

export function badgeText(versionId) {
  return String(versionId ?? '').replaceAll('_', '.');
}

export function cardTitle(name, badge) {
  let title = String(name ?? '');
  const lower = title.toLowerCase();
  const b = badge.toLowerCase();
  if (lower.startsWith(b)) title = title.slice(b.length);
  else if (lower.startsWith(`v${b}`)) title = title.slice(b.length + 1);
  title = title.trim();
  title = title.replace(/^[-:|]\s*/, '').trim();
  return title === '' ? 'Release' : title;
}

// Steam's branches come for the OS of the settings already, and an added version names its own
// depots; only a catalogue version needs a Linux manifest of its own.
function visibleVersions(game, settings) {
  const versions = Array.isArray(game.versions) ? game.versions : [];
  if (settings && settings.useNativeLinux) return versions.filter((v) => v.linuxManifestId || v.source === 'steam' || v.source === 'custom');
  return versions;
}

const inSession = (game) => state.sessionFolder !== null && game.folderName === state.sessionFolder;

function lockForSession(button) {
  button.disabled = true;
  button.classList.add('session-locked');
}

// Buttons made while a session runs start disabled: every Play button, and everything on the
// game that is being played.
export function makeMainButton(game, version) {
  const button = el('button', { class: 'btn action-btn' });
  if (version.needsRepair) {
    // Its files were changed or damaged: repaired first, then played.
    button.classList.add('repair-btn');
    button.append('Repair');
  } else if (version.isDownloaded) {
    button.classList.add('installed');
    button.append(icon('play'), ' Play');
    if (state.running) button.disabled = true;
  } else {
    button.append(icon('download'), ' Download');
  }
  if (inSession(game)) lockForSession(button);
  if (!version.isDownloaded && state.offline) markNeedsConnection(button);
  button.addEventListener('click', () => handlers.mainButton(button, game.folderName, version.id));
  return button;
}

// Offline, a download says that it needs a connection instead of failing.
export function markNeedsConnection(button) {
  setLabel(button, null, 'Download Needs a Connection');
  button.classList.add('needs-connection');
  button.disabled = true;
}

export function offerDownload(button) {
  button.classList.remove('needs-connection');
  setLabel(button, 'download', ' Download');
  button.disabled = button.classList.contains('session-locked');
}

export function makeSquareButtons(game, version) {
  const save = el('button', { class: 'square-btn save-btn', title: 'Manage Save Data' }, icon('save'));
  save.addEventListener('click', () => handlers.saves(game.folderName, version.id));
  const remove = el('button', { class: 'square-btn uninstall-btn', title: 'Uninstall Version' }, icon('trash'));
  remove.addEventListener('click', () => handlers.uninstall(remove, game.folderName, version.id));
  const more = el('button', { class: 'square-btn more-btn', type: 'button', title: 'More actions', 'aria-label': 'More actions', 'aria-haspopup': 'menu', 'aria-expanded': 'false' }, icon('more'));
  more.addEventListener('click', () => handlers.menu(more, game, version));
  if (inSession(game)) {
    lockForSession(save);
    lockForSession(remove);
    lockForSession(more);
  }
  return [save, remove, more];
}

function makeRemoveButton(game, version) {
  const remove = el('button', { class: 'remove-version-btn', type: 'button', title: 'Remove this added version', text: 'Remove' });
  remove.addEventListener('click', () => handlers.removeVersion(remove, game.folderName, version.id));
  return remove;
}

function makeCard(game, version) {
  const badge = badgeText(version.id);
  // An added version's id is its name: the title is the name as typed, not what is left of it.
  const title = version.source === 'custom' ? String(version.name ?? '') : cardTitle(version.name, badge);
  const top = el('div', { class: 'card-top' }, el('span', { class: 'version-badge', text: badge }));
  if (version.source === 'custom') {
    top.append(el('span', { class: 'source-badge', text: 'custom' }));
    top.append(makeRemoveButton(game, version));
  }
  if (typeof version.changelog === 'string' && version.changelog.trim() !== '') {
    const info = el('button', { class: 'info-btn', title: 'View Update Notes' }, icon('info'));
    info.addEventListener('click', () => handlers.changelog(title, version.changelog));
    top.append(info);
  }
  const description = String(version.description ?? '');
  const main = makeMainButton(game, version);
  const actions = el('div', { class: 'card-actions' }, main);
  if (version.isDownloaded || version.needsRepair) actions.append(...makeSquareButtons(game, version));
  const card = el(
    'div',
    { class: 'version-card' },
    top,
    el('div', { class: 'version-title', text: title }),
    el('div', { class: 'version-desc', text: description, title: description }),
    actions,
  );
  card.dataset.folder = String(game.folderName ?? '');
  card.dataset.version = String(version.id ?? '');
  return { card, main };
}

// Cards are built when a section is first opened: a long catalogue renders its headers at once and
// only pays for the cards the user looks at.
function fillGrid(section) {
  if (section.built) return;
  section.built = true;
  const { game, versions, grid } = section;
  const fragment = document.createDocumentFragment();
  if (game.notice) fragment.append(el('div', { class: 'steam-notice', role: 'status', text: String(game.notice) }));
  if (versions.length === 0) {
    const linux = state.settings && state.settings.useNativeLinux;
    fragment.append(el('div', { class: 'no-versions', text: linux ? 'No Native Linux versions available for this game.' : 'No versions known for this game yet.' }));
  }
  const made = versions.map((version) => makeCard(game, version));
  for (const { card } of made) fragment.append(card);
  const add = el('button', { class: 'add-version-btn', type: 'button', text: '+ Add version' });
  add.addEventListener('click', () => handlers.addVersion(game));
  fragment.append(add);
  grid.append(fragment);
  for (const { card, main } of made) handlers.cardBuilt(card, main);
}

const sectionOf = new WeakMap();

function searchField() {
  return document.getElementById('game-search');
}

function toggleSection(node) {
  const section = sectionOf.get(node);
  const expanded = node.classList.toggle('expanded');
  section.header.setAttribute('aria-expanded', String(expanded));
  if (expanded) fillGrid(section);
  const search = searchField();
  if (search && search.value !== '') {
    search.value = '';
    for (const card of section.grid.querySelectorAll('.version-card')) card.hidden = false;
    if (!expanded) {
      renderGames(state.catalogue, state.settings);
      // The render made a new header; the keyboard stays where it was.
      document.getElementById(node.id)?.querySelector('.game-header')?.focus({ preventScroll: true });
    }
  }
}

// Sections whose cards were never built hold no state of their own, so a later render (a search
// keystroke) takes them again instead of building the same header anew.
const unopened = new WeakMap();

function sectionFor(game, settings) {
  const linux = Boolean(settings && settings.useNativeLinux);
  const kept = unopened.get(game);
  if (kept && kept.linux === linux && !sectionOf.get(kept.node).built) return kept.node;
  const node = makeSection(game, settings);
  unopened.set(game, { linux, node });
  return node;
}

function makeSection(game, settings) {
  const cover = coverImage(game.imageUrl);
  const gridId = `versions-grid-${game.id}`;
  const header = el(
    'button',
    { class: 'game-header', type: 'button', 'aria-expanded': 'false', 'aria-controls': gridId },
    el('span', { class: 'game-name', text: String(game.name ?? '') }),
    el('span', { class: 'game-arrow', text: '▼', 'aria-hidden': 'true' }),
  );
  if (cover) header.style.backgroundImage = cover;
  const grid = el('div', { class: 'versions-grid', id: gridId });
  const node = el('div', { class: 'game-section', id: `game-section-${game.id}` }, header, el('div', { class: 'versions-wrap' }, grid));
  sectionOf.set(node, { game, versions: visibleVersions(game, settings), grid, header, built: false });
  header.addEventListener('click', () => toggleSection(node));
  return node;
}

function renderScrubber(anchors) {
  const container = document.getElementById('alphabet-container');
  if (!container) return;
  const list = document.getElementById('main-content');
  const items = LETTERS.map((letter) => {
    const anchor = anchors.get(letter);
    if (!anchor) return el('span', { class: 'letter', text: letter });
    const item = el('button', { class: 'letter active', type: 'button', text: letter });
    item.addEventListener('click', () => {
      // The keyboard follows the jump, so Tab goes on from the first game of that letter.
      anchor.nextElementSibling?.querySelector('.game-header')?.focus({ preventScroll: true });
      list.scrollTo({ top: anchor.offsetTop, behavior: 'smooth' });
    });
    return item;
  });
  container.replaceChildren(...items);
}

// The list drawn again with new records (Steam's versions came in), keeping the sections that were
// open open, unless a search is typed (its filter would be lost).
export function refreshGames(games) {
  const search = searchField();
  if (search && search.value !== '') return;
  const open = [...document.querySelectorAll('#main-content .game-section.expanded')].map((n) => n.id);
  const focused = document.activeElement?.closest?.('.game-section')?.id;
  renderGames(games, state.settings);
  for (const id of open) {
    const node = document.getElementById(id);
    if (node && !node.classList.contains('expanded')) toggleSection(node);
  }
  if (focused) document.getElementById(focused)?.querySelector('.game-header')?.focus({ preventScroll: true });
}

export function renderGames(games, settings) {
  state.settings = settings;
  const list = document.getElementById('main-content');
  if (!list) return;
  const anchors = new Map();
  const fragment = document.createDocumentFragment();
  const sorted = sortGames(Array.isArray(games) ? games : []);
  for (const game of sorted) {
    const letter = firstLetter(game.name);
    if (!anchors.has(letter)) {
      const anchor = el('div', { class: 'letter-anchor', id: `letter-target-${letter}` });
      anchors.set(letter, anchor);
      fragment.append(anchor);
    }
    fragment.append(sectionFor(game, settings));
  }
  if (sorted.length === 0) fragment.append(el('div', { class: 'empty-list', text: 'No games found.' }));
  list.replaceChildren(fragment);
  renderScrubber(anchors);
}

// Disables what would act on the game of a play session (null: the session has ended).
export function setSessionGame(folderName) {
  state.sessionFolder = folderName;
  if (folderName === null) {
    for (const b of document.querySelectorAll('.session-locked')) {
      b.classList.remove('session-locked');
      b.disabled = b.classList.contains('needs-connection');
    }
    return;
  }
  for (const node of document.querySelectorAll('#main-content .game-section')) {
    const section = sectionOf.get(node);
    if (!section || section.game.folderName !== folderName) continue;
    for (const b of section.grid.querySelectorAll('.action-btn, .square-btn')) {
      if (!b.disabled) lockForSession(b);
    }
  }
}

// A keystroke filters what the page already holds: no call to the program.
export function onSearch(event) {
  const query = event.target.value.toLowerCase();
  const expanded = document.querySelector('#main-content .game-section.expanded');
  if (expanded) {
    for (const card of expanded.querySelectorAll('.version-card')) {
      card.hidden = !card.textContent.toLowerCase().includes(query);
    }
    return;
  }
  const filtered = state.catalogue.filter((g) => String(g.name ?? '').toLowerCase().includes(query));
  renderGames(filtered, state.settings);
}
