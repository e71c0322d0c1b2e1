#pragma once

// The downloads the player asked for, in order: one runs at a time (or up to three, a setting),
// the others wait; each may be paused where it is, resumed, moved or removed. The queue is kept in
// "download_queue.json" in the data folder and comes back after a restart with each item's state
// (one that was running waits again). A download cut off by a lost connection (to the content
// server or to Steam) waits for the network and goes on by itself once Steam answers again. Every
// call is safe from any thread, PauseDownload too (the command line pauses on Ctrl-C); the download
// itself runs on a thread of the queue's own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/version_headers.h"
#include "base/file_io.h"
#include "base/mutex.h"
#include "base/result.h"
#include "steam/download_space.h"
#include "steam/session.h"

namespace app {

inline constexpr std::string_view kQueueFileName = "download_queue.json";
inline constexpr std::string_view kQueueChangedEvent = "queue-changed";

// One version to download: what DownloadDepots takes, its folder as names (the install folder is
// read when it starts, so a moved install folder is followed).
struct DownloadRequest {
  std::string appId;
  std::vector<std::string> depotIds;
  std::vector<std::string> manifestIds;
  std::string folderName;
  std::string versionName;
};

enum class QueueState { kQueued, kRunning, kPaused, kFailed, kWaitingForNetwork };
std::string_view queueStateName(QueueState state);

struct QueueItem {
  DownloadRequest request;
  QueueState state = QueueState::kQueued;
  std::string error;  // of the last run, when it failed
  std::string errorKind;
  std::uint64_t bytesDone = 0;
  std::uint64_t bytesTotal = 0;
  std::uint64_t bytesToFetch = 0;  // network bytes still to come when the last run started
  std::uint64_t bytesOnDisk = 0;   // in the version folder when the last run started
};

// What the queue needs of the program.
struct QueueParts {
  std::string dataDir;
  // Runs one download to its end (blocks); a stop request ends it soon as cancelled.
  std::function<base::Result<void>(const DownloadRequest&, const steam::DownloadWatch&, std::stop_token)> run;
  // Whether queued items may start by themselves (signed in); a run asked for now starts anyway.
  std::function<bool()> mayStart;
  // How many run at once (1 to 3), read whenever one could start.
  std::function<int()> parallel;
  // Removes what a removed item had fetched.
  std::function<base::Result<void>(const DownloadRequest&)> discard;
  // "queue-changed" with the queue as GetQueue gives it.
  std::function<void(const nlohmann::ordered_json&)> changed;
  // What each of these versions' cards shows before a download (never a request), for the items no
  // run has measured yet: the queue shows it until a run gives its own figures.
  std::function<std::vector<BuildFacts>(const std::vector<DownloadRequest>&)> expected;
  // Writes the queue's file; durably (a crash leaves the old file or the new one) unless a test
  // needs it slower.
  std::function<base::Result<void>(const std::filesystem::path&, std::string_view)> writeFile =
      [](const std::filesystem::path& file, std::string_view text) { return base::writeFileDurably(file, text, 0644); };
  // How long Pause and Remove wait for a running download to stop.
  std::chrono::milliseconds stopWait{std::chrono::seconds(5)};
  // How often a queue that waits looks again at mayStart.
  std::chrono::milliseconds poll{std::chrono::milliseconds(200)};
  // Whether the content server answers again (blocks; a stop ends it), asked for items that wait
  // for the network once mayStart holds: at once when mayStart comes back, else after these waits
  // in turn (the last one repeated). Unset: always.
  std::function<bool(std::stop_token)> reachable;
  std::vector<std::chrono::milliseconds> networkRetryDelays{std::chrono::seconds(2), std::chrono::seconds(5),
                                                            std::chrono::seconds(15), std::chrono::seconds(30),
                                                            std::chrono::seconds(60)};
};

class DownloadQueue {
 public:
  explicit DownloadQueue(QueueParts parts);
  // Stops running downloads without pausing them (they wait again after a restart).
  ~DownloadQueue();
  DownloadQueue(const DownloadQueue&) = delete;
  DownloadQueue& operator=(const DownloadQueue&) = delete;

