// What the user does with a version and with the program: download or play, uninstall, saves,
// update notes and the settings overlay.
import { call } from './bridge.js';
import { el, icon, setLabel, sleep, errorText } from './dom.js';
import { state, setCatalogue, versionFolderName, versionFolderPath } from './state.js';
import { renderGames, makeSquareButtons } from './render.js';

const ARM_MS = 3000;
const EXECUTABLE = 'Trailmakers.exe';

function findVersion(folderName, versionId) {
  const game = state.catalogue.find((g) => g.folderName === folderName);
  const version = game && Array.isArray(game.versions) ? game.versions.find((v) => v.id === versionId) : undefined;
  if (!game || !version) throw new Error(`version ${versionId} of ${folderName} is not in the catalogue`);
  return { game, version };
}

const list = (value) => (Array.isArray(value) ? value : []);

export function buildRequest(game, version, settings) {
  const linux = Boolean(settings && settings.useNativeLinux);
  const folder = versionFolderName(version.id, settings);
  let depots = [game.depotId];
  let manifests = [version.manifestId];
  if (linux) {
    if (game.linuxDepotId) depots = [game.linuxDepotId];
    if (version.linuxManifestId) manifests = [version.linuxManifestId];
    if (list(game.additionalLinuxDepotIds).length && list(version.additionalLinuxManifestIds).length) {
      depots.push(...game.additionalLinuxDepotIds);
      manifests.push(...version.additionalLinuxManifestIds);
    }
  } else if (list(game.additionalDepotIds).length && list(version.additionalManifestIds).length) {
    depots.push(...game.additionalDepotIds);
    manifests.push(...version.additionalManifestIds);
  }
  return { folder, depots, manifests, path: versionFolderPath(settings, game.folderName, folder) };
}

function playButtons() {
  return [...document.querySelectorAll('button')].filter((b) => b.textContent.includes('Play'));
}

function showPlay(button) {
  setLabel(button, 'play', ' Play');
  button.classList.add('installed');
}

async function refetchCatalogue() {
  try {
    setCatalogue(await call('GetCuratedGames'));
  } catch (err) {
    console.error('Failed to refresh the catalogue', err);
  }
}

export async function downloadOrPlay(button, folderName, versionId) {
  if (state.running || button.disabled) return;
  state.activeDownloadButton = button;
  try {
    const request = await fetchOrCheck(button, folderName, versionId);
    if (request) await play(button, request);
  } finally {
    if (state.activeDownloadButton === button) state.activeDownloadButton = null;
  }
}

// Downloads the version when it is missing; gives the request back when it is there to be played.
async function fetchOrCheck(button, folderName, versionId) {
  try {
    const { game, version } = findVersion(folderName, versionId);
    const settings = await call('GetSettings');
    const request = buildRequest(game, version, settings);
    setLabel(button, null, 'Checking...');
    button.disabled = true;
    if (await call('IsVersionDownloaded', request.path)) return { game, ...request };
    setLabel(button, null, 'Downloading...');
    await call('DownloadDepots', game.appId, request.depots, request.manifests, request.path);
    await sleep(500);
    showPlay(button);
    button.style.setProperty('--progress', '0%');
    button.disabled = false;
    const row = button.parentElement;
    if (row && !row.querySelector('.square-btn')) row.append(...makeSquareButtons(game, version));
  } catch (err) {
    console.error('Download failed', errorText(err));
    setLabel(button, null, 'Download Failed');
    button.style.setProperty('--progress', '0%');
    button.disabled = false;
    return null;
  }
  await refetchCatalogue();
  return null;
}

async function play(button, request) {
  const { game } = request;
  if (state.running) {
    // Another session began while this one was being checked.
    showPlay(button);
    button.disabled = true;
    return;
  }
  state.running = true;
  button.title = '';
  for (const b of playButtons()) b.disabled = true;
  setLabel(button, null, 'Running...');
  try {
    await call('PlayVersion', game.appId, game.folderName, request.folder, request.path, EXECUTABLE);
  } catch (err) {
    const reason = errorText(err);
    console.error('Failed to play version', reason);
    state.running = false;
    for (const b of playButtons()) b.disabled = false;
    showPlay(button);
    button.title = reason;
    button.disabled = false;
    return;
  }
  state.running = false;
  for (const b of playButtons()) b.disabled = false;
  setLabel(button, null, 'Closed');
  await sleep(1500);
  showPlay(button);
  button.disabled = false;
}

// Uninstall: the first click arms the button for three seconds, a second click while armed removes.
export async function uninstall(button, folderName, versionId) {
  let settings;
  try {
    settings = await call('GetSettings');
  } catch (err) {
    console.error('Failed to read settings', err);
    return;
  }
  if (!button.classList.contains('armed')) {
    button.classList.remove('failed', 'disarmed');
    button.classList.add('armed');
    button.replaceChildren(icon('check'));
    clearTimeout(button.armTimer);
    button.armTimer = setTimeout(() => {
      if (!button.classList.contains('armed')) return;
      button.classList.remove('armed');
      button.classList.add('disarmed');
      button.replaceChildren(icon('trash'));
    }, ARM_MS);
    return;
  }
  clearTimeout(button.armTimer);
  button.classList.remove('armed');
  button.classList.add('busy');
  button.disabled = true;
  try {
    await call('UninstallVersion', folderName, versionFolderName(versionId, settings));
    const games = setCatalogue(await call('GetCuratedGames'));
    renderGames(games, settings);
  } catch (err) {
    console.error('Failed to uninstall version', err);
    button.classList.remove('busy', 'disarmed');
    button.classList.add('failed');
    button.replaceChildren(icon('alert'));
    setTimeout(() => {
      button.disabled = false;
      renderGames(state.catalogue, state.settings);
    }, ARM_MS);
  }
}

