#include "app/downloads.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/core.h>

#include "app/library.h"
#include "app/version_trust.h"
#include "vapormesh/client.h"
#include "app/version_folder.h"
#include "base/file_io.h"
#include "base/path.h"
#include "base/syserror.h"
#include "game/version_check.h"
#include "steam/library.h"

namespace app {
namespace fs = std::filesystem;

Downloads::Downloads(DownloadsParts parts) : parts_(std::move(parts)) {
  parts_.session->SetDownloadRateLimit(parts_.config->Load().downloadRateLimit * 1e6);
  QueueParts queue;
  queue.dataDir = parts_.dataDir;
  queue.run = [this](const DownloadRequest& request, const steam::DownloadWatch& watch, std::stop_token stop) {
    return runDownload(request, watch, std::move(stop));
  };
  // Waiting items start once signed in: before that they would only fail.
  queue.mayStart = [this] { return parts_.session->Logons() > 0 && parts_.session->steamClient().Connected(); };
  queue.parallel = [this] { return parts_.config->Load().parallelDownloads; };
  queue.reachable = [this](std::stop_token stop) { return parts_.session->ReachContentServer(std::move(stop)).has_value(); };
  if (!parts_.networkRetryDelays.empty()) queue.networkRetryDelays = parts_.networkRetryDelays;
  queue.discard = [this](const DownloadRequest& r) { return UninstallVersion(r.folderName, r.versionName); };
  queue.expected = parts_.expected;
  queue.changed = [this](const Json& list) {
    if (auto ctx = parts_.context()) ctx->EmitEvent(std::string(kQueueChangedEvent), nlohmann::json::parse(list.dump()));
  };
  queue_ = std::make_unique<DownloadQueue>(std::move(queue));
}

Downloads::~Downloads() { queue_.reset(); }

void Downloads::SettingsChanged(const Config& config) {
  parts_.session->SetDownloadRateLimit(config.downloadRateLimit * 1e6);
  queue_->Poke();
}

std::string Downloads::folderOf(const std::string& folderName, const std::string& versionName) const {
  return versionFolder(parts_.config->Load().installDir, folderName, versionName);
}

bool Downloads::IsVersionDownloaded(const std::string& versionPath) const {
  const bool downloaded = isVersionDownloaded(versionPath);
  // The page asks before each Download and Play: a version changed by hand shows from then on.
  parts_.states->Refresh(base::cleanPath(versionPath));
  return downloaded;
}

base::Result<void> Downloads::UninstallVersion(const std::string& folderName, const std::string& versionName) {
  if (auto ok = checkFolderNames(folderName, versionName); !ok) return ok;
  auto busy = parts_.activity->Busy();
  auto lock = parts_.lockGame(folderName);
  const fs::path dir = folderOf(folderName, versionName);
  // Nothing is removed through a link or in a folder another user can change.
  if (auto ok = checkVersionPlace(parts_.config->Load().installDir, dir.string()); !ok) {
    return base::fail(ok.error().kind(), fmt::format("failed to uninstall version: {}", ok.error().text()));
  }
  // The marker goes first: a removal cut short must not leave a version that looks complete.
  std::error_code ec;
  fs::remove(dir / kDownloadMarkerName, ec);
  auto removed = game::removeAll(dir.string());
  parts_.states->Refresh(dir.string());
  parts_.states->ClearFailure(folderName, versionName);
  if (!removed) {
    return base::failf("failed to uninstall version: {}", removed.error());
  }
  return {};
}

base::Result<std::string> Downloads::OptimizeStorage(const std::string& folderName) {
  if (auto ok = game::checkName(folderName); !ok) return base::fail(ok.error());
  auto busy = parts_.activity->Busy();
  auto lock = parts_.lockGame(folderName);
  (void)parts_.manager->DeduplicateGameVersions(base::joinPath(parts_.config->Load().installDir, folderName));
  return fmt::format("Successfully optimized storage for {}!", folderName);
}

base::Result<steam::VerifyReport> Downloads::VerifyVersion(const std::string& folderName, const std::string& versionName) {
  if (auto ok = checkFolderNames(folderName, versionName); !ok) return base::fail(ok.error());
  auto busy = parts_.activity->Busy();
  // Not while a session swaps the version in or out.
  auto lock = parts_.lockGame(folderName);
  const std::string dir = folderOf(folderName, versionName);
  auto report = parts_.session->VerifyVersion(dir);
  if (!report || report->damaged.empty()) return report;
  // A damaged version is not played until it is repaired, as one a session changed.
  auto marked = game::markForRepair(game::SwapRecord{.versionPath = dir, .files = {}}, report->damaged);
  parts_.states->Refresh(dir);
  if (!marked) return base::failf("failed to mark {} for repair: {}", dir, marked.error());
  return report;
}

base::Result<void> Downloads::RepairVersion(const std::string& folderName, const std::string& versionName) {
  if (auto ok = checkFolderNames(folderName, versionName); !ok) return ok;
  auto appId = parseUnsigned(parts_.appIdByFolder(folderName), 32);
  if (!appId) return base::failf("no installed game in the catalogue uses the folder {}", folderName);
  auto busy = parts_.activity->Busy();
  auto lock = parts_.lockGame(folderName);
  const std::string dir = folderOf(folderName, versionName);
  if (auto ok = checkVersionPlace(parts_.config->Load().installDir, dir); !ok) {
    return base::fail(ok.error().kind(), fmt::format("refusing to repair {}: {}", dir, ok.error().text()));
  }
  // Marked before the first file is fetched: a repair cut off leaves a version that is not played.
  auto repaired = parts_.session->RepairVersion(
      static_cast<std::uint32_t>(*appId), dir, [&](const std::vector<std::string>& damaged) -> base::Result<void> {
        auto marked = game::markForRepair(game::SwapRecord{.versionPath = dir, .files = {}}, damaged);
        parts_.states->Refresh(dir);
        if (!marked) return base::failf("failed to mark {} for repair: {}", dir, marked.error());
        return {};
      });
  parts_.states->Refresh(dir);
  return repaired;
}

base::Result<DownloadRequest> Downloads::downloadRequest(const std::string& appId, const std::vector<std::string>& depotIds,
                                                   const std::vector<std::string>& manifestIds,
                                                   const std::string& targetDir) const {
  auto app = parseUnsigned(appId, 32);
  if (!app) return base::failf("invalid app ID: {}", app.error());
  if (depotIds.size() != manifestIds.size()) return base::fail("mismatched depot and manifest counts");
  std::vector<std::uint32_t> depots;
  for (const auto& id : depotIds) {
    auto depot = parseUnsigned(id, 32);
    if (!depot) return base::failf("invalid depot ID {}: {}", id, depot.error());
    depots.push_back(static_cast<std::uint32_t>(*depot));
  }
  std::vector<std::uint64_t> manifests;
  for (const auto& id : manifestIds) {
    auto manifest = parseUnsigned(id, 64);
    if (!manifest) return base::failf("invalid manifest ID {}: {}", id, manifest.error());
    manifests.push_back(*manifest);
  }

  // The names as given (a trailing separator aside), so "Game/.." is refused as a name.
  std::string raw = targetDir;
  while (raw.size() > 1 && raw.back() == '/') raw.pop_back();
  const std::string versionName = fs::path(raw).filename().string();
  const std::string folderName = fs::path(raw).parent_path().filename().string();
  const fs::path target(base::cleanPath(targetDir));
  if (auto ok = checkFolderNames(folderName, versionName); !ok) return base::failf("invalid download folder: {}", ok.error());
  // The folder later becomes the source of a hard-link walk into Steam's folder: only the version
  // folder under the install folder is accepted.
  const fs::path expected = folderOf(folderName, versionName);
  if (target != expected) {
    return base::failf("refusing to download into {}: the version folder is {}", targetDir, expected.string());
  }
  if (auto ok = checkVersionPlace(parts_.config->Load().installDir, expected.string()); !ok) {
    return base::fail(ok.error().kind(), fmt::format("refusing to download into {}: {}", targetDir, ok.error().text()));
  }
  return DownloadRequest{appId, depotIds, manifestIds, folderName, versionName};
}

base::Result<void> Downloads::DownloadDepots(const std::string& appId, const std::vector<std::string>& depotIds,
                                       const std::vector<std::string>& manifestIds, const std::string& targetDir) {
  auto request = downloadRequest(appId, depotIds, manifestIds, targetDir);
  if (!request) return base::fail(std::move(request).error());
  return queue_->RunNow(std::move(*request));
}

base::Result<void> Downloads::QueueDownload(const std::string& appId, const std::vector<std::string>& depotIds,
                                      const std::vector<std::string>& manifestIds, const std::string& targetDir) {
  auto request = downloadRequest(appId, depotIds, manifestIds, targetDir);
  if (!request) return base::fail(std::move(request).error());
  return queue_->Queue(std::move(*request));
}

base::Result<void> Downloads::runDownload(const DownloadRequest& request, steam::DownloadWatch watch, std::stop_token stop) {
  const std::string& folderName = request.folderName;
  const std::string& versionName = request.versionName;
  auto app = parseUnsigned(request.appId, 32);
  if (!app) return base::failf("invalid app ID: {}", app.error());
  std::vector<std::uint32_t> depots;
  for (const auto& id : request.depotIds) {
    auto depot = parseUnsigned(id, 32);
    if (!depot) return base::failf("invalid depot ID {}: {}", id, depot.error());
    depots.push_back(static_cast<std::uint32_t>(*depot));
  }
  std::vector<std::uint64_t> manifests;
  for (const auto& id : request.manifestIds) {
    auto manifest = parseUnsigned(id, 64);
    if (!manifest) return base::failf("invalid manifest ID {}: {}", id, manifest.error());
    manifests.push_back(*manifest);
  }
  if (auto ok = checkFolderNames(folderName, versionName); !ok) return base::failf("invalid download folder: {}", ok.error());
  // Taken before the install folder is read, so a move of it cannot start in between.
  auto busy = parts_.activity->Begin(Work::kDownload);
  if (!busy) return base::fail(busy.error());
  const fs::path expected = folderOf(folderName, versionName);
  // Again when it runs: a queued download may start long after it was asked for.
  if (auto ok = checkVersionPlace(parts_.config->Load().installDir, expected.string()); !ok) {
    return base::fail(ok.error().kind(),
                      fmt::format("refusing to download into {}: {}", expected.string(), ok.error().text()));
  }
  watch.stop = std::move(stop);

  auto downloaded = [&]() -> base::Result<void> {
    // A version a session changed through a shared file: the changed files go, so the download
    // (which keeps files that already have the manifest's size) fetches them again.
    const bool repairing = game::needsRepair(expected.string());
    if (repairing) {
      for (const auto& name : game::filesNeedingRepair(expected.string())) {
        const std::string file = base::joinPath(expected.string(), name);
        if (!base::isSameOrInside(file, expected.string()) || file == expected.string()) continue;
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
          return base::failf("failed to remove changed file {}: {}", file, base::sysErrorText(errno));
        }
      }
    }
    // The installed game is a source of chunks (read, never written).
    steam::LiveInstall live;
    for (const auto& installed : steam::GetInstalledApps(parts_.manager->SteamPath)) {
      if (installed.appId != std::to_string(*app)) continue;
      live.root = steam::InstallFolderOf(installed);
      live.depots = installed.installedDepots;
    }
    const steam::DownloadBranch branch = parts_.branchOf(folderName, versionName);
    if (auto fetched = parts_.session->DownloadDepots(static_cast<std::uint32_t>(*app), depots, manifests, expected,
                                                      live, watch, branch);
        !fetched) {
      return fetched;
    }
    if (repairing) {
      if (::unlink((expected / game::kNeedsRepairName).c_str()) != 0 && errno != ENOENT) {
        return base::failf("failed to clear the repair mark of {}: {}", expected.string(), base::sysErrorText(errno));
      }
      if (auto synced = base::syncFolder(expected); !synced) {
        return base::failf("failed to clear the repair mark of {}: {}", expected.string(), synced.error());
      }
    }
    {
      auto lock = parts_.lockGame(folderName);
      (void)parts_.manager->DeduplicateGameVersions(expected.parent_path().string());
    }
    if (auto marked = markDownloaded(expected.string()); !marked) {
      return base::failf("failed to mark the download complete: {}", marked.error());
    }
    return {};
  }();
  // Done, failed or cancelled: files came, a repair mark may have gone.
  parts_.states->Refresh(expected.string());
  // A cancel was the person's own doing: nothing to tell them.
  const bool cancelled = !downloaded && downloaded.error().is(base::ErrorKind::kCancelled);
  // The reason stays with the version (after a reload, a restart) until a download of it succeeds.
  if (downloaded) parts_.states->ClearFailure(folderName, versionName);
  else if (!cancelled) parts_.states->SetFailure(folderName, versionName, downloaded.error());
  if (auto ctx = parts_.context(); ctx && !cancelled) {
    const std::string what = fmt::format("{} {}", parts_.gameName(folderName), versionName);
    if (downloaded) {
      ctx->Notify("Download complete", fmt::format("{} is ready to play.", what));
    } else {
      ctx->Notify("Download failed", fmt::format("{}: {}", what, downloaded.error()));
    }
  }
  return downloaded;
}

base::Result<void> Downloads::DismissDownloadFailure(const std::string& folderName, const std::string& versionName) {
  if (auto ok = checkFolderNames(folderName, versionName); !ok) return base::failf("invalid download folder: {}", ok.error());
  parts_.states->ClearFailure(folderName, versionName);
  return {};
}

base::Result<void> Downloads::CancelDownload(const std::string& folderName, const std::string& versionName) {
  if (auto ok = checkFolderNames(folderName, versionName); !ok) return base::failf("invalid download folder: {}", ok.error());
  // The download's own end refreshes the state; this covers a folder with no download running.
  parts_.states->Refresh(folderOf(folderName, versionName));
  return parts_.session->CancelDownload(folderOf(folderName, versionName));
}

}  // namespace app