  // Adds the version at the end (an item already there keeps its place and is queued again).
  base::Result<void> Queue(DownloadRequest request) EXCLUDES(mu_);
  // Queues the version first and starts it at once, whatever else runs; returns its result once it
  // has ended for good (a wait for the network is not an end; a pause or a removal meanwhile answers
  // as cancelled).
  base::Result<void> RunNow(DownloadRequest request) EXCLUDES(mu_);
  // A running item stops at once and keeps what it fetched; a waiting one waits as paused.
  base::Result<void> Pause(const std::string& folderName, const std::string& versionName) EXCLUDES(mu_);
  // A paused, failed or network-waiting item waits in its place again; fetches only what is missing.
  base::Result<void> Resume(const std::string& folderName, const std::string& versionName) EXCLUDES(mu_);
  // Stops and removes the item; with discard, also what it had fetched.
  base::Result<void> Remove(const std::string& folderName, const std::string& versionName, bool discard)
      EXCLUDES(mu_);
  // To position index (0 first) of the queue.
  base::Result<void> Move(const std::string& folderName, const std::string& versionName, std::int64_t index)
      EXCLUDES(mu_);
  std::vector<QueueItem> Items() const EXCLUDES(mu_);
  // Items no run has sized yet carry "expected": {"bytes", "toFetch"}, each once known.
  nlohmann::ordered_json ToJson() const EXCLUDES(mu_);
  // Something that mayStart or parallel read has changed.
  void Poke() EXCLUDES(mu_);

 private:
  struct Entry {
    std::uint64_t id = 0;  // for RunNow, across the entry's runs
    QueueItem item;
    bool runNow = false;
    bool pauseAsked = false;
    bool removeAsked = false;
    std::uint64_t run = 0;  // which run of this entry a worker belongs to
    std::stop_source stop;
  };
  struct Worker {
    std::uint64_t run = 0;
    std::jthread thread;
  };
  // An entry's end for good, for RunNow.
  struct Finished {
    std::uint64_t id = 0;
    base::Result<void> result;
  };

  std::list<Entry>::iterator find(const std::string& folderName, const std::string& versionName) REQUIRES(mu_);
  void schedule(std::stop_token stop) EXCLUDES(mu_);
  void startRun(Entry& entry) REQUIRES(mu_);
  void runEntry(std::uint64_t run, std::uint64_t id, DownloadRequest request, std::stop_token stop) EXCLUDES(mu_);
  Entry& addEntry(bool front) REQUIRES(mu_);
  // The entry ended without a run (paused or removed while it waited): a RunNow of it answers.
  void endedWaiting(const Entry& entry) REQUIRES(mu_);
  // Once the wait for the network is due: asks parts_.reachable outside the lock.
  void probeNetwork(std::stop_token stop) EXCLUDES(mu_);
  // Waits until the entry's run has ended; false when the wait ran out.
  bool waitStopped(std::uint64_t run) REQUIRES(mu_);
  nlohmann::ordered_json toJson() const REQUIRES(mu_);
  // Tells the page and leaves the file's new text for save() (changed must not call back into the
  // queue).
  void changed() REQUIRES(mu_);
  // Writes the latest text changed() left, outside mu_: a sync can take long on a busy disk, and no
  // other call should wait on the lock meanwhile. One thread writes at a time, the latest text each
  // turn, until no change is left; another that comes meanwhile waits for that write to take its
  // change, so each returns with what it changed on disk.
  void save() EXCLUDES(mu_);
  // Declared before a method's lock, saves once that lock is gone.
  class SaveAfter {
   public:
    explicit SaveAfter(DownloadQueue& queue) : queue_(queue) {}
    SaveAfter(const SaveAfter&) = delete;
    SaveAfter& operator=(const SaveAfter&) = delete;
    ~SaveAfter() { queue_.save(); }

   private:
    DownloadQueue& queue_;
  };
  void load() REQUIRES(mu_);

  const QueueParts parts_;
  mutable base::Mutex mu_;
  base::StopCondVar cv_;
  std::list<Entry> entries_ GUARDED_BY(mu_);
  std::vector<Finished> finished_ GUARDED_BY(mu_);  // entries that ended, for RunNow
  std::uint64_t ids_ GUARDED_BY(mu_) = 0;
  // The wait for the network: the next ask of parts_.reachable (none while nothing waits) and how
  // many asks in a row found it out of reach.
  std::optional<std::chrono::steady_clock::time_point> nextProbe_ GUARDED_BY(mu_);
  std::size_t probesFailed_ GUARDED_BY(mu_) = 0;
  std::uint64_t runs_ GUARDED_BY(mu_) = 0;
  std::vector<std::uint64_t> running_ GUARDED_BY(mu_);  // runs whose worker has not returned
  bool closing_ GUARDED_BY(mu_) = false;
  bool wake_ GUARDED_BY(mu_) = false;  // something changed since the scheduler last looked
  std::list<Worker> workers_ GUARDED_BY(mu_);
  std::string saveText_ GUARDED_BY(mu_);  // the file as the last change left it
  std::uint64_t saveWanted_ GUARDED_BY(mu_) = 0;
  std::uint64_t saveWritten_ GUARDED_BY(mu_) = 0;
  bool saving_ GUARDED_BY(mu_) = false;  // a thread is in save()'s writes
  base::CondVar saved_;                    // a write has ended, or the writer has stopped
  std::jthread scheduler_;  // last: started once everything above exists
};

}  // namespace app
