// What the loopback bridge's fake content server serves for app 585420: a version in two depots.
export const FAKE_APP = {
  appId: '585420',
  depots: ['585421', '585422'],
  manifests: ['1111111111111111111', '2222222222222222222'],
  // Files of the two depots, relative to the version folder.
  files: [],
  // A manifest the content server does not know.
  missingManifestId: '9999999999999999999',
};
