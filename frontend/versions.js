// A version's own actions: download (watched and cancelled on its card) or play (one button), and
// the two-click uninstall. A failure's reason stays on the card until the next action on it.
import { confirmSteamAround } from './cloud.js';
import { call } from './bridge.js';
import { Kind } from './errors.js';
import { sleep, errorText, ARM_MS } from './dom.js';
import { describe, errorKind } from './errors.js';
import { state, loadCatalogue, readSettings, versionFolderName, runKey, cardState, updateCard, setNote, setRunning, forgetCard, updateSession } from './state.js';
import { renderGames, refreshGames, needsRepair, showBuildFacts, remeasureOpened } from './render.js';
import { watchSession } from './session.js';
import { focusKey } from './focus.js';

function findVersion(folderName, versionId) {
  const game = state.catalogue.find((g) => g.folderName === folderName);
  const version = game && Array.isArray(game.versions) ? game.versions.find((v) => v.id === versionId) : undefined;
  if (!game || !version) throw new Error(`version ${versionId} of ${folderName} is not in the catalogue`);
  return { game, version };
}

// The program's request for the version: its folder, path, depots with their manifests and the
// program it starts (the command line asks for the same).
export async function versionRequest(folderName, versionId) {
  const r = await call('GetVersionRequest', folderName, versionId);
  return { folder: r.versionName, path: r.path, depots: r.depotIds, manifests: r.manifestIds, executable: r.executable };
}

// A game's list was opened: the dates and sizes of its builds come later, with "games-changed".
export function loadVersionHeaders(game) {
  call('LoadVersionHeaders', game.folderName).catch((err) => console.error("Failed to ask for the builds' dates", err));
}

