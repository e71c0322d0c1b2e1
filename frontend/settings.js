// The settings overlay: the install folder and its move, the catalogue resync, the user's own
// catalogues, the game language, the Linux switch.
import { call, on } from './bridge.js';
import { el, sleep, errorText } from './dom.js';
import { describe, errorKind, rawText } from './errors.js';
import { state, loadCatalogue, readSettings, setSettings, subscribe } from './state.js';
import { renderGames, detailsToggle } from './render.js';
import { openOverlay, closeOverlay } from './overlays.js';

const byId = (id) => document.getElementById(id);

// Steam's names of its languages, as the program takes them, with what the player reads.
const LANGUAGES = [
  ['english', 'English'], ['arabic', 'Arabic'], ['bulgarian', 'Bulgarian'], ['schinese', 'Chinese (Simplified)'],
  ['tchinese', 'Chinese (Traditional)'], ['czech', 'Czech'], ['danish', 'Danish'], ['dutch', 'Dutch'],
  ['finnish', 'Finnish'], ['french', 'French'], ['german', 'German'], ['greek', 'Greek'], ['hungarian', 'Hungarian'],
  ['indonesian', 'Indonesian'], ['italian', 'Italian'], ['japanese', 'Japanese'], ['koreana', 'Korean'],
  ['norwegian', 'Norwegian'], ['polish', 'Polish'], ['portuguese', 'Portuguese (Portugal)'],
  ['brazilian', 'Portuguese (Brazil)'], ['romanian', 'Romanian'], ['russian', 'Russian'], ['spanish', 'Spanish (Spain)'],
  ['latam', 'Spanish (Latin America)'], ['swedish', 'Swedish'], ['thai', 'Thai'], ['turkish', 'Turkish'],
  ['ukrainian', 'Ukrainian'], ['vietnamese', 'Vietnamese'],
];
const languageName = (code) => (LANGUAGES.find(([c]) => c === code) ?? [code, code])[1];

function drawLanguage(settings) {
  const select = byId('settings-game-language');
  const fallback = el('option', { value: '', text: `Steam's language (${languageName(settings.defaultGameLanguage ?? 'english')})` });
  select.replaceChildren(fallback, ...LANGUAGES.map(([code, name]) => el('option', { value: code, text: name })));
  select.value = settings.gameLanguage ?? '';
}

async function changeLanguage(event) {
  const chosen = event.currentTarget.value;
  const error = byId('settings-game-language-error');
  error.textContent = '';
  try {
    const settings = await readSettings();
    await call('SaveSettings', { ...settings, gameLanguage: chosen });
    const saved = await readSettings();
    renderGames(await loadCatalogue(), saved);
  } catch (err) {
    error.textContent = describe(err).text;
  }
}

// What a catalogue's failure means, by its kind; the program's own text is behind "Details".
const CATALOGUE_FAILURES = {
  connection_lost: 'Its server could not be reached.',
  timed_out: 'Its server did not answer in time.',
  not_found: 'Nothing is served at this address.',
  access_denied: 'Its server refuses to hand it out.',
  unavailable: 'Its server does not serve it right now.',
  rate_limited: 'Its server is limiting requests. It is asked again with "Check for New Games".',
  refused: 'What this address serves is not a catalogue.',
};

function catalogueStatus(c) {
  const n = Number(c.versions) || 0;
  const problems = Array.isArray(c.problems) ? c.problems : [];
  if (c.state === 'fetching') {
    return { text: c.fromDisk ? 'Fetching… (its last copy is listed meanwhile)' : 'Fetching…', tone: 'pending', details: '' };
  }
  if (c.state === 'failed') {
    const kept = c.fromDisk ? ` Its last copy stays listed (${n} version${n === 1 ? '' : 's'}).` : '';
    const message = CATALOGUE_FAILURES[errorKind(c.error)] ?? 'It could not be fetched.';
    return { text: message + kept, tone: 'error', details: rawText(c.error) };
  }
  const left = problems.length ? `; ${problems.length} of its entries left out` : '';
  return { text: `${n} version${n === 1 ? '' : 's'} listed${left}`, tone: 'ok', details: problems.join('\n') };
}

let catalogues = [];
let drawn = null;

function drawCatalogues() {
  // Drawn again only when something changed: an open "Details" stays open.
  const sig = JSON.stringify(catalogues);
  if (sig === drawn) return;
  drawn = sig;
  const list = byId('settings-catalogues');
  list.replaceChildren(
    ...catalogues.map((c) => {
      const status = catalogueStatus(c);
      const remove = el('button', { class: 'btn secondary-btn catalogue-remove', type: 'button', text: 'Remove', 'aria-label': `Remove ${c.name}` });
      remove.addEventListener('click', () => changeCatalogues((urls) => urls.filter((u) => u !== c.url), null));
      return el(
        'li',
        { class: `catalogue-entry ${c.state}` },
        el('div', { class: 'catalogue-name', text: String(c.name ?? '') }),
        remove,
        el('div', { class: 'catalogue-url', text: String(c.url ?? '') }),
        el('div', { class: `catalogue-status ${status.tone}`, role: status.tone === 'error' ? 'alert' : null, text: status.text }),
        status.details ? detailsToggle(status.details) : null,
      );
    }),
  );
}

