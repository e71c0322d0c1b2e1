#pragma once

// What a listed build is before it is downloaded: its date (the manifest's creation time), its size
// on disk (the files of its manifests) and the bytes a download would fetch given what is on disk
// now (the game's stored versions and the live install, measured as the download's space check
// measures them). Manifests are fetched when a game's list is opened, on a worker of its own, one
// at a time with a gap between them, and each only once: what was learnt is kept in the data folder
// ("build_headers.json" and the manifests' chunk lists in "build-manifests/"), so it shows offline
// and after a restart without a request. Manifests the session fetches for a download are taken in
// as they come. A build whose request code Steam refuses has no date; nothing else is affected.
//
// Safe for concurrent access without external synchronization: the cache is guarded by mu_; the
// worker runs fetch, live and changed.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "steam/local_sources.h"
#include "steam/session.h"
#include "vapormesh/manifest.h"

namespace app {

inline constexpr std::string_view kBuildHeadersFileName = "build_headers.json";
inline constexpr std::string_view kBuildManifestsFolder = "build-manifests";

// One listed version of a game, as a download of it would be asked for.
struct BuildRequest {
  std::string path;  // its version folder
  std::uint32_t app = 0;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> depots;  // depot, manifest
  std::string branch = "public";
  bool downloaded = false;
};

// What the list shows of a build; each part only when known.
struct BuildFacts {
  std::optional<std::uint64_t> time;     // unix seconds: the newest of its manifests
  std::optional<std::uint64_t> bytes;    // every file of its manifests
  std::optional<std::uint64_t> toFetch;  // as last measured
};

struct VersionHeaderParts {
  // Where the cache lives.
  std::string dataDir;
  // One manifest from Steam (runs on the worker).
  std::function<base::Result<vapormesh::Manifest>(std::uint32_t app, std::uint32_t depot, std::uint64_t manifest,
                                                  const std::string& branch)>
      fetch;
  // The signed-in session's number (0: not signed in, nothing is fetched).
  std::function<std::uint64_t()> session;
  // The live install of an app, a source of chunks (empty root: none).
  std::function<steam::LiveInstall(std::uint32_t app)> live;
  // Runs on the worker when something the list shows has changed.
  std::function<void()> changed;
  // Between two manifest fetches: Steam limits manifest requests to about a hundred in a short time.
  std::chrono::milliseconds gap{500};
  // After Steam said it limits requests: nothing more is asked before this has passed.
  std::chrono::milliseconds limitedWait{std::chrono::seconds(30)};
};

class VersionHeaders {
 public:
  explicit VersionHeaders(VersionHeaderParts parts);
  // Stops the worker; a fetch under way is waited for.
  ~VersionHeaders();
  VersionHeaders(const VersionHeaders&) = delete;
  VersionHeaders& operator=(const VersionHeaders&) = delete;

  // The facts of each build from what is known now (never a request). The manifests each build
  // names are looked up under one lock for the whole list.
  std::vector<BuildFacts> Facts(const std::vector<BuildRequest>& builds) EXCLUDES(mu_);
  // Whether any build's header is known at all (the list asks nothing more when none is).
  bool Known() EXCLUDES(mu_);
  // A game's list was opened: its builds' missing headers are fetched, and what a download of each
  // would fetch measured again when the game's folder changed since it was last measured.
  void Load(std::string gameDir, std::vector<BuildRequest> builds) EXCLUDES(mu_);
  // A manifest the session fetched for any reason (names as served).
  void Seen(std::uint32_t depot, std::uint64_t manifest, const vapormesh::Manifest& m) EXCLUDES(mu_);
  // Blocks until nothing is queued or being worked on (tests).
  void WaitIdle() EXCLUDES(mu_);
  void Stop();

 private:
  struct Header {
    std::uint64_t time = 0;
    std::uint64_t bytes = 0;
  };
  struct Measured {
    std::string signature;  // of the game's folder when measured
    std::uint64_t toFetch = 0;
  };
  struct Job {
    std::string gameDir;
    std::vector<BuildRequest> builds;
  };
  using Key = std::pair<std::uint32_t, std::uint64_t>;

  void loadOnce() REQUIRES(mu_);
  base::Result<void> save() REQUIRES(mu_);
  // Takes a header and keeps the manifest's chunk list; true when it was new.
  bool remember(std::uint32_t depot, std::uint64_t manifest, const vapormesh::Manifest& m) REQUIRES(mu_);
  void run(std::stop_token stop) EXCLUDES(mu_);
  // One game on the worker: true when something the list shows changed.
  bool work(const Job& job, const std::stop_token& stop) EXCLUDES(mu_);
  // What a download of each build not stored would fetch, when its game's folder changed.
  bool measure(const Job& job) EXCLUDES(mu_);

  const VersionHeaderParts parts_;

  base::Mutex mu_;
  base::StopCondVar wake_;
  base::CondVar idle_;
  bool loaded_ GUARDED_BY(mu_) = false;
  std::map<Key, Header> headers_ GUARDED_BY(mu_);
  std::deque<Key> headerOrder_ GUARDED_BY(mu_);  // oldest first: the first to go past the bound
  std::unordered_map<std::string, Measured> measured_ GUARDED_BY(mu_);
  std::deque<std::string> measuredOrder_ GUARDED_BY(mu_);
  // Builds Steam gives no request code for, this process: not asked again.
  std::set<Key> refused_ GUARDED_BY(mu_);
  std::deque<Job> queue_ GUARDED_BY(mu_);
  std::set<std::string> queued_ GUARDED_BY(mu_);  // game folders in queue_
  bool busy_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point nextFetch_ GUARDED_BY(mu_){};
  std::jthread worker_;  // last: started once the rest is there
};

}  // namespace app
