// The dashboard's game list: sort, sections with their version cards, the letter scrubber, search.
// What the buttons do comes from main.js through setHandlers, so this module knows no action.
import { el, icon, coverImage, setLabel } from './dom.js';
import { state, subscribe, cardState, runKey, versionFolderName, setSettings, setExpanded, collapseAll, setRover } from './state.js';
import { cloudNote } from './cloud.js';
import { describe } from './errors.js';
import { formatBytes } from './versions.js';

const LETTERS = [...'ABCDEFGHIJKLMNOPQRSTUVWXYZ', '#'];
const isLetter = (c) => c >= 'A' && c <= 'Z';
const firstLetter = (name) => {
  const c = String(name ?? '').charAt(0).toUpperCase();
  return isLetter(c) ? c : '#';
};

const noop = () => {};
let handlers = {
  mainButton: noop, saves: noop, uninstall: noop, changelog: noop, addVersion: noop, removeVersion: noop, menu: noop, endSession: noop, dismissFailure: noop,
  keepWaiting: noop, opened: noop,
};

// mainButton(button, folderName, versionId), saves(folderName, versionId),
// uninstall(button, folderName, versionId), changelog(title, changelog), addVersion(game),
// removeVersion(button, folderName, versionId), menu(button, game, version) for a stored version's
// menu button, endSession(button) for the End session button of the card being played,
// dismissFailure(folderName, versionId) for a failure's Dismiss, keepWaiting() for the answer to
// "keep waiting for the game?", opened(game) when a game's cards are built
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
  if (settings && settings.useNativeLinux) return versions.filter((v) => v.linuxManifestId || v.source === 'steam' || v.source === 'custom' || v.source === 'imported');
  return versions;
}

const inSession = (game) => state.sessionFolder !== null && game.folderName === state.sessionFolder;

// A busy or locked button stays focusable: it says it is unavailable instead of dropping the
// keyboard's focus to the page. Its handler asks isBusy() first.
export function setBusy(button, busy) {
  if (busy) button.setAttribute('aria-disabled', 'true');
  else button.removeAttribute('aria-disabled');
}
export const isBusy = (button) => button.getAttribute('aria-disabled') === 'true';

// ---- the card view: a version's card drawn from its record and its state in the store ----

// The cards on screen by their run key (two games may share a folder). The view's own index of
// its nodes; what they show lives in the store.
const drawn = new Map();

function keyOf(game, version) {
  return runKey(game.folderName, versionFolderName(version.id, state.settings));
}

function register(view) {
  let set = drawn.get(view.key);
  if (!set) {
    set = new Set();
    drawn.set(view.key, set);
  }
  set.add(view);
}

// The main button as drawn now for a version (null when its card is not on screen).
export function mainButtonOf(key) {
  for (const view of drawn.get(key) ?? []) if (view.card.isConnected) return view.main;
  return null;
}

export function cardNodeOf(key) {
  for (const view of drawn.get(key) ?? []) if (view.card.isConnected) return view.card;
  return null;
}

// Its files were found changed or damaged (by the program, or by a check the page ran).
export function needsRepair(version, cs) {
  return cs ? Boolean(cs.repair || (version.needsRepair && !cs.repaired)) : Boolean(version.needsRepair);
}

const RUN_LOOK = {
  checking: { label: 'Checking...', busy: true },
  downloading: { label: 'Cancel', cls: 'cancel-btn' },
  cancelling: { label: 'Cancelling...', cls: 'cancel-btn', busy: true },
  repairing: { label: 'Repairing...', cls: 'repair-btn', busy: true },
  running: { label: 'Running...', busy: true },
  closed: { label: 'Closed', busy: true },
  // The download has ended; Play follows a moment later.
  downloaded: { keep: true, busy: true },
  failed: { label: 'Download Failed' },
};

const PROGRESS_LABEL = { downloading: 'Download progress', cancelling: 'Download progress', repairing: 'Repair progress', verifying: 'Verify progress' };

