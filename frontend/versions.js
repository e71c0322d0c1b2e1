// A version's own actions: download or play (one button) and the two-click uninstall.
import { call } from './bridge.js';
import { el, icon, setLabel, sleep, errorText, ARM_MS } from './dom.js';
import { state, setCatalogue, readSettings, versionFolderName, versionFolderPath } from './state.js';
import { renderGames, refreshGames, makeSquareButtons, markNeedsConnection } from './render.js';
import { lockForSession, unlockAfterSession, watchSession } from './session.js';

// What a game without an executable of its own (catalogue field or Steam launch entry) starts.
const EXECUTABLE = 'Trailmakers.exe';

export function executableFor(game, settings) {
  const linux = Boolean(settings && settings.useNativeLinux);
  return (linux && game.linuxExecutable) || game.executable || EXECUTABLE;
}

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
  const path = versionFolderPath(settings, game.folderName, folder);
  // A Steam branch (already for the OS of the settings) and an added version name their own depots.
  if (list(version.depotIds).length) return { folder, depots: [...version.depotIds], manifests: [...list(version.manifestIds)], path };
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
  return { folder, depots, manifests, path };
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
    const settings = await readSettings();
    const request = buildRequest(game, version, settings);
    setLabel(button, null, 'Checking...');
    button.disabled = true;
    if (await call('IsVersionDownloaded', request.path)) return { game, executable: executableFor(game, settings), ...request };
    if (state.offline) {
      markNeedsConnection(button);
      return null;
    }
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
  button.title = '';
  lockForSession(game.folderName);
  setLabel(button, null, 'Running...');
  const watch = watchSession(game.folderName, request.folder);
  try {
    await call('PlayVersion', game.appId, game.folderName, request.folder, request.path, request.executable);
  } catch (err) {
    const reason = errorText(err);
    console.error('Failed to play version', reason);
    const shown = watch.mainButton() ?? button;
    watch.stop();
    unlockAfterSession();
    showPlay(shown);
    shown.title = reason;
    shown.disabled = false;
    return;
  }
  const shown = watch.mainButton() ?? button;
  watch.stop();
  unlockAfterSession();
  setLabel(shown, null, 'Closed');
  shown.disabled = true;
  await sleep(1500);
  showPlay(shown);
  shown.disabled = false;
}

function disarm(button, iconName) {
  button.classList.remove('armed');
  button.replaceChildren(icon(iconName));
}

// Uninstall: the first click arms the button for three seconds, a second click while armed removes.
export async function uninstall(button, folderName, versionId) {
  let settings;
  try {
    settings = await readSettings();
  } catch (err) {
    console.error('Failed to read settings', err);
    return;
  }
  if (button.disabled) return;
  if (!button.classList.contains('armed')) {
    button.classList.remove('failed', 'disarmed');
    button.classList.add('armed');
    button.replaceChildren(icon('check'), el('span', { class: 'arm-note', text: 'Click again' }));
    clearTimeout(button.armTimer);
    button.armTimer = setTimeout(() => {
      if (!button.classList.contains('armed')) return;
      disarm(button, 'trash');
      button.classList.add('disarmed');
    }, ARM_MS);
    return;
  }
  clearTimeout(button.armTimer);
  disarm(button, 'trash');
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

// Removing a version the user added: the first click arms the button for three seconds, a second
// click while armed removes it (its downloaded files stay until uninstalled).
export async function removeVersion(button, folderName, versionId) {
  if (button.disabled) return;
  if (!button.classList.contains('armed')) {
    button.classList.add('armed');
    button.textContent = 'Click again';
    clearTimeout(button.armTimer);
    button.armTimer = setTimeout(() => {
      if (!button.classList.contains('armed')) return;
      button.classList.remove('armed');
      button.textContent = 'Remove';
    }, ARM_MS);
    return;
  }
  clearTimeout(button.armTimer);
  button.classList.remove('armed');
  button.disabled = true;
  button.textContent = 'Removing...';
  try {
    await call('RemoveCustomVersion', folderName, versionId);
    refreshGames(setCatalogue(await call('GetCuratedGames')));
  } catch (err) {
    console.error('Failed to remove the version', errorText(err));
    button.textContent = 'Failed';
    button.title = errorText(err);
    setTimeout(() => {
      button.disabled = false;
      button.textContent = 'Remove';
    }, ARM_MS);
  }
}
