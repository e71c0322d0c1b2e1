/*
 * Works out what downloading or playing one listed version needs, and turns such requests into
 * numeric build requests for the store of version headers. versionRequest picks the version's
 * folder, program and depot/manifest pairs. GetVersionRequest finds the version by folder and id
 * among listedGames of freshly loaded settings. buildRequests and DownloadFacts parse the string
 * ids into numbers and attach each build's downloaded state from installStates_, and
 * LoadVersionHeaders hands one game's builds to headers_. registerVersionRequestOperations exposes
 * two of these to the operation table.
 */
#include "app/version_request.h"

#include <fmt/core.h>

#include "app/download_queue.h"
#include "app/version_folder.h"
#include "base/path.h"
#include "game/names.h"

namespace app {

VersionRequest versionRequest(const Game& game, const GameVersion& version, const Config& config) {
  // This one setting picks the folder suffix, the program and, for catalogue versions, which
  // depots and manifests are used.
  const bool linux = config.useNativeLinux;
  VersionRequest r;
  r.appId = game.appId;
  r.folderName = game.folderName;
  // The "-linux" suffix keeps a Linux build of "v1" in its own folder "v1-linux" beside the
  // Windows one.
  r.versionName = linux ? version.id + "-linux" : version.id;
  r.path = versionFolder(config.installDir, game.folderName, r.versionName);
  // Linux takes the Linux executable when the game names one and otherwise falls through to the
  // Windows one; a game naming neither starts kDefaultExecutable, as in the tests' "bare" cases.
  r.executable = linux && !game.linuxExecutable.empty() ? game.linuxExecutable
                 : !game.executable.empty()             ? game.executable
                                                        : std::string(kDefaultExecutable);
  // A Steam branch (already for the OS of the settings) and an added version name their own depots.
  if (!version.depotIds.empty()) {
    // Own depots are taken as they are whatever the OS, so in the tests "beta" on Linux still gets
    // depots 11 and 31 and only its folder gains "-linux".
    r.depotIds = version.depotIds;
    r.manifestIds = version.manifestIds;
    return r;
  }
  // In the tests, a game without a Linux depot gets the Windows depot 11 with manifest 99 on Linux
  // too, and an additional depot with no manifest of its own is left out.
  DepotManifests depots = catalogueDepots(game, version, linux);
  r.depotIds = std::move(depots.depotIds);
  r.manifestIds = std::move(depots.manifestIds);
  return r;
}

base::Result<VersionRequest> Library::GetVersionRequest(const std::string& folderName,
                                                        const std::string& versionId) {
  // The name is checked before the settings are loaded, so ".." is refused as an invalid
  // folderName rather than looked up.
  if (auto ok = game::checkName(folderName); !ok) return base::failInvalid("folderName", ok.error().text());
  const Config config = parts_.config->Load();
  // The first listed game of that folder, as the page and the command line find it.
  for (const auto& g : listedGames(config)) {
    if (g.folderName != folderName) continue;
    for (const auto& v : g.versions) {
      if (v.id == versionId) return versionRequest(g, v, config);
    }
    return base::failf(base::ErrorKind::kNotFound, "{} has no version {}", g.name, versionId);
  }
  return base::failf(base::ErrorKind::kNotFound, "no listed game in the folder {}", folderName);
}

namespace {

// The build a download of these depots into path asks for (its branch and whether it is stored
// left to the caller).
BuildRequest buildRequest(std::string path, const std::string& appId, const std::vector<std::string>& depotIds,
                          const std::vector<std::string>& manifestIds) {
  BuildRequest b;
  b.path = std::move(path);
  // An app id that does not read as an unsigned 32-bit number becomes 0.
  auto app = parseUnsigned(appId, 32);
  b.app = app ? static_cast<std::uint32_t>(*app) : 0;
  // Pairs are taken only up to the shorter of the two lists.
  for (std::size_t k = 0; k < depotIds.size() && k < manifestIds.size(); ++k) {
    auto depot = parseUnsigned(depotIds[k], 32);
    auto manifest = parseUnsigned(manifestIds[k], 64);
    // A build with an id that does not read is never asked for.
    if (!depot || !manifest) {
      // One unreadable id empties the whole depot list, so no partial build is ever asked for.
      b.depots.clear();
      break;
    }
    b.depots.emplace_back(static_cast<std::uint32_t>(*depot), *manifest);
  }
  return b;
}

}  // namespace

std::vector<BuildRequest> Library::buildRequests(const Game& g, const Config& config,
                                                 const std::vector<InstallState>* states) {
  std::vector<BuildRequest> builds;
  builds.reserve(g.versions.size());
  for (std::size_t i = 0; i < g.versions.size(); ++i) {
    const GameVersion& v = g.versions[i];
    const VersionRequest r = versionRequest(g, v, config);
    BuildRequest b = buildRequest(r.path, g.appId, r.depotIds, r.manifestIds);
    // A branch validBranch refuses falls back to "public".
    b.branch = validBranch(v.branch) ? v.branch : "public";
    // When given, states pairs by index with g.versions and must hold at least as many entries;
    // without it each path is looked up on its own.
    b.downloaded = states ? (*states)[i].downloaded : installStates_.Get(r.path).downloaded;
    builds.push_back(std::move(b));
  }
  return builds;
}

std::vector<BuildFacts> Library::DownloadFacts(const std::vector<DownloadRequest>& requests) {
  // Until the headers are known, one default BuildFacts per request is answered without loading
  // the settings.
  if (!headers_->Known()) return std::vector<BuildFacts>(requests.size());
  const Config config = parts_.config->Load();
  std::vector<std::string> paths;
  paths.reserve(requests.size());
  // The folder versionRequest gives the listed version: the card's build is measured under it.
  for (const DownloadRequest& r : requests) {
    // The path is rebuilt from the folder and version names the caller sent, the same way
    // versionRequest builds it.
    paths.push_back(versionFolder(config.installDir, r.folderName, r.versionName));
  }
  // One batched lookup; states[i] belongs to paths[i].
  const std::vector<InstallState> states = installStates_.GetAll(paths);
  std::vector<BuildRequest> builds;
  builds.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    BuildRequest b = buildRequest(paths[i], requests[i].appId, requests[i].depotIds, requests[i].manifestIds);
    b.downloaded = states[i].downloaded;
    builds.push_back(std::move(b));
  }
  return headers_->Facts(builds);
}

