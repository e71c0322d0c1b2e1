/*
 * Keeps the player's ordered list of downloads under one mutex, writes it as JSON in the data
 * folder, and runs each download on a worker thread. Public calls change `entries_` under `mu_`
 * and then call `changed()`, which rebuilds the file text, tells the page and wakes both the
 * scheduler and any `RunNow` waiting on `cv_`. `save()` then writes that text outside the lock,
 * often through a `SaveAfter` declared before the lock. The scheduler thread starts queued entries
 * up to the parallel limit, joins workers whose run has ended, and probes the network for entries
 * waiting on it. Each worker settles its entry's state when its run returns and, if the entry has
 * ended for good, posts a `Finished` record keyed by entry id.
 */
#include "app/download_queue.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/file_io.h"
#include "game/manager.h"

namespace app {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Holds every enumerator, so each name `queueStateName` gives maps back through `stateNamed`.
constexpr QueueState kStates[] = {QueueState::kQueued, QueueState::kRunning, QueueState::kPaused,
                                  QueueState::kFailed, QueueState::kWaitingForNetwork};

// Linear reverse lookup: an unknown name such as "done" gives `nullopt`, which makes `itemFrom`
// drop the whole item.
std::optional<QueueState> stateNamed(std::string_view name) {
  for (QueueState s : kStates) {
    if (queueStateName(s) == name) return s;
  }
  return std::nullopt;
}

// Its keys are the ones `itemFrom` reads back, so a key renamed here must be renamed there too, or
// saved queues stop loading.
Json itemJson(const QueueItem& item) {
  Json j;
  j["folderName"] = item.request.folderName;
  j["versionName"] = item.request.versionName;
  j["appId"] = item.request.appId;
  j["depotIds"] = item.request.depotIds;
  j["manifestIds"] = item.request.manifestIds;
  j["state"] = queueStateName(item.state);
  j["error"] = item.error;
  j["errorKind"] = item.errorKind;
  j["bytesDone"] = item.bytesDone;
  j["bytesTotal"] = item.bytesTotal;
  j["bytesToFetch"] = item.bytesToFetch;
  j["bytesOnDisk"] = item.bytesOnDisk;
  return j;
}

// The names, `appId`, both id arrays and the state are required, and any missing or mistyped one
// drops the item. The error texts and byte counts are optional: a missing value keeps its default
// (empty or 0).
std::optional<QueueItem> itemFrom(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  QueueItem item;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // Stops at the first non-string element. Strings already pushed stay in `out`, but the caller
  // drops the item anyway.
  auto texts = [&](const char* key, std::vector<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_array()) return false;
    for (const auto& v : *it) {
      if (!v.is_string()) return false;
      out.push_back(v.get<std::string>());
    }
    return true;
  };
  // Takes only unsigned numbers, so a negative or fractional count leaves 0 rather than rejecting
  // the item.
  auto count = [&](const char* key, std::uint64_t& out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_number_unsigned()) out = it->get<std::uint64_t>();
  };
  std::string state;
  if (!text("folderName", item.request.folderName) || !text("versionName", item.request.versionName) ||
      !text("appId", item.request.appId) || !texts("depotIds", item.request.depotIds) ||
      !texts("manifestIds", item.request.manifestIds) || !text("state", state)) {
    return std::nullopt;
  }
  // The names become paths: a file changed by hand must not lead a removal elsewhere.
  if (!game::checkName(item.request.folderName) || !game::checkName(item.request.versionName)) return std::nullopt;
  // `depotIds[k]` pairs with `manifestIds[k]`, so 2 depots with 1 manifest is rejected.
  if (item.request.depotIds.size() != item.request.manifestIds.size()) return std::nullopt;
  auto parsed = stateNamed(state);
  if (!parsed) return std::nullopt;
  // It was running when the program ended: it waits to run again.
  item.state = *parsed == QueueState::kRunning ? QueueState::kQueued : *parsed;
  // These optional fields ignore `text`'s result, so a missing error stays empty.
  text("error", item.error);
  text("errorKind", item.errorKind);
  count("bytesDone", item.bytesDone);
  count("bytesTotal", item.bytesTotal);
  count("bytesToFetch", item.bytesToFetch);
  count("bytesOnDisk", item.bytesOnDisk);
  return item;
}

