// Page state shared by the views and the actions.
export const state = {
  catalogue: [], // Game records as last received from GetCuratedGames
  settings: null, // the settings the list was last rendered with
  os: '', // GetOS, read once at start (path separator)
  activeDownloadButton: null,
  running: false,
  activeSaveFolder: null,
  activeSaveVersion: null,
};

export function setCatalogue(games) {
  state.catalogue = Array.isArray(games) ? games : [];
  return state.catalogue;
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
