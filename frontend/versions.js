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
  const reused = Number(data.bytesReused) || 0;
  const parts = [`${formatBytes(done)} of ${formatBytes(total)}`];
  // Bytes taken from the versions already on disk move nothing over the network.
  if (reused > 0) parts.push(`fetched ${formatBytes(Math.max(0, done - reused))}, reused ${formatBytes(reused)}`);
  if (speed > 0) parts.push(`${formatBytes(speed)}/s`);
  const left = formatTimeLeft(total - done, speed);
  if (left) parts.push(left);
  return parts.join(' · ');
}

const cardOf = (button) => button.closest('.version-card');

// What runs on a version now (a download, a check or a repair), by its folder: the program's
// progress events name the version they belong to, and several may run at once.
const running = new Map();
const runKey = (folderName, versionName) => `${folderName}/${versionName}`;

export function startRun(folderName, versionName, run) {
  const key = runKey(folderName, versionName);
  running.set(key, run);
  return () => {
    if (running.get(key) === run) running.delete(key);
  };
}

function runOf(data, kinds) {
  if (!data || typeof data.folderName !== 'string' || typeof data.versionName !== 'string') return null;
  const run = running.get(runKey(data.folderName, data.versionName));
  return run && kinds.includes(run.kind) ? run : null;
}

// A progress block (bar and text) at the end of a card.
export function showProgressBlock(card, label, text) {
  if (!card) return null;
  let block = card.querySelector('.download-progress');
  if (block) return block;
  const fill = el('div', { class: 'progress-fill' });
  const bar = el('div', { class: 'progress-bar', role: 'progressbar', 'aria-label': label, 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': '0' }, fill);
  block = el('div', { class: 'download-progress' }, bar, el('div', { class: 'progress-text', text }));
  card.append(block);
  return block;
}

function fillProgress(block, fraction, text) {
  const percent = Math.max(0, Math.min(100, Math.floor(Number(fraction) * 100)));
  if (!Number.isFinite(percent)) return;
  block.querySelector('.progress-fill').style.width = `${percent}%`;
  block.querySelector('.progress-bar').setAttribute('aria-valuenow', String(percent));
  block.querySelector('.progress-text').textContent = text;
}

// The card's one status line: "Cancelled", or a failure's reason (wrapped, the whole text on hover).
export function setCardStatus(button, text, tone) {
  const card = cardOf(button);
  if (!card) return;
  card.querySelector('.card-status')?.remove();
  if (!text) return;
  const line = el('div', { class: `card-status ${tone}`, text, title: text, role: tone === 'error' ? 'alert' : 'status' });
  card.append(line);
}

function showDownloading(button) {
  setLabel(button, null, 'Cancel');
  button.classList.add('cancel-btn');
  button.disabled = false;
  showProgressBlock(cardOf(button), 'Download progress', 'Starting...');
}

function hideDownloading(button) {
  button.classList.remove('cancel-btn');
  cardOf(button)?.querySelector('.download-progress')?.remove();
}

// A "download-progress" event, shown on the card of the version it names.
export function showProgress(data) {
  const button = runOf(data, ['download'])?.button;
  if (!button || !button.kvDownloading) return;
  const progress = cardOf(button)?.querySelector('.download-progress');
  if (progress) fillProgress(progress, data.progress, progressText(data));
}

// A "verify-progress" event: a check, or the check a repair begins with.
export function showVerifyProgress(data) {
  const run = runOf(data, ['verify', 'repair']);
  const progress = run?.card.querySelector('.download-progress');
  if (!progress || data.filename === 'Done!') return;
  const checked = `Checking files: ${formatBytes(data.bytesDone)} of ${formatBytes(data.bytesTotal)}`;
  const text = run.kind === 'repair' && Number(data.progress) >= 1 ? 'Fetching the damaged parts...' : checked;
  fillProgress(progress, data.progress, text);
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
  if (button.classList.contains('repair-btn')) {
    await repair(button, folderName, versionId);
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
    const ended = startRun(folderName, request.folder, { kind: 'download', button });
    showDownloading(button);
    try {
      await call('DownloadDepots', game.appId, request.depots, request.manifests, request.path);
    } finally {
      button.kvDownloading = null;
      ended();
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

// A version whose files were found changed or damaged: fetched again where they differ, then played.
async function repair(button, folderName, versionId) {
  if (button.disabled) return;
  setCardStatus(button, '', '');
  let versionName;
  try {
    versionName = versionFolderName(versionId, await readSettings());
  } catch (err) {
    setCardStatus(button, errorText(err), 'error');
    return;
  }
  const card = cardOf(button);
  button.disabled = true;
  setLabel(button, null, 'Repairing...');
  const ended = startRun(folderName, versionName, { kind: 'repair', card });
  showProgressBlock(card, 'Repair progress', 'Checking files...');
  try {
    await call('RepairVersion', folderName, versionName);
  } catch (err) {
    const reason = errorText(err);
    console.error('Repair failed', reason);
    card?.querySelector('.download-progress')?.remove();
    setLabel(button, null, 'Repair');
    button.disabled = button.classList.contains('session-locked');
    setCardStatus(button, reason, 'error');
    return;
  } finally {
    ended();
  }
  card?.querySelector('.download-progress')?.remove();
  button.classList.remove('repair-btn');
  showPlay(button);
  button.disabled = state.running;
  setCardStatus(button, 'Repaired', 'note');
  await refetchCatalogue();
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