// The error `Pause`, `Resume`, `Remove` and `Move` return when no entry carries both names.
base::Error notQueued(const std::string& folderName, const std::string& versionName) {
  return base::Error(fmt::format("{} {} is not in the download queue", folderName, versionName));
}

// The link went, not the download: it goes on once Steam answers again.
bool lostTheNetwork(const base::Result<void>& result) {
  // Only these two kinds count as a lost network; any other failure leaves the entry failed.
  return !result && (result.error().is(base::ErrorKind::kConnectionLost) || result.error().is(base::ErrorKind::kTimedOut));
}

}  // namespace

std::string_view queueStateName(QueueState state) {
  switch (state) {
    case QueueState::kQueued: return "queued";
    case QueueState::kRunning: return "running";
    case QueueState::kPaused: return "paused";
    case QueueState::kFailed: return "failed";
    case QueueState::kWaitingForNetwork: return "waiting-for-network";
  }
  // A value outside the enumerators is written as "queued", so it loads back as queued.
  return "queued";
}

// `load` fills `entries_` before the scheduler exists, so its first turn already sees them.
// Nothing is written until the first change.
DownloadQueue::DownloadQueue(QueueParts parts) : parts_(std::move(parts)) {
  {
    base::MutexLock lock(mu_);
    load();
  }
  scheduler_ = std::jthread([this](std::stop_token stop) { schedule(std::move(stop)); });
}

// Under the lock, `closing_` makes `RunNow` refuse and makes a stopped run settle as queued
// instead of paused or removed. The scheduler is joined before the workers, and the workers are
// joined only after the lock is released, because each `runEntry` takes `mu_` at its end.
DownloadQueue::~DownloadQueue() {
  std::list<Worker> workers;
  {
    base::MutexLock lock(mu_);
    closing_ = true;
    for (Entry& e : entries_) {
      e.stop.request_stop();
      // A RunNow of an entry that no run will end answers now; a running one's run answers it.
      if (e.item.state != QueueState::kRunning) endedWaiting(e);
    }
    workers = std::move(workers_);
  }
  cv_.notify_all();
  scheduler_.request_stop();
  if (scheduler_.joinable()) scheduler_.join();
  workers.clear();  // joins: each ends soon after its stop
  // Threads started after the move above (none: the scheduler is gone and closing_ refuses RunNow).
  base::MutexLock lock(mu_);
  // The lock is declared after `workers`, so it is released first, and `workers` joins these
  // threads outside `mu_`.
  workers = std::move(workers_);
}

// A missing or unreadable file leaves an empty queue.
void DownloadQueue::load() {
  const fs::path file = fs::path(parts_.dataDir) / kQueueFileName;
  auto text = base::readWholeFile(file);
  if (!text) return;
  // With exceptions off, malformed text yields a discarded value, which is not an object, so the
  // next check returns with an empty queue.
  const auto j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || !j.contains("items") || !j["items"].is_array()) return;
  for (const auto& v : j["items"]) {
    auto item = itemFrom(v);
    if (!item) continue;
    // The first item for a folder/version pair wins. `find` and every public call assume the pair
    // names at most one entry.
    const bool duplicate = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.item.request.folderName == item->request.folderName &&
             e.item.request.versionName == item->request.versionName;
    });
    if (duplicate) continue;
    // Appended in file order; each loaded entry gets a fresh id.
    addEntry(/*front=*/false).item = std::move(*item);
  }
}

