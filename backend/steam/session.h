#pragma once

// The application's one Steam identity: the library client and its connection, the Web API sign-in,
// the saved login, and the depot downloads that run over the signed-in connection. Everything it
// has to tell the page goes out as named events through the sink the window hands it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "steam/credentials.h"
#include "steam/download_space.h"
#include "steam/kept_manifests.h"
#include "steam/local_sources.h"
#include "steam/webapi_auth.h"
#include "vapormesh/cdn.h"
#include "vapormesh/client.h"
#include "vapormesh/default_handlers.h"
#include "base/mutex.h"
#include "base/result.h"
#include "vapormesh/web.h"

namespace steam {

// The page's side of the events: the window's bridge implements it. Called from any task, one call
// per event; the data is a JSON value (a text for the sign-in events, an object for progress).
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void EmitEvent(const std::string& name, const nlohmann::json& data) = 0;
};

struct SessionSettings {
  // Connection manager (WebSocket URL, extra CA, handshake, job and log-off limits).
  vapormesh::ClientSettings client;
  vapormesh::WebSettings web;
  WebAPIAuthSettings webApi;
  // Its dataDir is the data folder: "credentials.bin" and "debug.log" live there.
  CredentialSettings credentials;
  vapormesh::ContentSettings content;
  // Polling a pending authentication session for tokens.
  int pollTries = 30;
  std::chrono::milliseconds pollInterval = std::chrono::seconds(2);
  // A login with a refresh token whose connection failed or ended tries again after these waits
  // (the last one repeated) until it signs in, or a sign-in, a cancel or Disconnect ends it.
  std::vector<std::chrono::milliseconds> reconnectDelays = {std::chrono::seconds(5), std::chrono::seconds(15),
                                                            std::chrono::seconds(60)};
  // Files of at least this size keep their written chunks when a download is cut part-way, and
  // record them (syncing the file first) every partialRecordEvery bytes.
  std::uint64_t resumableFrom = std::uint64_t{32} << 20;
  std::uint64_t partialRecordEvery = std::uint64_t{32} << 20;
  // A file download's n-th failed try waits n times this before the next.
  std::chrono::milliseconds retryDelay = std::chrono::milliseconds(500);
  // Steam limiting requests (429): the first wait, doubled each time up to rateLimitWaitMax; such
  // waits do not use up a file's tries.
  std::chrono::milliseconds rateLimitWait = std::chrono::seconds(5);
  std::chrono::milliseconds rateLimitWaitMax = std::chrono::seconds(60);
  int rateLimitWaits = 8;
  // Wall clock of the log's time stamps, the progress throttle and the download speed.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // Makes the bytes of a batch of downloaded files durable before they take their names (the
  // targets); 0 or an errno value. Unset: one syncfs of the destination's file system (folderFd).
  std::function<int(int folderFd, const std::vector<std::filesystem::path>& targets)> syncBatch;
  // The free space of a version folder's file system (unset: statvfs), and what a download must
  // leave free there.
  FreeSpaceFn freeSpace;
  std::uint64_t spaceMargin = std::uint64_t{256} << 20;
};

// What a caller of DownloadDepots may follow besides the page's events.
struct DownloadWatch {
  // A stop request ends the download as CancelDownload does.
  std::stop_token stop;
  // Once the manifests are in, before anything is written.
  std::function<void(const DownloadSize&)> sized;
  // With each progress event: bytes done of all.
  std::function<void(std::uint64_t done, std::uint64_t total)> progressed;
};

// What a download answers when Steam gives no request code for a manifest (kind unavailable).
inline constexpr char kBuildUnavailable[] =
    "Steam no longer serves this build (deleted by the publisher, or not on this account's license)";
// What a cancelled download answers.
inline constexpr char kDownloadCancelled[] = "download cancelled";
// Written beside a stored version whose files a play session changed.
inline constexpr char kNeedsRepairName[] = ".needs_repair";
// Written by the application once a download is complete.
inline constexpr char kDownloadMarkerName[] = ".download_complete";

