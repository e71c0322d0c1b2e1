// What Steam will do around a session, asked before it starts: a game that keeps its saves in the
// Steam Cloud (Steam synchronises them before and after every launch, so an older version's saves
// can reach the cloud and come back over the current ones), and the user's launch options (they run
// around the game). The player chooses to play anyway or cancel; "don't ask again" is kept per game.
import { call } from './bridge.js';
import { el, errorText } from './dom.js';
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

// True when the session may start: nothing to say, or the player chose "Play anyway".
export async function confirmSteamAround(folderName) {
  let info;
  try {
    info = await call('GetSteamAppState', folderName);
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