// Runs with `mu_` held, including the one call to `parts_.expected`. `at` records where each
// unmeasured item sits in `list`, so `facts[k]` lands on the k-th of them. Example: A is sized, B
// and C are not, so `unmeasured` is [B, C], `at` is [1, 2], and `facts[0]` goes to `list[1]`. If
// fewer facts come back, the remaining items get none.
Json DownloadQueue::toJson() const {
  Json list = Json::array();
  std::vector<DownloadRequest> unmeasured;
  std::vector<std::size_t> at;
  for (const Entry& e : entries_) {
    if (e.item.bytesTotal == 0 && parts_.expected) {
      unmeasured.push_back(e.item.request);
      at.push_back(list.size());
    }
    list.push_back(itemJson(e.item));
  }
  if (unmeasured.empty()) return list;
  // Before its run has sized it, an item shows what its version's card shows: the player orders the
  // queue knowing which download is big.
  const std::vector<BuildFacts> facts = parts_.expected(unmeasured);
  for (std::size_t k = 0; k < at.size() && k < facts.size(); ++k) {
    // A fact without bytes adds nothing, even when its `toFetch` is known.
    if (!facts[k].bytes) continue;
    Json expected{{"bytes", *facts[k].bytes}};
    if (facts[k].toFetch) expected["toFetch"] = *facts[k].toFetch;
    list[at[k]]["expected"] = std::move(expected);
  }
  return list;
}

Json DownloadQueue::ToJson() const {
  base::MutexLock lock(mu_);
  return toJson();
}

// Copies under the lock, so the caller holds a snapshot that later changes leave alone.
std::vector<QueueItem> DownloadQueue::Items() const {
  base::MutexLock lock(mu_);
  std::vector<QueueItem> out;
  for (const Entry& e : entries_) out.push_back(e.item);
  return out;
}

// `saveText_` is the whole file as of this change. `saveWanted_` counts changes so that `save()`
// can tell whether a finished write covers a given change. Notifying `cv_` wakes the scheduler,
// and also a `RunNow` waiting for its `Finished` record.
void DownloadQueue::changed() {
  const Json list = toJson();
  Json file;
  file["items"] = list;
  saveText_ = file.dump(2);
  ++saveWanted_;
  if (parts_.changed) {
    try {
      parts_.changed(list);
    } catch (const std::exception&) {
      // The page's trouble with one event is not the queue's.
    }
  }
  wake_ = true;
  cv_.notify_all();
}

// Example: thread A is writing change 3 when B makes change 4 and calls `save`. B's target is 4,
// so B waits while A is saving and `saveWritten_` is below 4. A's loop sees 4 wanted against 3
// written, writes again, and sets written to 4. B wakes and returns.
void DownloadQueue::save() {
  {
    base::MutexLock lock(mu_);
    // A write under way takes this change too: its end is waited for, so that what a call changed
    // is on disk when the call returns (a process that ends then must not lose a pause).
    const std::uint64_t target = saveWanted_;
    saved_.wait(mu_, [&]() REQUIRES(mu_) { return !saving_ || saveWritten_ >= target; });
    // Another writer already put this change on disk.
    if (saveWritten_ >= target) return;
    saving_ = true;
  }
  for (;;) {
    std::string text;
    std::uint64_t wanted = 0;
    {
      base::MutexLock lock(mu_);
      // No change arrived during the last write: clear `saving_` and wake a caller waiting to
      // become the writer.
      if (saveWanted_ == saveWritten_) {
        saving_ = false;
        saved_.notify_all();
        return;
      }
      text = saveText_;
      wanted = saveWanted_;
    }
    // The queue is the player's plan for the evening: a crash must not leave it torn. A failed
    // write leaves the queue running; the next change writes again.
    (void)parts_.writeFile(fs::path(parts_.dataDir) / kQueueFileName, text);
    base::MutexLock lock(mu_);
    // Set even when the write failed, so callers waiting on this change are released.
    saveWritten_ = wanted;
    saved_.notify_all();
  }
}

// `ids_` is raised before use, so ids start at 1 and never repeat within the queue's life.
DownloadQueue::Entry& DownloadQueue::addEntry(bool front) {
  Entry& e = front ? entries_.emplace_front() : entries_.emplace_back();
  e.id = ++ids_;
  return e;
}

