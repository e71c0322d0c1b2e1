// What the loopback bridge's fake content server serves for app 585420: a version in two depots.
export const FAKE_APP = {
  appId: '585420',
  depots: ['585421', '585422'],
  manifests: ['4242585421000000001', '4242585422000000002'],
  // Files of the two depots, relative to the version folder.
  files: ['Trailmakers.exe', 'Trailmakers_Data/level0', 'Trailmakers_Data/version.txt', 'Trailmakers_Data/StreamingAssets/blocks.bin'],
  // A third depot the server also serves: one 4 MiB file of 64 chunks.
  largeDepot: '585423',
  largeManifest: '4242585423000000003',
  largeFile: 'Trailmakers_Data/sharedassets0.assets',
  // A manifest the content server does not serve.
  missingManifestId: '4242585421000000000',
};
