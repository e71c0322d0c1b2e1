// What the download test files share: Trailmakers in the catalogue with versions of the fake
// content server's depots, a bridge started for the file (its chunks slowed down so that a download
// can be watched), and the folders the versions go to.
import { before, after, afterEach } from 'node:test';
import path from 'node:path';
import { Bridge, makeSteamDir, writeJson, tempDir, removeTemporaries, closePages } from './harness.mjs';
import { FAKE_APP } from './fixtures.mjs';

// The two small depots and the large one (4 MiB in 64 chunks).
export const DEPOTS = [...FAKE_APP.depots, FAKE_APP.largeDepot];
export const MANIFESTS = [...FAKE_APP.manifests, FAKE_APP.largeManifest];

// A version of all three depots.
export const fullVersion = (id, name, description = name) => ({
  id, name, description, changelog: '', manifestId: MANIFESTS[0], additionalManifestIds: MANIFESTS.slice(1),
});

export const trailmakers = (versions) => [
  {
    id: 'trailmakers', name: 'Trailmakers', appId: FAKE_APP.appId, depotId: DEPOTS[0], additionalDepotIds: DEPOTS.slice(1),
    folderName: 'Trailmakers', imageUrl: '', versions,
  },
];

// 4 chunks of a file in flight at once: the large file takes 16 rounds of this (4 s), time enough
// to look at it, pause or cancel it on a loaded machine.
export const DELAY_MS = 250;

// Registers the file's before/after hooks; the bridge and its folders are there once `before` ran.
export function downloadBridge(versions, { delayMs = DELAY_MS, ...options } = {}) {
  const world = {
    bridge: null,
    dataDir: null,
    versionDir: (id) => path.join(world.dataDir, 'Downloads', 'Trailmakers', id),
    // A second bridge with the same game and catalogue (its own folders), for options of its own.
    start: (more = {}) =>
      Bridge.start({
        dataDir: tempDir('data'),
        steamDir: makeSteamDir([{ appId: FAKE_APP.appId, folderName: 'Trailmakers' }]),
        catalogue: writeJson('catalogue', trailmakers(versions)),
        ...more,
      }),
  };
  before(async () => {
    world.dataDir = tempDir('data');
    const steamDir = makeSteamDir([{ appId: FAKE_APP.appId, folderName: 'Trailmakers' }]);
    world.bridge = await Bridge.start({ dataDir: world.dataDir, steamDir, catalogue: writeJson('catalogue', trailmakers(versions)), contentDelayMs: delayMs, ...options });
  });
  after(async () => {
    await world.bridge?.stop();
    await removeTemporaries();
  });
  afterEach(async () => {
    await closePages();
  });
  return world;
}