// Posts a cancelled end under the entry's id, so a `RunNow` waiting on it returns. The list keeps
// at most 64 records, dropping the oldest.
void DownloadQueue::endedWaiting(const Entry& entry) {
  finished_.push_back({entry.id, base::fail(base::ErrorKind::kCancelled, steam::kDownloadCancelled)});
  if (finished_.size() > 64) finished_.erase(finished_.begin());
}

// Matches both names; `Queue`, `RunNow` and `load` keep each pair unique, so the first match is
// the only one.
std::list<DownloadQueue::Entry>::iterator DownloadQueue::find(const std::string& folderName,
                                                              const std::string& versionName) {
  return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.item.request.folderName == folderName && e.item.request.versionName == versionName;
  });
}

// A running entry is left as it is, but `changed()` still runs. Any other state gets the new
// request, keeps its place, and is queued again with its error cleared.
base::Result<void> DownloadQueue::Queue(DownloadRequest request) {
  // Declared before the lock, so the lock is released first and the write happens outside `mu_`.
  SaveAfter save(*this);
  base::MutexLock lock(mu_);
  auto it = find(request.folderName, request.versionName);
  if (it == entries_.end()) {
    addEntry(/*front=*/false).item.request = std::move(request);
  } else if (it->item.state != QueueState::kRunning) {
    it->item.request = std::move(request);
    it->item.state = QueueState::kQueued;
    it->item.error.clear();
    it->item.errorKind.clear();
  }
  changed();
  return {};
}

base::Result<void> DownloadQueue::RunNow(DownloadRequest request) {
  std::uint64_t id = 0;
  {
    base::MutexLock lock(mu_);
    // Once the destructor has begun, no run would post an end for this call to take.
    if (closing_) return base::fail(base::ErrorKind::kCancelled, steam::kDownloadCancelled);
    auto it = find(request.folderName, request.versionName);
    if (it == entries_.end()) {
      // After `emplace_front` the new entry is `begin()`.
      addEntry(/*front=*/true).item.request = std::move(request);
      it = entries_.begin();
    } else if (it->item.state != QueueState::kRunning) {
      it->item.request = std::move(request);
      // `splice` moves the node without invalidating `it`, so `e` below still refers to it.
      entries_.splice(entries_.begin(), entries_, it);
    }
    Entry& e = *it;
    // If the entry is already running, no second run starts; the call waits for the current run's
    // end.
    if (e.item.state != QueueState::kRunning) {
      e.item.state = QueueState::kQueued;
      e.item.error.clear();
      e.item.errorKind.clear();
      // Entries marked `runNow` are not counted against the parallel limit by the scheduler, and
      // `startRun` here ignores `mayStart`.
      e.runNow = true;
      startRun(e);
    }
    id = e.id;
    changed();
  }
  // The front placement and running state are on disk before the possibly long wait.
  save();
  // Its end is kept in finished_ until this call takes it, whenever it comes.
  base::MutexLock lock(mu_);
  // `runEntry` calls `changed()` after posting, and that notifies `cv_`. A network wait posts
  // nothing, so the wait goes on through it.
  cv_.wait(mu_, [&]() REQUIRES(mu_) {
    return std::any_of(finished_.begin(), finished_.end(), [&](const Finished& f) { return f.id == id; });
  });
  auto done = std::find_if(finished_.begin(), finished_.end(), [&](const Finished& f) { return f.id == id; });
  base::Result<void> result = std::move(done->result);
  finished_.erase(done);
  return result;
}

// Each run gets a new `stop_source`, because the old one may already have been stopped by a pause.
// Run numbers are unique, so a worker's results reach only its own run's entry.
void DownloadQueue::startRun(Entry& e) {
  e.item.state = QueueState::kRunning;
  e.pauseAsked = false;
  e.stop = std::stop_source();
  e.run = ++runs_;
  running_.push_back(e.run);
  // The request is copied into the thread, so later changes to the entry do not affect this run.
  workers_.push_back({e.run, std::jthread([this, run = e.run, id = e.id, request = e.item.request,
                                            stop = e.stop.get_token()] { runEntry(run, id, request, stop); })});
}