function show(id) {
  document.getElementById(id).classList.add('open');
}

function hide(id) {
  document.getElementById(id).classList.remove('open');
}

export async function openSaves(folderName, versionId) {
  show('save-modal');
  const label = document.getElementById('save-modal-version');
  label.textContent = '';
  state.activeSaveFolder = null;
  state.activeSaveVersion = null;
  try {
    const settings = await call('GetSettings');
    const version = versionFolderName(versionId, settings);
    label.textContent = version;
    state.activeSaveFolder = folderName;
    state.activeSaveVersion = version;
  } catch (err) {
    console.error('Failed to read settings', err);
  }
}

function closeSaves() {
  hide('save-modal');
  state.activeSaveFolder = null;
  state.activeSaveVersion = null;
}

async function openSaveFolder() {
  const folder = state.activeSaveFolder;
  const version = state.activeSaveVersion;
  if (folder === null || version === null) return;
  try {
    const paths = list(await call('GetGameSavePaths', folder));
    if (paths.length > 1) {
      const buttons = paths.map((path, index) => {
        const b = el('button', { class: 'save-location-btn', text: String(path) });
        b.addEventListener('click', () => {
          call('OpenSaveDirectory', folder, version, index).catch((err) => console.error('Failed to open save directory', err));
        });
        return b;
      });
      document.getElementById('save-locations-list').replaceChildren(...buttons);
      show('save-location-picker-modal');
      return;
    }
    await call('OpenSaveDirectory', folder, version, 0);
  } catch (err) {
    console.error('Failed to open save directory', err);
  }
}

const DELETE_TEXT = 'Delete Saves for this Version';

async function deleteSaves(event) {
  const button = event.currentTarget;
  const folder = state.activeSaveFolder;
  const version = state.activeSaveVersion;
  if (folder === null || version === null || button.disabled) return;
  if (!button.armed) {
    button.armed = true;
    button.textContent = 'Are you sure? (Click again)';
    clearTimeout(button.armTimer);
    button.armTimer = setTimeout(() => {
      if (!button.armed) return;
      button.armed = false;
      button.textContent = DELETE_TEXT;
    }, ARM_MS);
    return;
  }
  clearTimeout(button.armTimer);
  button.textContent = 'Deleting...';
  button.disabled = true;
  try {
    await call('DeleteSaves', folder, version);
    button.textContent = 'Deleted!';
    await sleep(1000);
    closeSaves();
  } catch (err) {
    console.error('Failed to delete saves', err);
    button.textContent = 'Error deleting';
    await sleep(2000);
  }
  button.armed = false;
  button.disabled = false;
  button.textContent = DELETE_TEXT;
}

export function openChangelog(title, changelog) {
  document.getElementById('changelog-modal-version').textContent = title;
  document.getElementById('changelog-modal-content').textContent = changelog;
  show('changelog-modal');
}

export async function openSettings() {
  try {
    const settings = await call('GetSettings');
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
  show('settings-modal');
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
  button.disabled = true;
  try {
    await call('MigrateDirectory', chosen);
    document.getElementById('settings-install-dir').textContent = chosen;
  } catch (err) {
    alert(`Error changing directory: ${errorText(err)}`);
  }
  button.replaceChildren(...former);
  button.disabled = false;
}

const SYNC_TEXT = 'Check for New Games';

async function resync(event) {
  const button = event.currentTarget;
  button.textContent = 'Syncing...';
  button.disabled = true;
  button.classList.remove('failed', 'synced');
  try {
    const settings = await call('GetSettings');
    await call('ForceSyncRegistry');
    button.textContent = 'Synced Successfully!';
    button.classList.add('synced');
    const games = setCatalogue(await call('GetCuratedGames'));
    renderGames(games, settings);
    await sleep(1500);
    hide('settings-modal');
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
    const settings = await call('GetSettings');
    settings.useNativeLinux = enabled;
    await call('SaveSettings', settings);
    const games = setCatalogue(await call('GetCuratedGames'));
    renderGames(games, settings);
  } catch (err) {
    console.error('Failed to change the Linux setting', err);
  }
}

// Overlays closed by a click outside their panel as well as by the cross.
const CLOSE_OUTSIDE = new Set(['changelog-modal', 'settings-modal']);

export function wireOverlays() {
  for (const modal of document.querySelectorAll('.modal')) {
    const close = modal.id === 'save-modal' ? closeSaves : () => hide(modal.id);
    modal.querySelector('.close-btn').replaceChildren(icon('close'));
    modal.querySelector('.close-btn').addEventListener('click', close);
    if (CLOSE_OUTSIDE.has(modal.id)) {
      modal.addEventListener('click', (event) => {
        if (event.target === modal) close();
      });
    }
  }
  document.getElementById('open-save-btn').addEventListener('click', openSaveFolder);
  document.getElementById('delete-save-btn').addEventListener('click', deleteSaves);
  document.getElementById('change-dir-btn').addEventListener('click', changeFolder);
  document.getElementById('sync-btn').addEventListener('click', resync);
  document.getElementById('settings-use-native-linux').addEventListener('change', switchLinux);
}
