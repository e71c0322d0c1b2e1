// The branch a version's manifests are asked for: the one the listed version carries (a Steam
// branch's own, an added or imported version's, a catalogue version's optional one), public when it
// names none.

#include <fmt/core.h>

#include "app/library.h"

namespace app {

steam::DownloadBranch Library::DownloadBranch(const std::string& folderName, const std::string& versionName) {
  steam::DownloadBranch branch;
  const std::string linuxSuffix = "-linux";
  for (const auto& g : GetCuratedGames()) {
    if (g.folderName != folderName) continue;
    for (const auto& v : g.versions) {
      if (v.id != versionName && v.id + linuxSuffix != versionName) continue;
      // A catalogue's text reaches a request only as a branch name Steam could have.
      if (validBranch(v.branch)) branch.name = v.branch;
      return branch;
    }
  }
  return branch;
}

}  // namespace app