// Two asks can cross (each call runs on a thread of its own): an answer to an ask older than the
// one already drawn is dropped.
let cataloguesAsked = 0;
let cataloguesKept = 0;
async function refreshCatalogues() {
  const mine = ++cataloguesAsked;
  try {
    const answer = await call('GetCatalogues');
    if (mine < cataloguesKept) return;
    cataloguesKept = mine;
    catalogues = Array.isArray(answer) ? answer : [];
  } catch (err) {
    console.error('Failed to read the catalogues', err);
  }
  drawCatalogues();
}

// Saves the catalogue list as edit() makes it; a refusal goes under the address field.
async function changeCatalogues(edit, input) {
  const error = byId('catalogue-url-error');
  error.textContent = '';
  try {
    const settings = await readSettings();
    const urls = edit(Array.isArray(settings.catalogueUrls) ? settings.catalogueUrls : []);
    await call('SaveSettings', { ...settings, catalogueUrls: urls });
    if (input) input.value = '';
    const saved = await readSettings();
    await refreshCatalogues();
    renderGames(await loadCatalogue(), saved);
  } catch (err) {
    error.textContent = describe(err).text;
  }
}

function addCatalogue() {
  const input = byId('catalogue-url');
  const url = input.value.trim();
  if (!url) {
    byId('catalogue-url-error').textContent = "Give the catalogue's address.";
    return;
  }
  return changeCatalogues((urls) => [...urls, url], input);
}

export async function openSettings() {
  try {
    const settings = await readSettings();
    document.getElementById('settings-install-dir').textContent = String(settings.installDir ?? '');
    const os = await call('GetOS');
    const linuxGroup = document.getElementById('settings-group-linux');
    linuxGroup.hidden = os !== 'linux';
    if (os === 'linux') document.getElementById('settings-use-native-linux').checked = Boolean(settings.useNativeLinux);
    drawLanguage(settings);
    byId('settings-game-language-error').textContent = '';
    byId('catalogue-url-error').textContent = '';
    refreshCatalogues();
    const version = await call('GetAppVersion');
    document.getElementById('app-version-display').textContent = `Kavrimonde ${version}`;
  } catch (err) {
    console.error('Failed to read settings', err);
  }
  openOverlay('settings-modal');
}

async function changeFolder(event) {
  const button = event.currentTarget;
  let chosen;
  try {
    chosen = await call('PromptDirectoryPicker');
  } catch (err) {
    console.error('Folder picker failed', err);
    return;
  }
  if (!chosen) return;
  const former = [...button.childNodes];
  button.textContent = 'Moving Files (This may take a while)...';
  migrating = true;
  drawChangeDir();
  try {
    await call('MigrateDirectory', chosen);
    document.getElementById('settings-install-dir').textContent = chosen;
  } catch (err) {
    alert(`Error changing directory: ${errorText(err)}`);
  }
  // The install folder is part of every version path: read it again whatever happened.
  await readSettings().catch((err) => console.error('Failed to read settings', err));
  button.replaceChildren(...former);
  migrating = false;
  drawChangeDir();
}

// The install folder cannot move while a game is played from it, nor twice at once.
let migrating = false;
function drawChangeDir() {
  document.getElementById('change-dir-btn').disabled = migrating || state.running;
}

const SYNC_TEXT = 'Check for New Games';

async function resync(event) {
  const button = event.currentTarget;
  button.textContent = 'Syncing...';
  button.disabled = true;
  button.classList.remove('failed', 'synced');
  try {
    const settings = await readSettings();
    await call('ForceSyncRegistry');
    button.textContent = 'Synced Successfully!';
    button.classList.add('synced');
    const games = await loadCatalogue();
    renderGames(games, settings);
    refreshCatalogues();
    await sleep(1500);
    closeOverlay('settings-modal');
    button.textContent = SYNC_TEXT;
    button.classList.remove('synced');
    button.disabled = false;
  } catch (err) {
    console.error('Failed to sync the game registry', err);
    button.textContent = 'Sync Failed (Server Offline?)';
    button.classList.remove('synced');
    button.classList.add('failed');
    await sleep(3000);
    button.textContent = SYNC_TEXT;
    button.classList.remove('failed');
    button.disabled = false;
  }
}

async function switchLinux(event) {
  const enabled = event.currentTarget.checked;
  try {
    const settings = await readSettings();
    settings.useNativeLinux = enabled;
    await call('SaveSettings', settings);
    setSettings(settings);
    const games = await loadCatalogue();
    renderGames(games, settings);
  } catch (err) {
    console.error('Failed to change the Linux setting', err);
  }
}

export function wireSettings() {
  document.getElementById('change-dir-btn').addEventListener('click', changeFolder);
  document.getElementById('sync-btn').addEventListener('click', resync);
  document.getElementById('settings-use-native-linux').addEventListener('change', switchLinux);
  byId('settings-game-language').addEventListener('change', changeLanguage);
  byId('catalogue-add-btn').addEventListener('click', addCatalogue);
  byId('catalogue-url').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') addCatalogue();
  });
  // A catalogue answered (or failed) after it was asked for.
  on('games-changed', () => {
    if (byId('settings-modal').classList.contains('open')) refreshCatalogues();
  });
  subscribe((topic) => {
    if (topic === 'cards') drawChangeDir();
  });
}
