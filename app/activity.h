#pragma once

// Downloads and play sessions on one side, the updater's restart on the other: the restart ends the
// process, so it waits until neither runs, and keeps new ones from starting meanwhile.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace app {

class ActivityGate {
 public:
  // Held for the length of a download or a play session. Waits while the updater holds the gate.
  std::shared_ptr<void> Busy() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !quiet_; });
    ++busy_;
    return std::shared_ptr<void>(this, [](ActivityGate* g) { g->release(false); });
  }

  // Held by the updater from the swap to the restart: returns once nothing is busy (new work waits
  // from the moment of the call). Null when stop was requested first.
  std::shared_ptr<void> Quiet(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return !quiet_; });
    if (stop.stop_requested()) return nullptr;
    quiet_ = true;
    if (!cv_.wait(lock, stop, [&] { return busy_ == 0; })) {
      quiet_ = false;
      cv_.notify_all();
      return nullptr;
    }
    return std::shared_ptr<void>(this, [](ActivityGate* g) { g->release(true); });
  }

  int busy() const {
    std::lock_guard lock(mu_);
    return busy_;
  }

 private:
  void release(bool quiet) {
    {
      std::lock_guard lock(mu_);
      if (quiet) {
        quiet_ = false;
      } else {
        --busy_;
      }
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int busy_ = 0;
  bool quiet_ = false;
};

}  // namespace app