export async function refetchCatalogue() {
  try {
    showBuildFacts(await loadCatalogue());
    // A version came or went: what the others would fetch changed.
    remeasureOpened();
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

// A progress event names the version it belongs to; it shows while that version runs such work.
function runOf(data, phases) {
  if (!data || typeof data.folderName !== 'string' || typeof data.versionName !== 'string') return null;
  const key = runKey(data.folderName, data.versionName);
  const cs = cardState(key);
  return cs && phases.includes(cs.phase) ? { key, cs } : null;
}

// A "download-progress" event, shown on the card of the version it names.
export function showProgress(data) {
  const run = runOf(data, ['downloading', 'cancelling']);
  if (run) updateCard(run.key, { fraction: Number(data.progress) || 0, text: progressText(data), heardAt: Date.now(), stalled: false });
}

// A download that has heard nothing for a while says so on its card; the program keeps trying
// (each chunk has its own time limit and tries), and the next progress event takes the note away.
export const STALL_MS = 15_000;
export const STALL_TEXT = 'No data from Steam for 15 s; retrying';
let stallWatch = null;

function watchStalls() {
  if (stallWatch) return;
  stallWatch = setInterval(() => {
    let any = false;
    for (const [key, cs] of state.cards) {
      if (cs.phase !== 'downloading') continue;
      any = true;
      // A queued download waits its turn in silence; its clock starts once it runs.
      if (cs.queued || cs.stalled) continue;
      if (cs.heardAt === undefined) updateCard(key, { heardAt: Date.now() });
      else if (Date.now() - cs.heardAt >= STALL_MS) updateCard(key, { stalled: true, text: STALL_TEXT });
    }
    if (!any) {
      clearInterval(stallWatch);
      stallWatch = null;
    }
  }, 1000);
}

// A "download-waiting" event: Steam is limiting requests and the download waits, then goes on.
export function showWaiting(data) {
  const run = runOf(data, ['downloading']);
  if (run && typeof data.text === 'string') updateCard(run.key, { text: data.text });
}

// A "verify-progress" event: a check, or the check a repair begins with.
export function showVerifyProgress(data) {
  const run = runOf(data, ['verifying', 'repairing']);
  if (!run) return;
  const checked = `Checking files: ${formatBytes(data.bytesDone)} of ${formatBytes(data.bytesTotal)}`;
  const text = run.cs.phase === 'repairing' && Number(data.progress) >= 1 ? 'Fetching the damaged parts...' : checked;
  updateCard(run.key, { fraction: Number(data.progress) || 0, text });
}

// A "verify-done" event: the check went through every file.
export function showVerifyDone(data) {
  const run = runOf(data, ['verifying']);
  if (run) updateCard(run.key, { fraction: 1, text: `Checking files: ${formatBytes(data.bytesTotal)} of ${formatBytes(data.bytesTotal)}` });
}

async function cancelDownload(key) {
  const cs = cardState(key);
  if (!cs || cs.phase !== 'downloading') return;
  updateCard(key, { phase: 'cancelling', cancelRequested: true });
  // Waiting in the queue (or running from it): it leaves the queue; the queue's event ends the card's wait.
  if (cs.queued) {
    try {
      await call('RemoveFromQueue', cs.folderName, cs.folder, false);
    } catch (err) {
      console.error('Failed to remove the download from the queue', errorText(err));
    }
    return;
  }
  try {
    await call('CancelDownload', cs.folderName, cs.folder);
  } catch (err) {
    // Already ended: its own answer says how.
    console.error('Failed to cancel the download', errorText(err));
  }
}

const keyFor = (folderName, versionId) => runKey(folderName, versionFolderName(versionId, state.settings));

export async function downloadOrPlay(button, folderName, versionId) {
  const key = keyFor(folderName, versionId);
  const cs = cardState(key);
  if (cs?.phase === 'downloading') {
    await cancelDownload(key);
    return;
  }
  const found = state.catalogue.find((g) => g.folderName === folderName)?.versions?.find?.((x) => x.id === versionId);
  if (found && needsRepair(found, cs)) {
    await repair(folderName, versionId);
    return;
  }
  if (state.running || (cs && cs.phase !== 'idle' && cs.phase !== 'failed')) return;
  setNote(key, null);
  const request = await fetchOrCheck(key, folderName, versionId);
  if (request) await play(key, request);
}

// Downloads the version when it is missing; gives the request back when it is there to be played.
async function fetchOrCheck(key, folderName, versionId) {
  let request;
  try {
    const { game } = findVersion(folderName, versionId);
    request = await versionRequest(folderName, versionId);
    updateCard(key, { phase: 'checking' });
    // Still "Checking..." until play() says what happens next.
    if (await call('IsVersionDownloaded', request.path)) return { game, ...request };
    if (state.offline) {
      updateCard(key, { phase: 'idle' });
      return null;
    }
    // Another download runs or waits: this one takes its place in the queue, and the queue's
    // events bring the card to its end (queue.js).
    const others = state.queue.some((i) => (i.state === 'running' || i.state === 'queued') && runKey(i.folderName, i.versionName) !== key);
    if (others) {
      updateCard(key, { phase: 'downloading', folderName, folder: request.folder, fraction: 0, text: 'Queued', cancelRequested: false, queued: true, heardAt: undefined, stalled: false });
      watchStalls();
      await call('QueueDownload', game.appId, request.depots, request.manifests, request.path);
      return null;
    }
    updateCard(key, { phase: 'downloading', folderName, folder: request.folder, fraction: 0, text: 'Starting...', cancelRequested: false, queued: false, heardAt: Date.now(), stalled: false });
    watchStalls();
    await call('DownloadDepots', game.appId, request.depots, request.manifests, request.path);
    updateCard(key, { phase: 'downloaded' });
    await sleep(500);
    updateCard(key, { phase: 'idle', installed: true, fraction: 0 });
  } catch (err) {
    const reason = errorText(err);
    const cancelled = Boolean(cardState(key)?.cancelRequested) && isCancelled(err);
    if (cancelled) {
      updateCard(key, { phase: 'idle', fraction: 0, cancelRequested: false, note: { text: 'Cancelled', tone: 'note' }, damaged: null });
    } else {
      console.error('Download failed', reason);
      // Steam went away under it: it starts again when the page is signed in again.
      const again = CONNECTION_KINDS.includes(errorKind(err)) ? { folderName, versionId } : null;
      // The program keeps the reason with the version until a download succeeds or it is dismissed.
      updateCard(key, { phase: 'failed', fraction: 0, cancelRequested: false, note: { ...describe(err), tone: 'error', kept: true }, damaged: null, again });
    }
    return null;
  }
  await refetchCatalogue();
  return null;
}

const CONNECTION_KINDS = [Kind.connectionLost, Kind.timedOut, Kind.notSignedIn];

export function resumeAfterReconnect() {
  for (const [key, cs] of state.cards) {
    if (cs.phase !== 'failed' || !cs.again) continue;
    const { folderName, versionId } = cs.again;
    updateCard(key, { again: null });
    downloadOrPlay(null, folderName, versionId);
  }
}

// The player has read a failure's reason: the card and the program forget it.
export async function dismissFailure(folderName, versionId) {
  const key = keyFor(folderName, versionId);
  const cs = cardState(key);
  updateCard(key, { note: null, damaged: null, ...(cs?.phase === 'failed' ? { phase: 'idle', again: null } : {}) });
  try {
    await call('DismissDownloadFailure', folderName, versionFolderName(versionId, state.settings));
  } catch (err) {
    console.error('Failed to dismiss the failure', errorText(err));
  }
}

// A cancelled call, by the program's kind.
function isCancelled(err) {
  return err?.kind === Kind.cancelled;
}

async function play(key, request) {
  const { game } = request;
  if (state.running) {
    // Another session began while this one was being checked.
    updateCard(key, { phase: 'idle', installed: true });
    return;
  }
  // Steam Cloud and launch options are told before anything moves; Cancel leaves all as it was.
  if (!(await confirmSteamAround(game.folderName)) || state.running) {
    updateCard(key, { phase: 'idle', installed: true });
    return;
  }
  setRunning(true, game.folderName);
  updateCard(key, { phase: 'running', installed: true });
  const fromHere = document.activeElement?.dataset?.fkey === `main:${key}`;
  const watch = watchSession(game.folderName, request.folder);
  // The keyboard goes to what ends the session; when it ends, back to the card's button.
  if (fromHere) focusKey(`end:${key}`);
  try {
    await call('PlayVersion', game.appId, game.folderName, request.folder, request.path, request.executable);
  } catch (err) {
    const reason = errorText(err);
    console.error('Failed to play version', reason);
    watch.stop();
    setRunning(false, null);
    updateCard(key, { phase: 'idle', note: { ...describe(err), tone: 'error' }, damaged: null });
    return;
  }
  watch.stop();
  setRunning(false, null);
  updateCard(key, { phase: 'closed' });
  await sleep(1500);
  updateCard(key, { phase: 'idle' });
}

// A version whose files were found changed or damaged: fetched again where they differ, then played.
async function repair(folderName, versionId) {
  let versionName;
  const early = keyFor(folderName, versionId);
  const cs = cardState(early);
  if (cs && cs.phase !== 'idle') return;
  setNote(early, null);
  try {
    versionName = versionFolderName(versionId, await readSettings());
  } catch (err) {
    setNote(early, { text: errorText(err), tone: 'error' });
    return;
  }
  const key = runKey(folderName, versionName);
  updateCard(key, { phase: 'repairing', fraction: 0, text: 'Checking files...' });
  try {
    await call('RepairVersion', folderName, versionName);
  } catch (err) {
    const reason = errorText(err);
    console.error('Repair failed', reason);
    updateCard(key, { phase: 'idle', note: { ...describe(err), tone: 'error' }, damaged: null });
    return;
  }
  updateCard(key, { phase: 'idle', repair: false, repaired: true, installed: true, note: { text: 'Repaired', tone: 'note' }, damaged: null });
  await refetchCatalogue();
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
  const key = runKey(folderName, versionFolderName(versionId, settings));
  const cs = cardState(key);
  if (cs?.uninstall === 'busy' || cs?.uninstall === 'failed') return;
  setNote(key, null);
  if (cs?.uninstall !== 'armed') {
    clearTimeout(cs?.armTimer);
    const armTimer = setTimeout(() => {
      if (cardState(key)?.uninstall === 'armed') updateCard(key, { uninstall: 'disarmed' });
    }, ARM_MS);
    updateCard(key, { uninstall: 'armed', armTimer });
    return;
  }
  clearTimeout(cs.armTimer);
  updateCard(key, { uninstall: 'busy' });
  try {
    await call('UninstallVersion', folderName, versionFolderName(versionId, settings));
    const games = await loadCatalogue();
    forgetCard(key);
    renderGames(games, settings);
  } catch (err) {
    console.error('Failed to uninstall version', err);
    updateCard(key, { uninstall: 'failed' });
    setTimeout(() => {
      updateCard(key, { uninstall: '' });
      renderGames(state.catalogue, state.settings);
    }, ARM_MS);
  }
}

// Removing a version the user added: the first click arms the button for three seconds, a second
// click while armed removes it (its downloaded files stay until uninstalled).
export async function removeVersion(button, folderName, versionId) {
  const key = keyFor(folderName, versionId);
  const cs = cardState(key);
  if (cs?.remove === 'busy' || cs?.remove === 'failed') return;
  if (cs?.remove !== 'armed') {
    clearTimeout(cs?.removeTimer);
    const removeTimer = setTimeout(() => {
      if (cardState(key)?.remove === 'armed') updateCard(key, { remove: '' });
    }, ARM_MS);
    updateCard(key, { remove: 'armed', removeTimer });
    return;
  }
  clearTimeout(cs.removeTimer);
  updateCard(key, { remove: 'busy' });
  try {
    await call('RemoveCustomVersion', folderName, versionId);
    forgetCard(key);
    refreshGames(await loadCatalogue());
  } catch (err) {
    console.error('Failed to remove the version', errorText(err));
    updateCard(key, { remove: 'failed', removeError: errorText(err) });
    setTimeout(() => updateCard(key, { remove: '' }), ARM_MS);
  }
}

// Esc (and a controller's B) takes back an armed confirmation.
document.addEventListener('keydown', (event) => {
  if (event.key !== 'Escape') return;
  for (const [key, cs] of state.cards) {
    if (cs.uninstall === 'armed') {
      clearTimeout(cs.armTimer);
      updateCard(key, { uninstall: '' });
    }
    if (cs.remove === 'armed') {
      clearTimeout(cs.removeTimer);
      updateCard(key, { remove: '' });
    }
  }
  if (state.session?.armed) updateSession({ armed: false });
});
