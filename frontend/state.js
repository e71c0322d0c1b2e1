// The page's one store. Views read `state`; only the actions below change it, and each action says
// what it changed so that the views subscribed to that part draw it again. No view keeps state of
// its own on DOM nodes.
import { call } from './bridge.js';

export const state = {
  catalogue: [], // Game records as last received from GetCuratedGames
  settings: null, // the settings as last read or stored; a search keystroke renders with these
  os: '', // GetOS, read once at start (path separator)
  running: false, // a play session started or found by the page runs
  offline: false, // the dashboard was entered without Steam ("Continue offline")
  sessionFolder: null, // folderName of the game in the running play session
  // The session the page follows: { folderName, versionName, state, armed, ending } or null.
  session: null,
  activeSaveFolder: null,
  activeSaveVersion: null,
  saves: { deleteText: null, deleteBusy: false, deleteArmed: false }, // the saves overlay's delete button
  // What a version's card shows besides its catalogue record, by runKey(folderName, versionFolder):
  // { phase, fraction, text, note: {text, tone, details}|null, damaged, installed, repair, armed }.
  cards: new Map(),
  // The download queue as GetQueue and "queue-changed" give it, in its order.
  queue: [],
  expanded: new Set(), // ids of the games whose versions are shown
  rover: new Map(), // game id -> run key of the card that is in the Tab order
  // What GetSteamAppState last said of a game's Steam Cloud ({uses, ...}), by folderName.
  steamCloud: new Map(),
};

// ---- subscriptions ----

const listeners = new Set();

// fn(topic, key): topic is 'card' (key: the card's run key), 'cards' (all cards), 'rover' (key: a
// game id), 'session', 'offline', 'saves', 'catalogue', 'queue' or 'cloud' (key: a folderName).
export function subscribe(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

function changed(topic, key) {
  for (const fn of [...listeners]) {
    try {
      fn(topic, key);
    } catch (err) {
      console.error(err);
    }
  }
}

// ---- catalogue and settings ----

// GetCuratedGames leaves out what most records share (empty texts and lists, false flags, zero
// sizes, a catalogue version's source, absent save paths): the one place that puts it back, so the
// rest of the page reads whole records.
const gameDefaults = { id: '', name: '', appId: '', depotId: '', folderName: '', imageUrl: '', savePaths: null };
const versionDefaults = {
  id: '', name: '', description: '', changelog: '', manifestId: '',
  isDownloaded: false, needsRepair: false, sizeOnDisk: 0, source: 'catalogue',
};

function fillIn(record, defaults) {
  for (const key in defaults) {
    if (!(key in record)) record[key] = defaults[key];
  }
  return record;
}

export function setCatalogue(games) {
  state.catalogue = Array.isArray(games) ? games : [];
  for (const game of state.catalogue) {
    fillIn(game, gameDefaults);
    if (!Array.isArray(game.versions)) game.versions = [];
    for (const version of game.versions) fillIn(version, versionDefaults);
  }
  return state.catalogue;
}

// Asks for the game list again. Answers can arrive out of order (each call runs on a thread of its
// own): one asked before an answer already kept is older than that answer and is dropped.
let listsAsked = 0;
let listKept = 0;
export async function loadCatalogue() {
  const mine = ++listsAsked;
  const games = await call('GetCuratedGames');
  if (mine < listKept) return state.catalogue;
  listKept = mine;
  return setCatalogue(games);
}

// Reads the settings from the program and keeps them for the renders that follow.
export async function readSettings() {
  const settings = await call('GetSettings');
  state.settings = settings;
  return settings;
}

export function setOs(os) {
  state.os = String(os ?? '');
}

export function setSettings(settings) {
  state.settings = settings;
}

// ---- cards ----

export const runKey = (folderName, versionFolder) => `${folderName}/${versionFolder}`;

const blankCard = () => ({ phase: 'idle', fraction: 0, text: '', label: '', note: null, damaged: null, installed: false, repair: false, armed: null });

export function cardState(key) {
  return state.cards.get(key) ?? null;
}

// Merges the fields into a card's state and has it drawn again.
export function updateCard(key, fields) {
  let card = state.cards.get(key);
  if (!card) {
    card = blankCard();
    state.cards.set(key, card);
  }
  Object.assign(card, fields);
  changed('card', key);
  return card;
}

// The version is gone (uninstalled, removed): what its card showed goes with it.
export function forgetCard(key) {
  state.cards.delete(key);
}

// The card's status line: a note ("Cancelled"), a failure's message (with its raw text), or none.
export function setNote(key, note) {
  updateCard(key, { note: note && note.text ? note : null, damaged: null });
}

// ---- the download queue ----

export function setQueue(items) {
  state.queue = Array.isArray(items) ? items : [];
  changed('queue');
}

// ---- the game list ----

export function setExpanded(gameId, expanded) {
  if (expanded) state.expanded.add(gameId);
  else state.expanded.delete(gameId);
}

export function collapseAll() {
  state.expanded.clear();
}

// The card of a game's list that Tab reaches.
export function setRover(gameId, key) {
  if (state.rover.get(gameId) === key) return;
  state.rover.set(gameId, key);
  changed('rover', gameId);
}

// ---- what Steam does around a game ----

export function setSteamCloud(folderName, cloud) {
  state.steamCloud.set(folderName, cloud ?? null);
  changed('cloud', folderName);
}

// ---- what locks the page while a game is played ----

export function setRunning(running, folderName) {
  state.running = running;
  state.sessionFolder = running ? folderName : null;
  changed('cards');
}

export function setSession(session) {
  state.session = session;
  changed('session');
}

export function updateSession(fields) {
  if (!state.session) return;
  Object.assign(state.session, fields);
  changed('session');
}

export function setOffline(offline) {
  if (state.offline === offline) return;
  state.offline = offline;
  changed('offline');
  changed('cards');
}

export function setActiveSave(folder, version) {
  state.activeSaveFolder = folder;
  state.activeSaveVersion = version;
}

export function updateSaves(fields) {
  Object.assign(state.saves, fields);
  changed('saves');
}

// The version's folder name and its folder path under the install folder.
export function versionFolderName(versionId, settings) {
  return settings && settings.useNativeLinux ? `${versionId}-linux` : versionId;
}

export function versionFolderPath(settings, folderName, versionFolder) {
  const sep = state.os === 'linux' ? '/' : '\\';
  let base = (settings && settings.installDir) || '';
  if (base.length > 1 && base.endsWith(sep)) base = base.slice(0, -1);
  return `${base}${sep}${folderName}${sep}${versionFolder}`;
}
