// The settings overlay: the install folder and its move, the catalogue resync, the Linux switch.
import { call } from './bridge.js';
import { sleep, errorText } from './dom.js';
import { state, loadCatalogue, readSettings, setSettings, subscribe } from './state.js';
import { renderGames } from './render.js';
import { openOverlay, closeOverlay } from './overlays.js';

export async function openSettings() {
  try {
    const settings = await readSettings();
    document.getElementById('settings-install-dir').textContent = String(settings.installDir ?? '');
    const os = await call('GetOS');
    const linuxGroup = document.getElementById('settings-group-linux');
    linuxGroup.hidden = os !== 'linux';
    if (os === 'linux') document.getElementById('settings-use-native-linux').checked = Boolean(settings.useNativeLinux);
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
  subscribe((topic) => {
    if (topic === 'cards') drawChangeDir();
  });
}