function mainLook(view, cs) {
  const { game, version } = view;
  const locked = inSession(game);
  const run = RUN_LOOK[cs?.phase];
  if (run) return { cls: '', icon: null, ...run, busy: Boolean(run.busy) };
  const repair = needsRepair(version, cs);
  const installed = Boolean(version.isDownloaded || cs?.installed);
  const verifying = cs?.phase === 'verifying';
  // Its files were changed or damaged: repaired first, then played.
  if (repair) return { label: 'Repair', cls: 'repair-btn', busy: locked || verifying };
  if (installed) return { icon: 'play', label: ' Play', cls: 'installed', busy: state.running || locked || verifying };
  // Offline, a download says that it needs a connection instead of failing.
  if (state.offline) return { label: 'Download Needs a Connection', cls: 'needs-connection', busy: true };
  return { icon: 'download', label: ' Download', busy: locked };
}

const LOOK_CLASSES = ['cancel-btn', 'repair-btn', 'needs-connection'];

function drawMain(view, cs) {
  const look = mainLook(view, cs);
  const { main } = view;
  const label = `${look.icon ?? ''}|${look.label}`;
  if (!look.keep && view.label !== label) {
    view.label = label;
    setLabel(main, look.icon, look.label);
  }
  for (const c of LOOK_CLASSES) main.classList.toggle(c, look.cls === c);
  // "installed" stays once earned: the look of a version that is on disk.
  if (look.cls === 'installed') main.classList.add('installed');
  main.classList.toggle('session-locked', inSession(view.game));
  setBusy(main, look.busy);
  const fraction = cs && PROGRESS_LABEL[cs.phase] ? cs.fraction : 0;
  main.style.setProperty('--progress', '0%');
  return { installed: look.cls === 'installed' || look.cls === 'repair-btn', fraction };
}

function drawSquares(view, cs, stored) {
  const { game, version, actions } = view;
  if (stored && !view.squares) {
    view.squares = makeSquareButtons(game, version);
    actions.append(...view.squares);
  }
  if (!view.squares) return;
  const [save, remove, more] = view.squares;
  const locked = inSession(game);
  const verifying = cs?.phase === 'verifying';
  setBusy(save, locked || verifying);
  setBusy(more, locked || verifying);
  const arm = cs?.uninstall ?? '';
  remove.classList.toggle('armed', arm === 'armed');
  remove.classList.toggle('busy', arm === 'busy');
  remove.classList.toggle('failed', arm === 'failed');
  remove.classList.toggle('disarmed', arm === 'disarmed');
  const drawing = arm === 'armed' ? 'armed' : arm === 'failed' ? 'alert' : 'trash';
  if (view.removeDrawing !== drawing) {
    view.removeDrawing = drawing;
    if (drawing === 'armed') remove.replaceChildren(icon('check'), el('span', { class: 'arm-note', text: 'Click again' }));
    else remove.replaceChildren(icon(drawing));
  }
  setBusy(remove, locked || verifying || arm === 'busy' || arm === 'failed');
  for (const b of view.squares) b.classList.toggle('session-locked', locked);
}