// Finds its entry by run number, not by names, so moves and list changes while it runs do not
// matter. If the entry is gone, the result is still posted.
void DownloadQueue::runEntry(std::uint64_t run, std::uint64_t id, DownloadRequest request, std::stop_token stop) {
  auto entryOf = [&]() REQUIRES(mu_) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.run == run; });
  };
  steam::DownloadWatch watch;
  // `bytesDone` starts at `onDisk`, since those bytes are already in place.
  watch.sized = [&](const steam::DownloadSize& size) {
    SaveAfter save(*this);
    base::MutexLock lock(mu_);
    auto it = entryOf();
    if (it == entries_.end()) return;
    it->item.bytesTotal = size.total;
    it->item.bytesToFetch = size.toFetch;
    it->item.bytesOnDisk = size.onDisk;
    it->item.bytesDone = size.onDisk;
    changed();
  };
  // Sizing calls `changed()`, but progress does not, so the page and the file show these figures
  // only at the next change.
  watch.progressed = [&](std::uint64_t done, std::uint64_t total) {
    base::MutexLock lock(mu_);
    auto it = entryOf();
    if (it == entries_.end()) return;
    it->item.bytesDone = done;
    it->item.bytesTotal = total;
  };
  base::Result<void> result = base::fail("download did not run");
  try {
    result = parts_.run(request, watch, stop);
  } catch (const std::exception& e) {
    // A `std::exception` from `run` becomes a failure, so the entry still settles and `running_`
    // is still cleared.
    result = base::failf("download failed: {}", e.what());
  }

  SaveAfter save(*this);
  base::MutexLock lock(mu_);
  // Leaving `running_` lets `waitStopped` return and lets the scheduler join this worker.
  running_.erase(std::remove(running_.begin(), running_.end(), run), running_.end());
  auto it = entryOf();
  bool ended = true;
  // The order matters. A pause stops the run, which then returns cancelled; `pauseAsked` is
  // checked before the cancelled branch, so the entry stays paused rather than being erased. With
  // `removeAsked`, `Remove` erases the entry itself.
  if (it != entries_.end()) {
    Entry& e = *it;
    e.runNow = false;
    if (e.removeAsked) {
      // Remove takes it out once it has stopped.
    } else if (result) {
      entries_.erase(it);
    } else if (e.pauseAsked) {
      e.item.state = QueueState::kPaused;
    } else if (closing_) {
      e.item.state = QueueState::kQueued;  // waits again after the restart
    } else if (result.error().is(base::ErrorKind::kCancelled)) {
      entries_.erase(it);  // a cancel (CancelDownload) takes it out of the plan
    } else if (lostTheNetwork(result)) {
      e.item.state = QueueState::kWaitingForNetwork;
      e.item.error = result.error().text();
      e.item.errorKind = std::string(base::kindName(result.error().kind()));
      // Not an end for good: no record is posted, so a `RunNow` keeps waiting until the retry
      // ends.
      ended = false;
    } else {
      e.item.state = QueueState::kFailed;
      e.item.error = result.error().text();
      e.item.errorKind = std::string(base::kindName(result.error().kind()));
    }
  }
  if (ended) {
    finished_.push_back({id, std::move(result)});
    // Nobody waits for an entry that was not asked for now: keep only the latest few.
    if (finished_.size() > 64) finished_.erase(finished_.begin());
  }
  changed();
}

// Releases `mu_` while waiting up to `stopWait` for `runEntry` to drop `run` from `running_`. The
// default `stop_token` never stops, so only the timeout cuts the wait short.
bool DownloadQueue::waitStopped(std::uint64_t run) {
  return cv_.wait_for(mu_, std::stop_token(), parts_.stopWait, [&]() REQUIRES(mu_) {
    return std::find(running_.begin(), running_.end(), run) == running_.end();
  });
}

