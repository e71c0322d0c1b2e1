// What the user does with a version and with the program, gathered for main.js: the handlers the
// renderer's buttons call, and the overlays' own buttons wired once at start.
import { downloadOrPlay, uninstall, removeVersion, dismissFailure, loadVersionHeaders } from './versions.js';
import { openAddVersion, forgetAddVersion, wireAddVersion } from './custom.js';
import { openImportList, forgetImportList, wireImportList } from './import.js';
import { openSaves, forgetSaves, wireSaves } from './saves.js';
import { openSettings, wireSettings } from './settings.js';
import { openOverlay, wireOverlays } from './overlays.js';
import { steamCheckClosed } from './cloud.js';
import './history.js';
import { endSession, keepWaiting } from './session.js';
import { toggleCardMenu } from './verify.js';

export { openSettings };

export function openChangelog(title, changelog) {
  document.getElementById('changelog-modal-version').textContent = title;
  document.getElementById('changelog-modal-content').textContent = changelog;
  openOverlay('changelog-modal');
}

export const handlers = {
  mainButton: downloadOrPlay,
  saves: openSaves,
  uninstall,
  changelog: openChangelog,
  addVersion: openAddVersion,
  importList: openImportList,
  removeVersion,
  endSession,
  keepWaiting,
  menu: toggleCardMenu,
  dismissFailure,
  opened: loadVersionHeaders,
};

export function wireActions() {
  wireOverlays({
    onClose: { 'save-modal': forgetSaves, 'add-version-modal': forgetAddVersion, 'import-list-modal': forgetImportList, 'steam-check-modal': steamCheckClosed },
    closeOutside: ['changelog-modal', 'settings-modal'],
  });
  wireSaves();
  wireAddVersion();
  wireImportList();
  wireSettings();
}
