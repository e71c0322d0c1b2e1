// A version's own actions: download (watched and cancelled on its card) or play (one button), and
// the two-click uninstall. A failure's reason stays on the card until the next action on it.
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

// ---- the card's status: progress while downloading, a reason after a failure ----

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// "412 MB", "1.9 GB": decimal units, one decimal below ten.
export function formatBytes(bytes) {
  let value = Math.max(0, Number(bytes) || 0);
  let unit = 0;
  while (value >= 1000 && unit < UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const shown = unit === 0 || value >= 10 ? Math.round(value) : Math.round(value * 10) / 10;
  return `${shown} ${UNITS[unit]}`;
}

// "45 s left", "3 min left", "1 h 5 min left"; empty while the speed is unknown.
export function formatTimeLeft(bytesLeft, bytesPerSecond) {
  if (!(bytesPerSecond > 0) || !(bytesLeft >= 0)) return '';
  const seconds = Math.ceil(bytesLeft / bytesPerSecond);
  if (seconds < 60) return `${seconds} s left`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min left`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min left`;
}

export function progressText(data) {
  const done = Number(data.bytesDone) || 0;
  const total = Number(data.bytesTotal) || 0;
  const speed = Number(data.bytesPerSecond) || 0;
  const parts = [`${formatBytes(done)} of ${formatBytes(total)}`];
  if (speed > 0) parts.push(`${formatBytes(speed)}/s`);
  const left = formatTimeLeft(total - done, speed);
  if (left) parts.push(left);
  return parts.join(' · ');
}

const cardOf = (button) => button.closest('.version-card');

// The card's one status line: "Cancelled", or a failure's reason (wrapped, the whole text on hover).
function setCardStatus(button, text, tone) {
  const card = cardOf(button);
  if (!card) return;
  card.querySelector('.card-status')?.remove();
  if (!text) return;
  const line = el('div', { class: `card-status ${tone}`, text, title: text, role: tone === 'error' ? 'alert' : 'status' });
  card.append(line);
}

function showDownloading(button) {
  const card = cardOf(button);
  setLabel(button, null, 'Cancel');
  button.classList.add('cancel-btn');
  button.disabled = false;
  if (!card || card.querySelector('.download-progress')) return;
  const fill = el('div', { class: 'progress-fill' });
  const bar = el('div', { class: 'progress-bar', role: 'progressbar', 'aria-label': 'Download progress', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': '0' }, fill);
  card.append(el('div', { class: 'download-progress' }, bar, el('div', { class: 'progress-text', text: 'Starting...' })));
}

function hideDownloading(button) {
  button.classList.remove('cancel-btn');
  cardOf(button)?.querySelector('.download-progress')?.remove();
}

// A "download-progress" event, shown on the card of the most recent download.
export function showProgress(data) {
  const button = state.activeDownloadButton;
  if (!button || !data || !button.kvDownloading) return;
  const card = cardOf(button);
  const progress = card?.querySelector('.download-progress');
  if (!progress) return;
  const percent = Math.max(0, Math.min(100, Math.floor(Number(data.progress) * 100)));
  if (!Number.isFinite(percent)) return;
  progress.querySelector('.progress-fill').style.width = `${percent}%`;
  progress.querySelector('.progress-bar').setAttribute('aria-valuenow', String(percent));
  progress.querySelector('.progress-text').textContent = progressText(data);
}

async function cancelDownload(button) {
  if (button.kvCancelling) return;
  button.kvCancelling = true;
  button.disabled = true;
  setLabel(button, null, 'Cancelling...');
  try {
    await call('CancelDownload', button.kvDownloading.folderName, button.kvDownloading.folder);
  } catch (err) {
    // Already ended: its own answer says how.
    console.error('Failed to cancel the download', errorText(err));
  }
}

export async function downloadOrPlay(button, folderName, versionId) {
  if (button.kvDownloading) {
    await cancelDownload(button);
    return;
  }
  if (state.running || button.disabled) return;
  setCardStatus(button, '', '');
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
    button.kvDownloading = { folderName, folder: request.folder };
    showDownloading(button);
    try {
      await call('DownloadDepots', game.appId, request.depots, request.manifests, request.path);
    } finally {
      button.kvDownloading = null;
    }
    hideDownloading(button);
    await sleep(500);
    showPlay(button);
    button.style.setProperty('--progress', '0%');
    button.disabled = false;
    const row = button.parentElement;
    if (row && !row.querySelector('.square-btn')) row.append(...makeSquareButtons(game, version));
  } catch (err) {
    const reason = errorText(err);
    const cancelled = Boolean(button.kvCancelling) && reason === 'download cancelled';
    hideDownloading(button);
    button.style.setProperty('--progress', '0%');
    button.disabled = false;
    if (cancelled) {
      setLabel(button, 'download', ' Download');
      setCardStatus(button, 'Cancelled', 'note');
    } else {
      console.error('Download failed', reason);
      setLabel(button, null, 'Download Failed');
      setCardStatus(button, reason, 'error');
    }
    button.kvCancelling = false;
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
    shown.disabled = false;
    setCardStatus(shown, reason, 'error');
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
  setCardStatus(button, '', '');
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