// The branch a download's manifest request codes are asked for.
struct DownloadBranch {
  std::string name = "public";
  std::optional<std::string> passwordHash;
};

// Told of every manifest the session fetches (downloads, the live install's, FetchManifest), from
// the fetching thread; the names are as the content server gave them.
using ManifestSeen = std::function<void(std::uint32_t depot, std::uint64_t manifest, const vapormesh::Manifest&)>;

// Not to be confused with vapormesh::Client, which it owns.
class Client {
 public:
  explicit Client(SessionSettings settings);
  // Ends the sign-in worker and the event pump, then the library client.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Events emitted before this are dropped.
  void SetContext(std::shared_ptr<EventSink> ctx);

  // Supersedes a running sign-in, starts a new one with these texts and returns at once (never an
  // error). Empty name and password sign in with the saved token.
  base::Result<void> ConnectAndLogin(const std::string& username, const std::string& password,
                                          const std::string& guardCode, const std::string& deviceCode);

  // Supersedes a running sign-in and begins one that the Steam app approves by scanning a QR
  // code: "steam-qr" brings the code, again whenever Steam renews it. Returns at once.
  base::Result<void> BeginQRLogin();

  // Ends a sign-in that waits for the Web API (mobile approval, a code, a QR scan) at once,
  // silently, and forgets its pending session; a sign-in past that point goes on. Not from
  // within EmitEvent (like ConnectAndLogin).
  void CancelLogin();

  // Closes the connection and ends the retries of a saved login; the event loop reports the end
  // as a connection error. May be called from within EmitEvent.
  void Disconnect();

  // Puts every file of the given depots (depot i with manifest i) below destination. Blocks.
  // Progress goes out as "download-progress" events: {"filename", "progress", "bytesDone",
  // "bytesTotal", "bytesReused", "bytesPerSecond"}, the last one of a successful call named
  // "Done!"; bytesReused counts the done bytes taken from the game's other stored versions and the
  // live install (linked whole files and chunks copied), the speed only fetched ones. The live
  // install's manifests of the call's depots are fetched once and kept in the data folder; its
  // files are read, never linked. branch: the one whose request codes the manifests need (a
  // manifest only a beta has is refused for "public"), with its password's hash for a password
  // branch. A download whose bytes do not fit the free space (less
  // spaceMargin) is refused (kind no_space) before its first chunk. Each call throttles its own
  // events, so several at once each report on time.
  base::Result<void> DownloadDepots(std::uint32_t app, const std::vector<std::uint32_t>& depots,
                                         const std::vector<std::uint64_t>& manifests,
                                         const std::filesystem::path& destination, const LiveInstall& live = {},
                                         const DownloadWatch& watch = {}, const DownloadBranch& branch = {});

  // One manifest (request code for the branch, then the content server), as a download fetches it.
  base::Result<vapormesh::Manifest> FetchManifest(std::uint32_t app, std::uint32_t depot, std::uint64_t manifest,
                                                  const DownloadBranch& branch = {});
  // Replaces the observer of fetched manifests (none: unset). Not from within one of its calls.
  void SetManifestSeen(ManifestSeen seen);

  // Caps every download of this session together, in bytes per second (0: no cap); running ones
  // follow within a second. From any thread.
  void SetDownloadRateLimit(double bytesPerSecond) { content_.SetRateLimit(bytesPerSecond); }
  double DownloadRateLimit() const { return content_.RateLimit(); }
  // Whether the content server answers (any status); the transport's error when it does not.
  base::Result<void> ReachContentServer(std::stop_token stop = {}) const { return content_.Probe(std::move(stop)); }
  // Chunk bytes received over the network by this session so far.
  std::uint64_t DownloadBytesReceived() const { return content_.ChunkBytesReceived(); }

  // Stops the download running into destination (the same folder, however spelled): it answers
  // kDownloadCancelled soon after. Files that took their names stay, so the next call resumes.
  // An error when no download runs into that folder.
  base::Result<void> CancelDownload(const std::filesystem::path& destination);

