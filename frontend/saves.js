// The saves overlay of a version (open its isolated save folder, delete its saves) and the picker
// for games that keep saves in several folders.
import { call } from './bridge.js';
import { el, sleep, ARM_MS } from './dom.js';
import { state, readSettings, versionFolderName } from './state.js';
import { openOverlay, closeOverlay } from './overlays.js';

const DELETE_TEXT = 'Delete Saves for this Version';
const list = (value) => (Array.isArray(value) ? value : []);

export async function openSaves(folderName, versionId) {
  openOverlay('save-modal');
  const label = document.getElementById('save-modal-version');
  label.textContent = '';
  state.activeSaveFolder = null;
  state.activeSaveVersion = null;
  try {
    const settings = await readSettings();
    const version = versionFolderName(versionId, settings);
    label.textContent = version;
    state.activeSaveFolder = folderName;
    state.activeSaveVersion = version;
  } catch (err) {
    console.error('Failed to read settings', err);
  }
}

export function forgetSaves() {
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
      openOverlay('save-location-picker-modal');
      return;
    }
    await call('OpenSaveDirectory', folder, version, 0);
  } catch (err) {
    console.error('Failed to open save directory', err);
  }
}

async function deleteSaves(event) {
  const button = event.currentTarget;
  const folder = state.activeSaveFolder;
  const version = state.activeSaveVersion;
  if (folder === null || version === null || button.disabled) return;
  // The saves of a game being played are its live ones until the session ends.
  if (folder === state.sessionFolder) return;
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
    closeOverlay('save-modal');
  } catch (err) {
    console.error('Failed to delete saves', err);
    button.textContent = 'Error deleting';
    await sleep(2000);
  }
  button.armed = false;
  button.disabled = false;
  button.textContent = DELETE_TEXT;
}

export function wireSaves() {
  document.getElementById('open-save-btn').addEventListener('click', openSaveFolder);
  document.getElementById('delete-save-btn').addEventListener('click', deleteSaves);
}
