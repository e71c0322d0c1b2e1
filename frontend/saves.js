// The saves overlay of a version (open its isolated save folder, delete its saves) and the picker
// for games that keep saves in several folders.
import { call } from './bridge.js';
import { el, sleep, ARM_MS } from './dom.js';
import { state, readSettings, versionFolderName, setActiveSave, updateSaves, subscribe } from './state.js';
import { openOverlay, closeOverlay } from './overlays.js';

const DELETE_TEXT = 'Delete Saves for this Version';
const list = (value) => (Array.isArray(value) ? value : []);

export async function openSaves(folderName, versionId) {
  openOverlay('save-modal');
  const label = document.getElementById('save-modal-version');
  label.textContent = '';
  setActiveSave(null, null);
  try {
    const settings = await readSettings();
    const version = versionFolderName(versionId, settings);
    label.textContent = version;
    setActiveSave(folderName, version);
  } catch (err) {
    console.error('Failed to read settings', err);
  }
}

export function forgetSaves() {
  setActiveSave(null, null);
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
      openOverlay('save-location-picker-modal');
      return;
    }
    await call('OpenSaveDirectory', folder, version, 0);
  } catch (err) {
    console.error('Failed to open save directory', err);
  }
}

// The delete button, drawn from the store.
function drawDelete() {
  const button = document.getElementById('delete-save-btn');
  const { deleteText, deleteBusy } = state.saves;
  const text = deleteText ?? DELETE_TEXT;
  if (button.textContent !== text) button.textContent = text;
  button.disabled = deleteBusy;
}

let armTimer = null;

async function deleteSaves() {
  const folder = state.activeSaveFolder;
  const version = state.activeSaveVersion;
  if (folder === null || version === null || state.saves.deleteBusy) return;
  // The saves of a game being played are its live ones until the session ends.
  if (folder === state.sessionFolder) return;
  if (!state.saves.deleteArmed) {
    clearTimeout(armTimer);
    armTimer = setTimeout(() => {
      if (state.saves.deleteArmed) updateSaves({ deleteArmed: false, deleteText: null });
    }, ARM_MS);
    updateSaves({ deleteArmed: true, deleteText: 'Are you sure? (Click again)' });
    return;
  }
  clearTimeout(armTimer);
  updateSaves({ deleteText: 'Deleting...', deleteBusy: true });
  try {
    await call('DeleteSaves', folder, version);
    updateSaves({ deleteText: 'Deleted!' });
    await sleep(1000);
    closeOverlay('save-modal');
  } catch (err) {
    console.error('Failed to delete saves', err);
    updateSaves({ deleteText: 'Error deleting' });
    await sleep(2000);
  }
  updateSaves({ deleteArmed: false, deleteBusy: false, deleteText: null });
}

export function wireSaves() {
  document.getElementById('open-save-btn').addEventListener('click', openSaveFolder);
  document.getElementById('delete-save-btn').addEventListener('click', deleteSaves);
  subscribe((topic) => {
    if (topic === 'saves') drawDelete();
  });
}
