#pragma once

// What the App hands the pieces that add operations on top of its own (the play session, the
// updater, the save history's operations) and the start-up update task: the parts they use, never
// the App itself. Built once by the App's constructor and constant afterwards; every pointer
// outlives the operation table the pieces register into.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "app/activity.h"
#include "app/operations.h"
#include "app/save_folders.h"
#include "app/swap_session.h"
#include "base/log.h"
#include "base/mutex.h"
#include "game/manager.h"
#include "utils/http.h"

namespace app {

// What the pieces added on top end at the program's end (App::shutdown), in the order added: each
// step stops its work and waits for it up to the deadline, answering whether it has ended. Safe for
// concurrent access; a step runs without the list's lock held.
class ShutdownSteps {
 public:
  using Step = std::function<bool(std::chrono::steady_clock::time_point deadline)>;
  void add(Step step) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    steps_.push_back(std::move(step));
  }
  bool run(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_) {
    std::vector<Step> steps;
    {
      base::MutexLock lock(mu_);
      steps = steps_;
    }
    bool ended = true;
    for (const auto& step : steps) ended = step(deadline) && ended;
    return ended;
  }

 private:
  base::Mutex mu_;
  std::vector<Step> steps_ GUARDED_BY(mu_);
};

struct AddedParts {
  // The play road's owner (marker, game lock, swap, restore) and the activity gate.
  SwapSession* swap = nullptr;
  ActivityGate* activity = nullptr;
  // The app id of a listed game folder ("" when none).
  std::function<std::string(const std::string& folderName)> appIdByFolder;
  // The program's printed lines.
  base::LogSink print;
  // Where the pieces add what the program's end must end.
  ShutdownSteps* shutdown = nullptr;

  // The settings they read.
  std::string dataDir;
  std::string versionHost;
  utils::HttpSettings http;
  std::string executablePath;
  std::string discordSocketDir;
  std::string discordClientId;
  std::string procDir = "/proc";
  game::SteamKind steamKind = game::SteamKind::kNative;
};

// The self-update check that startup starts on a task of its own (the updater fills it in). It
// should return soon after stop is requested; the App's end waits for it.
class UpdateTask {
 public:
  virtual ~UpdateTask() = default;
  virtual void Run(const AddedParts& parts, std::stop_token stop) = 0;
};

struct AppServices {
  std::shared_ptr<FileOpener> opener;   // null: XdgOpener()
  std::shared_ptr<UpdateTask> updater;  // null: no update check
  // The program's printed lines (one call per text, line end included); null: standard output.
  base::LogSink print;
  // Adds the operations of other layers (play session, updater) to the table, once, in NewApp.
  std::function<void(const AddedParts& parts, OperationTable& table)> addOperations;
};

}  // namespace app