base::Result<void> Library::LoadVersionHeaders(const std::string& folderName) {
  if (auto ok = game::checkName(folderName); !ok) return base::failInvalid("folderName", ok.error().text());
  const Config config = parts_.config->Load();
  for (const auto& g : listedGames(config)) {
    if (g.folderName != folderName) continue;
    // The load is started with the game's folder and this call returns at once.
    headers_->Load(base::joinPath(config.installDir, g.folderName), buildRequests(g, config, nullptr));
    return {};
  }
  return base::failf(base::ErrorKind::kNotFound, "no listed game in the folder {}", folderName);
}

namespace {

// The keys here are the names the page and the command line read back.
Json toJson(const VersionRequest& r) {
  return Json{{"appId", r.appId},
              {"folderName", r.folderName},
              {"versionName", r.versionName},
              {"path", r.path},
              {"executable", r.executable},
              {"depotIds", r.depotIds},
              {"manifestIds", r.manifestIds}};
}

}  // namespace

void registerVersionRequestOperations(Library& library, OperationTable& table) {
  // The lambdas keep a raw pointer, so the library must outlive the table.
  Library* l = &library;
  table.Add<std::string, std::string>(
      "GetVersionRequest", [l](std::string folderName, std::string versionId) -> base::Result<Json> {
        auto r = l->GetVersionRequest(folderName, versionId);
        if (!r) return base::fail(r.error());
        return toJson(*r);
      });
  // Answers at once: the headers come later, with a "games-changed" event.
  table.Add<std::string>("LoadVersionHeaders",
                         [l](std::string folderName) -> base::Result<void> { return l->LoadVersionHeaders(folderName); });
}

}  // namespace app