base::Result<void> DownloadQueue::Pause(const std::string& folderName, const std::string& versionName) {
  SaveAfter save(*this);
  base::MutexLock lock(mu_);
  auto it = find(folderName, versionName);
  if (it == entries_.end()) return base::fail(notQueued(folderName, versionName));
  Entry& e = *it;
  // On time, `runEntry` has already made it paused. After a timeout, `pauseAsked` makes it paused
  // when the run ends; either way the call succeeds.
  if (e.item.state == QueueState::kRunning) {
    e.pauseAsked = true;
    e.stop.request_stop();
    const std::uint64_t run = e.run;
    (void)waitStopped(run);
    // Still running after the wait: it becomes paused when it ends.
    return {};
  }
  // A network wait may belong to a `RunNow`, and `endedWaiting` answers it as cancelled. Paused or
  // failed entries are left as they are.
  if (e.item.state == QueueState::kQueued || e.item.state == QueueState::kWaitingForNetwork) {
    e.item.state = QueueState::kPaused;
    endedWaiting(e);
    changed();
  }
  return {};
}

// Resuming keeps the entry's place; `changed()` wakes the scheduler to start it. Queued or running
// entries are left as they are, and the call still succeeds.
base::Result<void> DownloadQueue::Resume(const std::string& folderName, const std::string& versionName) {
  SaveAfter save(*this);
  base::MutexLock lock(mu_);
  auto it = find(folderName, versionName);
  if (it == entries_.end()) return base::fail(notQueued(folderName, versionName));
  if (it->item.state == QueueState::kPaused || it->item.state == QueueState::kFailed ||
      it->item.state == QueueState::kWaitingForNetwork) {
    it->item.state = QueueState::kQueued;
    it->item.error.clear();
    it->item.errorKind.clear();
    changed();
  }
  return {};
}

base::Result<void> DownloadQueue::Remove(const std::string& folderName, const std::string& versionName,
                                         bool discard) {
  DownloadRequest request;
  {
    base::MutexLock lock(mu_);
    auto it = find(folderName, versionName);
    if (it == entries_.end()) return base::fail(notQueued(folderName, versionName));
    if (it->item.state == QueueState::kRunning) {
      it->removeAsked = true;
      it->stop.request_stop();
      const std::uint64_t run = it->run;
      // The wait released `mu_`, so the iterator is looked up again. Clearing `removeAsked` lets
      // the run's eventual end settle normally.
      if (!waitStopped(run)) {
        it = find(folderName, versionName);
        if (it != entries_.end()) it->removeAsked = false;
        return base::failf("the download of {} {} did not stop in time: try again", folderName, versionName);
      }
      it = find(folderName, versionName);
      // Success here means the entry was already gone when its run ended.
      if (it == entries_.end()) return {};
    }
    request = it->item.request;
    endedWaiting(*it);
    entries_.erase(it);
    changed();
  }
  // The removal is on disk before `discard` deletes files, and both happen outside `mu_`.
  save();
  if (discard && parts_.discard) return parts_.discard(request);
  return {};
}

// Example: in [A, B, C, D], moving A from 0 to 2 sets `to` to C, then moves it on to D; A is
// spliced before D, giving [B, C, A, D]. Moving D from 3 to 1 splices it before B, giving [A, D,
// B, C].
base::Result<void> DownloadQueue::Move(const std::string& folderName, const std::string& versionName,
                                       std::int64_t index) {
  SaveAfter save(*this);
  base::MutexLock lock(mu_);
  auto it = find(folderName, versionName);
  if (it == entries_.end()) return base::fail(notQueued(folderName, versionName));
  if (index < 0 || static_cast<std::uint64_t>(index) >= entries_.size()) {
    return base::failf("position {} is outside the queue of {}", index, entries_.size());
  }
  auto to = entries_.begin();
  std::advance(to, index);
  if (to != it) {
    // Before the element now at index when moving up, after it when moving down.
    const auto from = std::distance(entries_.begin(), it);
    if (from < index) ++to;
    entries_.splice(to, entries_, it);
  }
  // `changed()` runs even when the item was already at that position.
  changed();
  return {};
}

void DownloadQueue::Poke() {
  base::MutexLock lock(mu_);
  wake_ = true;
  cv_.notify_all();
}

