// The download queue's operations for the page: their arguments and JSON shapes.

#include <cstdint>
#include <string>
#include <vector>

#include "app/download_queue.h"
#include "app/downloads.h"
#include "game/manager.h"

namespace app {

namespace {

// The folder is checked first, so its error wins when both names are bad.
base::Result<void> checkVersion(const std::string& folderName, const std::string& versionName) {
  if (auto ok = game::checkName(folderName); !ok) return ok;
  return game::checkName(versionName);
}

}  // namespace

// Each lambda keeps a raw pointer to `downloads`, so `downloads` must outlive every call through
// the table. Every operation after the first checks the names before the queue sees them.
void registerQueueOperations(Downloads& downloads, OperationTable& t) {
  using S = std::string;
  using L = std::vector<std::string>;
  Downloads* a = &downloads;
  // Goes through `Downloads` rather than straight to the queue, and its arguments are not checked
  // here.
  t.Add<S, L, L, S>("QueueDownload", [a](S appId, L depots, L manifests, S target) {
    return a->QueueDownload(appId, depots, manifests, target);
  });
  t.Add<S, S>("PauseDownload", [a](S folder, S version) -> base::Result<void> {
    if (auto ok = checkVersion(folder, version); !ok) return ok;
    return a->queue().Pause(folder, version);
  });
  t.Add<S, S>("ResumeDownload", [a](S folder, S version) -> base::Result<void> {
    if (auto ok = checkVersion(folder, version); !ok) return ok;
    return a->queue().Resume(folder, version);
  });
  t.Add<S, S, bool>("RemoveFromQueue", [a](S folder, S version, bool discard) -> base::Result<void> {
    if (auto ok = checkVersion(folder, version); !ok) return ok;
    return a->queue().Remove(folder, version, discard);
  });
  t.Add<S, S, std::int64_t>("MoveInQueue", [a](S folder, S version, std::int64_t index) -> base::Result<void> {
    if (auto ok = checkVersion(folder, version); !ok) return ok;
    return a->queue().Move(folder, version, index);
  });
  // Returns the same JSON that `changed()` passes to the page with each change.
  t.Add<>("GetQueue", [a] { return a->queue().ToJson(); });
}

}  // namespace app
