// Page state shared by the views and the actions.
import { call } from './bridge.js';

export const state = {
  catalogue: [], // Game records as last received from GetCuratedGames
  settings: null, // the settings as last read or stored; a search keystroke renders with these
  os: '', // GetOS, read once at start (path separator)
  activeDownloadButton: null,
  running: false,
  offline: false, // the dashboard was entered without Steam ("Continue offline")
  sessionFolder: null, // folderName of the game in the running play session
  activeSaveFolder: null,
  activeSaveVersion: null,
};

export function setCatalogue(games) {
  state.catalogue = Array.isArray(games) ? games : [];
  return state.catalogue;
}

// Reads the settings from the program and keeps them for the renders that follow.
export async function readSettings() {
  const settings = await call('GetSettings');
  state.settings = settings;
  return settings;
}

// The version's folder name and its folder path under the install folder.
export function versionFolderName(versionId, settings) {
  return settings && settings.useNativeLinux ? `${versionId}-linux` : versionId;
}

export function versionFolderPath(settings, folderName, versionFolder) {
  const sep = state.os === 'linux' ? '/' : '\\';
  let base = (settings && settings.installDir) || '';
  if (base.length > 1 && base.endsWith(sep)) base = base.slice(0, -1);
  return `${base}${sep}${folderName}${sep}${versionFolder}`;
}