function drawProgress(view, cs) {
  const label = cs ? PROGRESS_LABEL[cs.phase] : undefined;
  let block = view.card.querySelector(':scope > .download-progress');
  if (!label) {
    block?.remove();
    return;
  }
  if (!block) {
    const fill = el('div', { class: 'progress-fill' });
    const bar = el('div', { class: 'progress-bar', role: 'progressbar', 'aria-label': label, 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': '0' }, fill);
    block = el('div', { class: 'download-progress' }, bar, el('div', { class: 'progress-text' }));
    view.card.append(block);
  }
  const percent = Math.max(0, Math.min(100, Math.floor(Number(cs.fraction) * 100)));
  if (Number.isFinite(percent)) {
    block.querySelector('.progress-fill').style.width = `${percent}%`;
    block.querySelector('.progress-bar').setAttribute('aria-valuenow', String(percent));
  }
  const text = block.querySelector('.progress-text');
  if (text.textContent !== cs.text) text.textContent = cs.text;
}

// Why the version's last download failed, as the program keeps it: shown until something happens
// on the card in this page (which then says what it has to say).
function keptFailure(view, cs) {
  const f = view.version.lastFailure;
  if (cs || view.version.isDownloaded || !f || typeof f.text !== 'string' || f.text === '') return null;
  return { ...describe(f), tone: 'error', kept: true };
}

function drawNote(view, cs) {
  const note = cs?.note ?? keptFailure(view, cs);
  const damaged = cs?.damaged ?? null;
  const sig = note ? `${note.tone}|${note.text}|${note.details ?? ''}|${note.kept ?? ''}` : damaged ? `damaged|${damaged.join('\n')}` : '';
  if (view.noteSig === sig) return;
  view.noteSig = sig;
  view.card.querySelectorAll(':scope > .card-status, :scope > .card-details').forEach((n) => n.remove());
  if (note) {
    view.card.append(el('div', { class: `card-status ${note.tone}`, text: note.text, title: note.text, role: note.tone === 'error' ? 'alert' : 'status' }));
    if (note.details || note.kept) view.card.append(detailsToggle(note.details, note.kept ? dismissButton(view) : null));
  } else if (damaged) {
    const names = damaged.slice(0, LISTED).map((name) => el('li', { text: String(name) }));
    const more = damaged.length > LISTED ? el('li', { class: 'more', text: `and ${damaged.length - LISTED} more` }) : null;
    const heading = damaged.length === 1 ? '1 damaged file:' : `${damaged.length} damaged files:`;
    view.card.append(el('div', { class: 'card-status damage-list', role: 'alert' }, el('div', { text: heading }), el('ul', {}, ...names, more)));
  }
}

// The raw text of a failure, for a bug report: behind a toggle under the message (with the button
// that forgets a kept failure beside it).
export function detailsToggle(details, dismiss = null) {
  const row = el('div', { class: 'details-row' });
  let text = null;
  if (details) {
    text = el('div', { class: 'details-text', text: details, hidden: true });
    const toggle = el('button', { class: 'details-btn', type: 'button', text: 'Details', 'aria-expanded': 'false' });
    toggle.addEventListener('click', () => {
      text.hidden = !text.hidden;
      toggle.setAttribute('aria-expanded', String(!text.hidden));
    });
    row.append(toggle);
  }
  if (dismiss) row.append(dismiss);
  return el('div', { class: 'card-details' }, row, text);
}

function dismissButton(view) {
  const button = el('button', { class: 'details-btn dismiss-btn', type: 'button', text: 'Dismiss', 'data-fback': `main:${view.key}` });
  button.addEventListener('click', () => handlers.dismissFailure(view.game.folderName, view.version.id));
  return button;
}

// Damaged files listed by name on the card; the rest are counted.
const LISTED = 8;

function drawSession(view) {
  const s = state.session;
  const mine = s && s.folderName === view.game.folderName && s.versionName === versionFolderName(view.version.id, state.settings);
  let bar = view.card.querySelector(':scope > .session-bar');
  if (!mine) {
    bar?.remove();
    return;
  }
  if (!bar) {
    const end = el('button', { class: 'end-session-btn', type: 'button', text: 'End session', 'data-fkey': `end:${view.key}`, 'data-fback': `main:${view.key}` });
    end.addEventListener('click', () => handlers.endSession(end));
    // Once answered it goes, and the keyboard stays on the bar's End session.
    const keep = el('button', { class: 'keep-waiting-btn', type: 'button', text: 'Keep waiting', hidden: true, 'data-fkey': `keep:${view.key}`, 'data-fback': `end:${view.key}` });
    keep.addEventListener('click', () => {
      if (!isBusy(keep)) handlers.keepWaiting();
    });
    bar = el('div', { class: 'session-bar' }, el('span', { class: 'session-note', role: 'status' }), keep, end);
    view.card.append(bar);
  }
  const asking = Boolean(s.askKeepWaiting) && s.state === 'starting' && !s.ending;
  bar.querySelector('.session-note').textContent =
    (asking ? ASK_NOTE : SESSION_NOTES[s.state] ?? SESSION_NOTES.starting) + (s.steamUpdating ? ' Steam is updating this game: its current files come back after the session.' : '');
  bar.classList.toggle('asking', asking);
  const keep = bar.querySelector('.keep-waiting-btn');
  keep.hidden = !asking;
  setBusy(keep, Boolean(s.answering));
  const end = bar.querySelector('.end-session-btn');
  const text = s.ending ? 'Ending...' : s.armed ? 'Click again to end' : 'End session';
  if (end.textContent !== text) end.textContent = text;
  end.classList.toggle('armed', Boolean(s.armed) && !s.ending);
  end.hidden = s.state === 'restoring';
  setBusy(end, Boolean(s.ending) || s.state === 'restoring');
}

// The game has not appeared for a while (Steam may still be preparing it, or it never will).
const ASK_NOTE = 'The game has not started yet. Keep waiting for it?';

const SESSION_NOTES = {
  starting: 'Waiting for the game to start...',
  running: 'The game is running.',
  waiting: 'Waiting for Steam to finish…',
  restoring: 'Putting your current install back...',
};

function drawRemove(view, cs) {
  const remove = view.removeButton;
  if (!remove) return;
  const r = cs?.remove ?? '';
  remove.classList.toggle('armed', r === 'armed');
  const text = r === 'armed' ? 'Click again' : r === 'busy' ? 'Removing...' : r === 'failed' ? 'Failed' : 'Remove';
  if (remove.textContent !== text) remove.textContent = text;
  remove.title = r === 'failed' && cs.removeError ? cs.removeError : 'Remove this added version';
  setBusy(remove, r === 'busy' || r === 'failed');
}

// One card of a game's list is in the Tab order (the current one, else the first): Tab goes from
// game to game, the arrow keys go from version to version.
function drawStop(view) {
  const current = state.rover.get(view.game.id) ?? view.first;
  const index = current === view.key ? 0 : -1;
  for (const b of view.card.querySelectorAll('button')) if (b.tabIndex !== index) b.tabIndex = index;
}

export function drawCard(view) {
  const cs = cardState(view.key);
  const { installed } = drawMain(view, cs);
  drawSquares(view, cs, installed);
  drawRemove(view, cs);
  drawProgress(view, cs);
  drawNote(view, cs);
  drawSession(view);
  drawStop(view);
}

function drawGameCards(gameId) {
  for (const views of drawn.values()) for (const view of views) if (view.game.id === gameId && view.card.isConnected) drawStop(view);
}

function redrawAll() {
  for (const [key, views] of drawn) {
    for (const view of [...views]) {
      if (view.card.isConnected) drawCard(view);
      else views.delete(view);
    }
    if (views.size === 0) drawn.delete(key);
  }
}

subscribe((topic, key) => {
  if (topic === 'card') {
    for (const view of drawn.get(key) ?? []) if (view.card.isConnected) drawCard(view);
  } else if (topic === 'rover') {
    drawGameCards(key);
  } else if (topic === 'cards' || topic === 'session' || topic === 'offline') {
    redrawAll();
  }
});

export function makeMainButton(game, version) {
  const button = el('button', { class: 'btn action-btn', type: 'button' });
  button.addEventListener('click', () => {
    if (!isBusy(button)) handlers.mainButton(button, game.folderName, version.id);
  });
  return button;
}

export function makeSquareButtons(game, version) {
  const save = el('button', { class: 'square-btn save-btn', type: 'button', title: 'Manage Save Data' }, icon('save'));
  save.addEventListener('click', () => {
    if (!isBusy(save)) handlers.saves(game.folderName, version.id);
  });
  const remove = el('button', { class: 'square-btn uninstall-btn', type: 'button', title: 'Uninstall Version' }, icon('trash'));
  remove.addEventListener('click', () => {
    if (!isBusy(remove)) handlers.uninstall(remove, game.folderName, version.id);
  });
  const more = el('button', { class: 'square-btn more-btn', type: 'button', title: 'More actions', 'aria-label': 'More actions', 'aria-haspopup': 'menu', 'aria-expanded': 'false' }, icon('more'));
  more.addEventListener('click', () => {
    if (!isBusy(more)) handlers.menu(more, game, version);
  });
  return [save, remove, more];
}

function makeRemoveButton(game, version) {
  const remove = el('button', { class: 'remove-version-btn', type: 'button', title: 'Remove this added version', text: 'Remove' });
  remove.addEventListener('click', () => {
    if (!isBusy(remove)) handlers.removeVersion(remove, game.folderName, version.id);
  });
  return remove;
}

const PROGRAM_SOURCES = new Set(['catalogue', 'steam', 'custom', 'imported']);
const fromOwnCatalogue = (version) => typeof version.source === 'string' && version.source !== '' && !PROGRAM_SOURCES.has(version.source);

function makeCard(game, version) {
  const badge = badgeText(version.id);
  // An added version's id is its name: the title is the name as typed, not what is left of it.
  const added = version.source === 'custom' || version.source === 'imported';
  const title = added ? String(version.name ?? '') : cardTitle(version.name, badge);
  const top = el('div', { class: 'card-top' }, el('span', { class: 'version-badge', text: badge }));
  let removeButton = null;
  if (added) {
    top.append(el('span', { class: 'source-badge', text: String(version.source) }));
    removeButton = makeRemoveButton(game, version);
    top.append(removeButton);
  } else if (fromOwnCatalogue(version)) {
    // The catalogue of the user's that lists it, by its name.
    top.append(el('span', { class: 'source-badge', text: String(version.source), title: 'From one of your catalogues' }));
  }
  if (typeof version.changelog === 'string' && version.changelog.trim() !== '') {
    const info = el('button', { class: 'info-btn', type: 'button', title: 'View Update Notes' }, icon('info'));
    info.addEventListener('click', () => handlers.changelog(title, version.changelog));
    top.append(info);
  }
  const description = String(version.description ?? '');
  const main = makeMainButton(game, version);
  const actions = el('div', { class: 'card-actions' }, main);
  const facts = buildFacts(version);
  const card = el(
    'div',
    { class: 'version-card' },
    top,
    el('div', { class: 'version-title', text: title }),
    el('div', { class: 'version-desc', text: description, title: description }),
    facts ? el('div', { class: 'version-facts', text: facts }) : null,
    actions,
  );
  card.dataset.folder = String(game.folderName ?? '');
  card.dataset.version = String(version.id ?? '');
  const key = keyOf(game, version);
  main.dataset.fkey = `main:${key}`;
  card.dataset.key = key;
  const view = { key, first: '', game, version, card, main, actions, removeButton, squares: null, label: '', noteSig: '', removeDrawing: '' };
  drawCard(view);
  register(view);
  return view;
}

const known = (n) => typeof n === 'number' && Number.isFinite(n) && n >= 0;

// "Built 2023-11-14 · 1.2 GB on disk · 300 MB to fetch": what Steam's manifests say of the build,
// each part once known; a stored version's size is what it takes on disk now.
export function buildFacts(version) {
  const parts = [];
  if (known(version.buildTime) && version.buildTime > 0) parts.push(`Built ${new Date(version.buildTime * 1000).toISOString().slice(0, 10)}`);
  const stored = version.isDownloaded && known(version.sizeOnDisk) && version.sizeOnDisk > 0;
  if (stored) parts.push(`${formatBytes(version.sizeOnDisk)} on disk`);
  else if (known(version.buildBytes)) parts.push(`${formatBytes(version.buildBytes)} on disk`);
  if (!version.isDownloaded && known(version.bytesToFetch)) parts.push(`${formatBytes(version.bytesToFetch)} to fetch`);
  return parts.join(' · ');
}

// The facts line of a card drawn for this version record, made, changed or removed.
function drawFacts(card, version) {
  const text = buildFacts(version);
  let line = card.querySelector(':scope > .version-facts');
  if (!text) {
    line?.remove();
    return;
  }
  if (!line) {
    line = el('div', { class: 'version-facts' });
    card.querySelector(':scope > .version-desc').after(line);
  }
  if (line.textContent !== text) line.textContent = text;
}

// Dates and sizes of builds came in (games: the list as the program has it now): the cards already
// built show them and take the new order, newest build first, without being built again, so a
// download watched on one of them or the focus on it goes on undisturbed.
// A game whose versions themselves changed meanwhile is drawn anew, as any late list is.
export function showBuildFacts(games) {
  if (placeBuildFacts(games)) refreshGames(games);
}

// False when every built game's cards are those of its versions now; true when some are not.
function placeBuildFacts(games) {
  let stale = false;
  const byFolder = new Map();
  for (const g of Array.isArray(games) ? games : []) if (!byFolder.has(g.folderName)) byFolder.set(g.folderName, g);
  for (const node of document.querySelectorAll('#main-content .game-section')) {
    const section = sectionOf.get(node);
    const fresh = section?.built ? byFolder.get(section.game.folderName) : undefined;
    if (!fresh || !Array.isArray(fresh.versions)) continue;
    const now = [...section.grid.querySelectorAll(':scope > .version-card')];
    const byId = new Map(now.map((c) => [c.dataset.version, c]));
    const ordered = [];
    for (const v of fresh.versions) {
      const c = byId.get(String(v.id ?? ''));
      if (!c) continue;
      drawFacts(c, v);
      ordered.push(c);
    }
    if (ordered.length !== now.length || ordered.length !== fresh.versions.length) {
      stale = true;
      continue;
    }
    // Moved only when the order changed, and the focus kept where it was.
    if (ordered.every((c, i) => c === now[i])) continue;
    const focused = document.activeElement;
    const after = now.at(-1).nextSibling;
    for (const c of ordered) section.grid.insertBefore(c, after);
    if (focused && focused.isConnected && document.activeElement !== focused) focused.focus({ preventScroll: true });
  }
  return stale;
}

// The games whose cards are built: what is on disk changed, their builds are measured again.
export function remeasureOpened() {
  for (const node of document.querySelectorAll('#main-content .game-section')) {
    const section = sectionOf.get(node);
    if (section?.built) handlers.opened(section.game);
  }
}

// Cards are built when a section is first opened: a long catalogue renders its headers at once and
// only pays for the cards the user looks at.
function fillGrid(section) {
  if (section.built) return;
  section.built = true;
  const { game, versions, grid } = section;
  const fragment = document.createDocumentFragment();
  if (game.notice) fragment.append(el('div', { class: 'steam-notice', role: 'status', text: String(game.notice) }));
  fragment.append(cloudNote(game));
  if (versions.length === 0) {
    const linux = state.settings && state.settings.useNativeLinux;
    fragment.append(el('div', { class: 'no-versions', text: linux ? 'No Native Linux versions available for this game.' : 'No versions known for this game yet.' }));
  }
  const views = versions.map((version) => makeCard(game, version));
  for (const view of views) {
    view.first = views[0].key;
    drawStop(view);
    fragment.append(view.card);
  }
  const add = el('button', { class: 'add-version-btn', type: 'button', text: '+ Add version' });
  add.addEventListener('click', () => handlers.addVersion(game));
  const list = el('button', { class: 'import-list-btn', type: 'button', text: '+ Add versions from a list' });
  list.addEventListener('click', () => handlers.importList(game));
  fragment.append(list, add);
  grid.append(fragment);
  handlers.opened(game);
}

const sectionOf = new WeakMap();

function searchField() {
  return document.getElementById('game-search');
}

function drawSection(node) {
  const section = sectionOf.get(node);
  const expanded = state.expanded.has(section.game.id);
  node.classList.toggle('expanded', expanded);
  section.header.setAttribute('aria-expanded', String(expanded));
  if (expanded) fillGrid(section);
  return expanded;
}

function toggleSection(node) {
  const section = sectionOf.get(node);
  setExpanded(section.game.id, !state.expanded.has(section.game.id));
  drawSection(node);
  const search = searchField();
  if (search && search.value !== '') {
    // Opening or closing a game ends the search: the whole list again, the open games still open.
    search.value = '';
    renderGames(state.catalogue, state.settings, { keepOpen: true });
    filterCards('');
    node.querySelector('.game-header')?.focus({ preventScroll: true });
    node.scrollIntoView({ block: 'nearest' });
  }
}

// Sections whose cards were never built hold no state of their own, so a later render (a search
// keystroke) takes them again instead of building the same header anew. A search also keeps the
// built ones, open or not, with their cards as they are.
const made = new WeakMap();

function sectionFor(game, settings, keepOpen) {
  const linux = Boolean(settings && settings.useNativeLinux);
  const kept = made.get(game);
  if (kept && kept.linux === linux && (keepOpen || !sectionOf.get(kept.node).built)) return kept.node;
  const node = makeSection(game, settings);
  made.set(game, { linux, node });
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

// The letter bar is drawn again only when its letters change: a keystroke that keeps them keeps it.
let scrubberDrawn = { container: null, sig: '' };

function renderScrubber(anchors) {
  const container = document.getElementById('alphabet-container');
  if (!container) return;
  const sig = LETTERS.filter((l) => anchors.has(l)).join('');
  if (scrubberDrawn.container === container && scrubberDrawn.sig === sig) return;
  scrubberDrawn = { container, sig };
  const list = document.getElementById('main-content');
  const items = LETTERS.map((letter) => {
    const anchor = anchors.get(letter);
    if (!anchor) return el('span', { class: 'letter', text: letter });
    const item = el('button', { class: 'letter active', type: 'button', text: letter });
    item.addEventListener('click', () => {
      // The keyboard follows the jump, so Tab goes on from the first game of that letter.
      const first = anchor.nextElementSibling;
      first?.querySelector('.game-header')?.focus({ preventScroll: true });
      // To the game itself: in the grid of a wide window the anchor takes no place.
      list.scrollTo({ top: first ? first.offsetTop : anchor.offsetTop, behavior: 'smooth' });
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
  const open = [...state.expanded];
  const active = document.activeElement;
  const focused = active?.closest?.('.game-section')?.id;
  const fkey = active?.dataset?.fkey;
  renderGames(games, state.settings);
  for (const id of open) {
    setExpanded(id, true);
    const node = document.getElementById(`game-section-${id}`);
    if (node) drawSection(node);
  }
  // The keyboard stays on the button it was on, or at least on its game.
  if (active && !active.isConnected) {
    const again = fkey ? [...document.querySelectorAll('#main-content [data-fkey]')].find((n) => n.dataset.fkey === fkey) : null;
    (again ?? (focused ? document.getElementById(focused)?.querySelector('.game-header') : null))?.focus({ preventScroll: true });
  }
}

// One anchor node per letter and one "No games found." line, kept from render to render.
const letterAnchors = new Map();
let emptyLine = null;

// The list's children made to be `wanted`, in that order, moving and replacing only what differs:
// a section that stays keeps its place and its layout, so a keystroke costs what it changes.
function patchChildren(parent, wanted) {
  const keep = new Set(wanted);
  for (const child of [...parent.childNodes]) if (!keep.has(child)) child.remove();
  let at = parent.firstChild;
  for (const node of wanted) {
    if (node === at) at = at.nextSibling;
    else parent.insertBefore(node, at);
  }
}

// options.keepOpen (a search): the games that are open stay open, with the cards they have.
export function renderGames(games, settings, options = {}) {
  setSettings(settings);
  // A list drawn anew starts with every game closed.
  if (!options.keepOpen) collapseAll();
  const list = document.getElementById('main-content');
  if (!list) return;
  const anchors = new Map();
  const wanted = [];
  const placed = new Set();
  const sorted = sortGames(Array.isArray(games) ? games : []);
  for (const game of sorted) {
    const letter = firstLetter(game.name);
    if (!anchors.has(letter)) {
      let anchor = letterAnchors.get(letter);
      if (!anchor) {
        anchor = el('div', { class: 'letter-anchor', id: `letter-target-${letter}` });
        letterAnchors.set(letter, anchor);
      }
      anchors.set(letter, anchor);
      wanted.push(anchor);
    }
    let node = sectionFor(game, settings, options.keepOpen);
    // The same record listed twice gets a section of its own for each.
    if (placed.has(node)) node = makeSection(game, settings);
    placed.add(node);
    if (options.keepOpen) drawSection(node);
    wanted.push(node);
  }
  if (sorted.length === 0) wanted.push((emptyLine ??= el('div', { class: 'empty-list', text: 'No games found.' })));
  patchChildren(list, wanted);
  renderScrubber(anchors);
}

// A keystroke filters what the page already holds (no call to the program), over every game: a game
// stays when its name holds the text, and an open game also when one of its versions does (then
// only those versions show).
export function onSearch(event) {
  const query = event.target.value.toLowerCase();
  const nameHolds = (g) => String(g.name ?? '').toLowerCase().includes(query);
  const openHolds = (g) => state.expanded.has(g.id) && cardsOf(g).some((c) => c.textContent.toLowerCase().includes(query));
  const filtered = state.catalogue.filter((g) => nameHolds(g) || openHolds(g));
  renderGames(filtered, state.settings, { keepOpen: true });
  filterCards(query);
}

function cardsOf(game) {
  const node = made.get(game)?.node;
  return node && sectionOf.get(node).built ? [...node.querySelectorAll('.version-card')] : [];
}

// In the open games that the text does not name, only the versions that hold it show; a closed
// game shows all its versions when it is opened.
function filterCards(query) {
  for (const node of document.querySelectorAll('#main-content .game-section')) {
    const { game, built } = sectionOf.get(node);
    if (!built) continue;
    const all = query === '' || !state.expanded.has(game.id) || String(game.name ?? '').toLowerCase().includes(query);
    for (const card of node.querySelectorAll('.version-card')) {
      const hide = !all && !card.textContent.toLowerCase().includes(query);
      if (card.hidden !== hide) card.hidden = hide;
    }
  }
}

// ---- the keyboard inside a game's list ----

function viewOf(card) {
  for (const view of drawn.get(card?.dataset.key) ?? []) if (view.card === card) return view;
  return null;
}

const stops = (card) => [...card.querySelectorAll('button')].filter((b) => !b.hidden && b.getClientRects().length > 0);

// Left and right go along a card's buttons and on to the card before or after; up and down go to
// the card above or below (in a grid of cards, the nearest one in that direction).
function onListKey(event) {
  const key = event.key;
  if (!['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight'].includes(key) || event.altKey || event.ctrlKey || event.metaKey) return;
  const card = event.target.closest?.('#main-content .version-card');
  if (!card || event.target.closest('.card-menu')) return;
  const grid = card.parentElement;
  const cards = [...grid.querySelectorAll(':scope > .version-card')].filter((c) => !c.hidden);
  const at = cards.indexOf(card);
  let target = null;
  if (key === 'ArrowLeft' || key === 'ArrowRight') {
    const own = stops(card);
    const i = own.indexOf(event.target) + (key === 'ArrowRight' ? 1 : -1);
    if (i >= 0 && i < own.length) target = own[i];
    else {
      const next = cards[at + (key === 'ArrowRight' ? 1 : -1)];
      if (next) target = key === 'ArrowRight' ? stops(next)[0] : stops(next).at(-1);
    }
  } else {
    const mine = card.getBoundingClientRect();
    const down = key === 'ArrowDown';
    let best = null;
    let bestScore = Infinity;
    for (const other of cards) {
      if (other === card) continue;
      const r = other.getBoundingClientRect();
      const along = down ? r.top - mine.top : mine.top - r.top;
      if (along <= 1) continue;
      const score = along * 4 + Math.abs(r.left - mine.left);
      if (score < bestScore) [best, bestScore] = [other, score];
    }
    if (best) target = best.querySelector('.action-btn') ?? stops(best)[0];
  }
  if (!target) return;
  event.preventDefault();
  const next = viewOf(target.closest('.version-card'));
  if (next) setRover(next.game.id, next.key);
  target.focus();
  target.scrollIntoView({ block: 'nearest' });
}

// A card that takes the focus (a click, the gamepad) becomes its list's Tab stop.
function onListFocus(event) {
  const card = event.target.closest?.('#main-content .version-card');
  const view = card ? viewOf(card) : null;
  if (view) setRover(view.game.id, view.key);
}

document.addEventListener('keydown', onListKey);
document.addEventListener('focusin', onListFocus);