// Joins ended workers in `ended` after the lock is released. `save`, declared later, runs before
// those joins.
void DownloadQueue::schedule(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::list<Worker> ended;
    bool probe = false;
    SaveAfter save(*this);  // what was started, written before the next wait
    {
      base::MutexLock lock(mu_);
      // Workers whose run has ended have returned or are about to: joined outside the lock.
      for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (std::find(running_.begin(), running_.end(), it->run) == running_.end()) {
          ended.splice(ended.end(), workers_, it);
        }
        it = next;
      }
      // With no `mayStart`, starts are always allowed. `parallel` is clamped, so 5 gives 3 and 0
      // gives 1.
      const bool may = !parts_.mayStart || parts_.mayStart();
      const int parallel = parts_.parallel ? std::clamp(parts_.parallel(), 1, 3) : 1;
      const auto now = std::chrono::steady_clock::now();
      const bool waiting = std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) {
        return e.item.state == QueueState::kWaitingForNetwork;
      });
      // While an entry waits, a false `mayStart` sets the probe to now, so it runs as soon as
      // `mayStart` holds again. Otherwise the first probe comes after the first delay, 2 s by
      // default.
      if (!waiting) {
        nextProbe_.reset();
        probesFailed_ = 0;
      } else if (!may) {
        // Steam's own reconnects decide; once signed in again the content server is asked at once.
        nextProbe_ = now;
        probesFailed_ = 0;
      } else if (!nextProbe_) {
        const auto& delays = parts_.networkRetryDelays;
        nextProbe_ = now + (delays.empty() ? std::chrono::milliseconds(0) : delays.front());
      }
      // Whenever `waiting` holds, `nextProbe_` was set just above.
      probe = waiting && may && *nextProbe_ <= now;
      int running = 0;
      // `RunNow` runs are left out, so they never hold back queued ones.
      for (const Entry& e : entries_) running += e.item.state == QueueState::kRunning && !e.runNow ? 1 : 0;
      bool started = false;
      for (Entry& e : entries_) {
        // What waits for the network first: the others would only lose it too.
        if (!may || waiting || running >= parallel) break;
        if (e.item.state != QueueState::kQueued) continue;
        startRun(e);
        ++running;
        started = true;
      }
      if (started) changed();
      // After a start, the file is written first; the next turn waits.
      if (!probe && !started) {
        auto wait = parts_.poll;
        if (nextProbe_ && may) {
          // Rounds up so the wait does not end before the probe is due: 1.2 ms becomes 2 ms.
          wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*nextProbe_ - now));
        }
        cv_.wait_for(mu_, stop, wait, [&]() REQUIRES(mu_) { return wake_; });
        wake_ = false;
      }
    }
    // Outside the lock, because `reachable` blocks.
    if (probe) probeNetwork(stop);
  }
}

// After a failure the next delay is `delays[min(failures, last)]`: with the defaults, the first
// probe comes 2 s in, then 5, 15, 30, 60 and 60 again.
void DownloadQueue::probeNetwork(std::stop_token stop) {
  // With no `reachable`, the network counts as back.
  const bool back = !parts_.reachable || parts_.reachable(stop);
  SaveAfter save(*this);
  base::MutexLock lock(mu_);
  if (!back) {
    ++probesFailed_;
    const auto& delays = parts_.networkRetryDelays;
    const auto delay = delays.empty() ? parts_.poll : delays[std::min(probesFailed_, delays.size() - 1)];
    nextProbe_ = std::chrono::steady_clock::now() + delay;
    return;
  }
  bool any = false;
  // Every waiting entry is queued again; `changed()` wakes the scheduler to start them.
  for (Entry& e : entries_) {
    if (e.item.state != QueueState::kWaitingForNetwork) continue;
    e.item.state = QueueState::kQueued;
    e.item.error.clear();
    e.item.errorKind.clear();
    any = true;
  }
  nextProbe_.reset();
  probesFailed_ = 0;
  if (any) changed();
}

}  // namespace app