  // Reads every file of the version in versionDir against the manifests it keeps (sizes, then
  // chunk SHA-1s); progress goes out as "verify-progress" events {"filename", "progress",
  // "bytesDone", "bytesTotal"}, the last one named "Done!", and then one "verify-done" event with the
  // version's keys and "bytesTotal" (the page waits for that). An error for a version that keeps none.
  base::Result<VerifyReport> VerifyVersion(const std::filesystem::path& versionDir);

  // Fetches again only the chunks of the version's damaged files that fail their SHA-1 (the
  // intact ones are copied from the file itself) and clears ".needs_repair". Ends with "verify-done"
  // as a check does.
  // marking: called with the damaged files once the check has found them and before anything is
  // fetched, so that a repair cut off (a kill) leaves the version marked.
  base::Result<void> RepairVersion(
      std::uint32_t app, const std::filesystem::path& versionDir,
      const std::function<base::Result<void>(const std::vector<std::string>& damaged)>& marking = {});

  std::string Username() const;
  // How many logons have succeeded in this process: a new value is a new signed-in session.
  std::uint64_t Logons() const { return logons_.load(); }
  vapormesh::Client& steamClient() { return *steamClient_; }
  const SessionSettings& settings() const { return settings_; }

  // One line in "debug.log": time, a blank, the message. Never pass it a secret.
  void debugLog(std::string_view message) const;

 private:
  struct SignIn;

  // The context as it is now; null while unset.
  std::shared_ptr<EventSink> context() const;
  // Supersedes the running sign-in and runs work(stop, generation) on a new worker.
  void startSignIn(const std::string& username, std::function<void(std::stop_token, std::uint64_t)> work);
  void emit(const std::string& name, const nlohmann::json& data) const;
  struct DepotJob;
  // One "verify-progress" event of versionDir (a failure to build it goes to debug.log).
  void sendVerifyProgress(const std::filesystem::path& versionDir, const std::string& name, std::uint64_t done,
                          std::uint64_t total) const;
  // The "verify-done" event of versionDir after its last "verify-progress".
  void sendVerifyDone(const std::filesystem::path& versionDir, std::uint64_t total) const;
  // versionDir checked against its kept manifests, its events throttled as a download's.
  base::Result<VerifyReport> checkVersion(const std::filesystem::path& versionDir,
                                          const std::vector<KeptManifest>& kept, const std::stop_token& stop);
  // vapormesh::GetManifest, then the observer.
  base::Result<vapormesh::Manifest> getManifest(std::uint32_t app, std::uint32_t depot, std::uint64_t manifest,
                                                const std::string& branch, const std::optional<std::string>& passwordHash);
  void addLiveInstall(LocalSources& local, std::uint32_t app, const std::vector<DepotJob>& jobs,
                      const LiveInstall& live, const std::stop_token& stop);

  const SessionSettings settings_;
  std::unique_ptr<vapormesh::Client> steamClient_;
  vapormesh::DefaultHandlers handlers_;
  WebAPIAuth webApi_;
  vapormesh::ContentClient content_;
  // Which app a depot was last asked for under: a CDN auth token is asked for with it.
  void noteDepotApp(std::uint32_t depot, std::uint32_t app);
  mutable base::Mutex depotAppsMutex_;
  std::map<std::uint32_t, std::uint32_t> depotApps_ GUARDED_BY(depotAppsMutex_);

  mutable base::Mutex seenMutex_;
  ManifestSeen seen_ GUARDED_BY(seenMutex_);

  std::atomic<std::uint64_t> logons_{0};
  mutable base::Mutex ctxMutex_;
  std::shared_ptr<EventSink> ctx_ GUARDED_BY(ctxMutex_);

  // Unix milliseconds of the last "verify-progress" event; compare-and-swap only.
  std::atomic<std::int64_t> lastVerifyEmit_{0};

  // Sign-in state, its worker and the event pump.
  std::unique_ptr<SignIn> signIn_;
};

std::unique_ptr<Client> NewClient(SessionSettings settings = {});

}  // namespace steam
