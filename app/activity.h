#pragma once

// Downloads and play sessions on one side, the updater's restart on the other: the restart ends the
// process, so it waits until neither runs, and keeps new ones from starting meanwhile. A move of the
// install folder and the downloads and play sessions that use that folder exclude each other.
//
// Safe for concurrent access without external synchronization: downloads, play sessions and the
// updater's task take it from their own threads; its counts are guarded by mu_.

#include <array>
#include <memory>
#include <stop_token>

#include "base/mutex.h"
#include "base/result.h"

namespace app {

enum class Work { kOther, kDownload, kPlay, kMigration };

class ActivityGate {
 public:
  // Held for the length of a download or a play session. Waits while the updater holds the gate.
  std::shared_ptr<void> Busy() { return *Begin(Work::kOther); }

  // Like Busy, but refused (an error naming what is in the way) when it would meet work it must
  // not overlap: a download or play session while the install folder moves, and the other way round.
  base::Result<std::shared_ptr<void>> Begin(Work kind) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    cv_.wait(mu_, [&]() REQUIRES(mu_) { return !quiet_; });
    if (kind == Work::kMigration) {
      if (count(Work::kDownload) > 0) return base::fail(base::ErrorKind::kBusy, "a download is running: finish or cancel the download first");
      if (count(Work::kPlay) > 0) return base::fail(base::ErrorKind::kBusy, "a game is being played: end the play session first");
    }
    if ((kind == Work::kDownload || kind == Work::kPlay) && count(Work::kMigration) > 0) {
      return base::fail(base::ErrorKind::kBusy, "the install folder is being moved: try again when the move has finished");
    }
    ++busy_;
    ++counts_[index(kind)];
    return std::shared_ptr<void>(this, [kind](ActivityGate* g) { g->release(false, kind); });
  }

  // Held by the updater from the swap to the restart: returns once nothing is busy (new work waits
  // from the moment of the call). Null when stop was requested first.
  std::shared_ptr<void> Quiet(std::stop_token stop) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    cv_.wait(mu_, stop, [&]() REQUIRES(mu_) { return !quiet_; });
    if (stop.stop_requested()) return nullptr;
    quiet_ = true;
    if (!cv_.wait(mu_, stop, [&]() REQUIRES(mu_) { return busy_ == 0; })) {
      quiet_ = false;
      cv_.notify_all();
      return nullptr;
    }
    return std::shared_ptr<void>(this, [](ActivityGate* g) { g->release(true); });
  }

  // Play sessions running now.
  int playing() const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return count(Work::kPlay);
  }

  int busy() const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return busy_;
  }

 private:
  static std::size_t index(Work kind) { return static_cast<std::size_t>(kind); }
  int count(Work kind) const REQUIRES(mu_) { return counts_[index(kind)]; }

  void release(bool quiet, Work kind = Work::kOther) EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      if (quiet) {
        quiet_ = false;
      } else {
        --busy_;
        --counts_[index(kind)];
      }
    }
    cv_.notify_all();
  }

  mutable base::Mutex mu_;
  base::StopCondVar cv_;
  int busy_ GUARDED_BY(mu_) = 0;
  std::array<int, 4> counts_ GUARDED_BY(mu_){};
  bool quiet_ GUARDED_BY(mu_) = false;
};

}  // namespace app
