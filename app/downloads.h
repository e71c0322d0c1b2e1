#pragma once

// A game's stored versions on disk: downloads (and their cancel), the check of a stored version
// against the manifests it keeps, its repair, its removal, and the de-duplication of a game's
// versions. The download marker is written here only, after everything else of a download is on
// disk; version_folder.h holds the rule that reads it.
//
// Safe for concurrent access without external synchronization: every page call runs on a thread
// of its own. Work on one game folder holds that game's lock; a download holds the activity gate,
// so that a move of the install folder cannot start under it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/activity.h"
#include "app/download_queue.h"
#include "app/install_state.h"
#include "app/operations.h"
#include "app/settings.h"
#include "app/shell_context.h"
#include "base/result.h"
#include "game/game_lock.h"
#include "game/manager.h"
#include "steam/session.h"

namespace app {

struct DownloadsParts {
  // Where the queue keeps its list across restarts.
  std::string dataDir;
  steam::Client* session = nullptr;
  std::shared_ptr<game::Manager> manager;
  const ConfigStore* config = nullptr;
  ActivityGate* activity = nullptr;
  InstallStates* states = nullptr;
  // The game lock of a folder (one key per game, the play road's).
  std::function<std::unique_ptr<game::GameLock>(const std::string& folderName)> lockGame;
  // The app id of a listed game folder ("" when none) and the name the notices give it.
  std::function<std::string(const std::string& folderName)> appIdByFolder;
  std::function<std::string(const std::string& folderName)> gameName;
  // The branch a version's manifests are asked for.
  std::function<steam::DownloadBranch(const std::string& folderName, const std::string& versionName)> branchOf;
  // What the queue shows of an item before its run has sized it (QueueParts::expected).
  std::function<std::vector<BuildFacts>(const std::vector<DownloadRequest>&)> expected;
  // The shell, once it has started (null before): the notices of a download's end.
  std::function<std::shared_ptr<ShellContext>()> context;
  // A download cut off by a lost connection asks again whether the content server answers after
  // these waits in turn (the last one repeated), and at once when Steam signs in again.
  std::vector<std::chrono::milliseconds> networkRetryDelays;
};

class Downloads {
 public:
  explicit Downloads(DownloadsParts parts);
  // Ends the queue first: running downloads stop without being paused and run again next start.
  ~Downloads();

  // Runs the download now, through the queue, and returns at its end.
  base::Result<void> DownloadDepots(const std::string& appId, const std::vector<std::string>& depotIds,
                                    const std::vector<std::string>& manifestIds, const std::string& targetDir);
  // Adds the version to the download queue (checked as DownloadDepots checks it); it starts when
  // the queue comes to it.
  base::Result<void> QueueDownload(const std::string& appId, const std::vector<std::string>& depotIds,
                                   const std::vector<std::string>& manifestIds, const std::string& targetDir);
  DownloadQueue& queue() { return *queue_; }
  // The settings changed: the speed cap and the number of parallel downloads follow at once.
  void SettingsChanged(const Config& config);
  // Stops the download into the version's folder; it then fails as cancelled, and the next
  // DownloadDepots resumes. An error when none runs there.
  base::Result<void> CancelDownload(const std::string& folderName, const std::string& versionName);
  // Forgets why the version's last download failed (the game list stops showing it).
  base::Result<void> DismissDownloadFailure(const std::string& folderName, const std::string& versionName);
  // Read from disk each time; the list's state of that folder is then read again too.
  bool IsVersionDownloaded(const std::string& versionPath) const;
  base::Result<void> UninstallVersion(const std::string& folderName, const std::string& versionName);
  base::Result<std::string> OptimizeStorage(const std::string& folderName);
  // A stored version against the manifests it keeps: files checked and those damaged.
  base::Result<steam::VerifyReport> VerifyVersion(const std::string& folderName, const std::string& versionName);
  // Fetches again what VerifyVersion finds damaged and clears ".needs_repair".
  base::Result<void> RepairVersion(const std::string& folderName, const std::string& versionName);

 private:
  std::string folderOf(const std::string& folderName, const std::string& versionName) const;
  // DownloadDepots' arguments checked and turned into the queue's request.
  base::Result<DownloadRequest> downloadRequest(const std::string& appId, const std::vector<std::string>& depotIds,
                                                const std::vector<std::string>& manifestIds,
                                                const std::string& targetDir) const;
  // One download of the queue, start to end (marker, de-duplication, notice), on the queue's thread.
  base::Result<void> runDownload(const DownloadRequest& request, steam::DownloadWatch watch, std::stop_token stop);

  // Constant after construction; the parts keep their own locks.
  const DownloadsParts parts_;
  std::unique_ptr<DownloadQueue> queue_;  // made last, ended first (it calls runDownload)
};

// The queue's page operations (QueueDownload, PauseDownload, ...; download_queue_ops.cpp).
void registerQueueOperations(Downloads& downloads, OperationTable& table);

}  // namespace app
