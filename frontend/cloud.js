// What Steam will do around a session, asked before it starts: a game that keeps its saves in the
// Steam Cloud (Steam synchronises them before and after every launch, so an older version's saves
// can reach the cloud and come back over the current ones), and the user's launch options (they run
// around the game). The player chooses to play anyway or cancel; "don't ask again" is kept per game.
// A game whose cloud signs were read says so in a short note at the top of its list.
import { call } from './bridge.js';
import { el, errorText } from './dom.js';
import { state, subscribe, setSteamCloud } from './state.js';
import { openOverlay, closeOverlay, isOpen } from './overlays.js';

const ID = 'steam-check-modal';

function build() {
  const modal = el('div', { id: ID, class: 'modal' },
    el('div', { class: 'modal-panel steam-check-panel', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': `${ID}-title`, tabindex: '-1' },
      el('div', { class: 'modal-header' },
        el('h3', { id: `${ID}-title`, text: 'Before you play' }),
        el('button', { class: 'close-btn', title: 'Close' })),
      el('div', { id: 'steam-check-cloud', class: 'steam-check-part' },
        el('h4', { text: 'Steam Cloud keeps this game\'s saves' }),
        el('p', { class: 'modal-text', text:
          'Steam synchronises this game\'s saves with the Steam Cloud before and after every launch. During a session of an ' +
          'older version it can bring your current saves into the version\'s saves, upload the older version\'s saves when ' +
          'the game closes, and later bring those down over your current saves.' }),
        el('p', { class: 'modal-text', text:
          'Turn it off for this game in Steam first: the game\'s Properties → General → "Keep game saves in the Steam Cloud". ' +
          'Your saves are kept in the save history before and after every session either way.' }),
        el('label', { class: 'steam-check-dont-ask' },
          el('input', { type: 'checkbox', id: 'steam-check-dont-ask' }),
          el('span', { text: 'Don\'t ask again for this game' }))),
      el('div', { id: 'steam-check-launch', class: 'steam-check-part' },
        el('h4', { text: 'Launch options' }),
        el('p', { class: 'modal-text', id: 'steam-check-launch-text' }),
        el('p', { class: 'modal-text steam-check-warning', id: 'steam-check-launch-warning', text:
          'These launch options run a command around the game (%command%). A save tool or script there can change or ' +
          'restore saves while the older version runs.' })),
      el('div', { class: 'modal-buttons' },
        el('button', { id: 'steam-check-play', class: 'btn', text: 'Play anyway' }),
        el('button', { id: 'steam-check-cancel', class: 'btn secondary-btn', text: 'Cancel' }))));
  document.body.append(modal);
}
build();

let pending = null; // resolves the open question

function answer(play) {
  const resolve = pending;
  pending = null;
  if (isOpen(ID)) closeOverlay(ID);
  resolve?.(play);
}

document.getElementById('steam-check-play').addEventListener('click', async () => {
  const folder = document.getElementById(ID).dataset.folder;
  if (document.getElementById('steam-check-dont-ask').checked && folder) {
    try {
      await call('SetCloudWarningChoice', folder, true);
    } catch (err) {
      console.error('Failed to keep the choice', errorText(err));
    }
  }
  answer(true);
});
document.getElementById('steam-check-cancel').addEventListener('click', () => answer(false));

// Closing the overlay by its cross or Esc is a Cancel.
export function steamCheckClosed() {
  if (pending) answer(false);
}

// Asks what Steam will do around the game and keeps its cloud part in the store.
async function readSteamAround(folderName) {
  const info = await call('GetSteamAppState', folderName);
  setSteamCloud(folderName, info?.cloud ?? null);
  return info;
}

// ---- the note in a game's list ----

const SIGNS = [
  ['productInfo', 'its Steam product information names cloud saves'],
  ['remoteCaches', 'Steam keeps a cloud file list for it'],
  ['autoCloudFolders', 'Steam marked its save folder for the cloud'],
];

// The notes on screen by folderName: the view's own index of its nodes.
const notes = new Map();

function drawCloudNote(node, folderName) {
  const cloud = state.steamCloud.get(folderName);
  node.hidden = !cloud?.uses;
  if (node.hidden) return;
  const seen = SIGNS.filter(([key]) => (Array.isArray(cloud[key]) ? cloud[key].length > 0 : Boolean(cloud[key]))).map(([, text]) => text);
  node.title = seen.length > 0 ? `Seen: ${seen.join('; ')}.` : '';
}

subscribe((topic, key) => {
  if (topic !== 'cloud') return;
  const nodes = notes.get(key);
  if (!nodes) return;
  for (const node of [...nodes]) {
    if (node.isConnected) drawCloudNote(node, key);
    else nodes.delete(node);
  }
  if (nodes.size === 0) notes.delete(key);
});

// The note for a game's list, drawn from the store; the signs are read again as the list opens.
export function cloudNote(game) {
  const folderName = String(game.folderName ?? '');
  const node = el('div', { class: 'cloud-note', role: 'note', hidden: true },
    el('strong', { text: 'Steam Cloud' }),
    el('span', { text: ' syncs this game\'s saves around every launch: turn it off for this game in Steam before playing an older version.' }));
  if (!notes.has(folderName)) notes.set(folderName, new Set());
  notes.get(folderName).add(node);
  drawCloudNote(node, folderName);
  readSteamAround(folderName).catch((err) => console.error('Failed to read what Steam will do', errorText(err)));
  return node;
}

// True when the session may start: nothing to say, or the player chose "Play anyway".
export async function confirmSteamAround(folderName) {
  let info;
  try {
    info = await readSteamAround(folderName);
  } catch (err) {
    // The session's own checks still run; a failed look is no reason to stop the player.
    console.error('Failed to read what Steam will do', errorText(err));
    return true;
  }
  const cloud = Boolean(info?.cloud?.uses) && !info?.cloud?.dontAsk;
  const options = Array.isArray(info?.launchOptions) ? info.launchOptions : [];
  if (!cloud && options.length === 0) return true;
  document.getElementById(ID).dataset.folder = folderName;
  document.getElementById('steam-check-cloud').hidden = !cloud;
  document.getElementById('steam-check-dont-ask').checked = false;
  document.getElementById('steam-check-launch').hidden = options.length === 0;
  document.getElementById('steam-check-launch-text').textContent =
    `Steam will also run: ${options.map((o) => String(o.options)).join(' / ')}`;
  document.getElementById('steam-check-launch-warning').hidden = !options.some((o) => o.wrapsGame);
  if (pending) answer(false);
  const chosen = new Promise((resolve) => { pending = resolve; });
  openOverlay(ID);
  return chosen;
}
