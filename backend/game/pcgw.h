#pragma once

// The save-path resolver: which folders hold a Steam game's saves on this machine, from the public
// save-path manifest (Ludusavi format). The manifest is decoded once per process on a loader thread
// of the resolver's own; until then every game has no paths.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "game/embedded_manifest.h"
#include "game/path_text.h"
#include "game/pcgw_manifest.h"
#include "utils/http.h"

namespace game {

inline constexpr std::string_view kManifestCacheName = "manifest.yaml";
inline constexpr std::string_view kCacheReadWarning =
    "Warning: Failed to read PCGW cache, falling back to embedded manifest";
inline constexpr std::string_view kCacheDecodeWarning =
    "Warning: Failed to decode PCGW cache, falling back to embedded manifest";

struct PCGWSettings {
  std::string manifestUrl =
      "https://raw.githubusercontent.com/mtkennerly/ludusavi-manifest/master/data/manifest.yaml";
  // The whole download; after it the request counts as failed.
  std::chrono::milliseconds requestTimeout{std::chrono::minutes(2)};
  // Neither a download nor a cache file larger than this is taken (the manifest is about 17 MB).
  std::uint64_t maxManifestBytes = std::uint64_t{64} << 20;
  // A cache older than this is refreshed; one exactly this old is not.
  std::chrono::seconds refreshAge{7 * 24 * 3600};
  // Connection set-up, stall limit, trusted CAs, proxy.
  utils::HttpSettings http;
  // The data folder; empty means utils::GetDataDir() at load time.
  std::string dataDir;
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // What stands in when the cache cannot be used.
  std::string_view builtInManifest = embeddedManifest();
};

// The value of each placeholder for one user in one path style. `folder` marks the values that are
// folders (every one but the user name); a placeholder without a value (`hasValue` false) makes
// every template that holds it resolve to nothing in that table.
struct Placeholder {
  std::string_view name;
  std::string value;
  bool folder = true;
  bool hasValue = true;
};

struct PlaceholderTable {
  PathStyle style = kNativePathStyle;
  std::vector<Placeholder> entries;
};

// The Windows table over a home folder ("" when unknown) and Steam's folder.
PlaceholderTable windowsPlaceholders(std::string_view home, std::string_view steam);
// The host table on Linux: Posix joins, the XDG folders from their variables when absolute. Only
// "<home>", "<xdgData>", "<xdgConfig>", "<steam>" and "<osUserName>" have values; the Windows and
// macOS folders have none here (a Windows game's live inside its compatibility prefix).
PlaceholderTable posixPlaceholders(std::string_view home, std::string_view steam,
                                   std::string_view xdgDataHome, std::string_view xdgConfigHome);
// The Windows folders inside a compatibility prefix ("<...>/pfx"): "<home>" is
// "drive_c/users/steamuser", the user name "steamuser"; the XDG and macOS folders have no value.
PlaceholderTable prefixPlaceholders(std::string_view prefix, std::string_view steam);
// The table of the native style for the user running the process.
PlaceholderTable currentPlaceholders(std::string_view steam);
// The user's home folder, or "" when it cannot be determined.
std::string userHomeDir();

// A path template of the manifest as a local folder (see GetSavePaths for how it is used).
std::string resolvePath(std::string_view pathTemplate, const PlaceholderTable& table);

// The save and config folders of the first entry (in name order) whose Steam id is appId.
std::vector<std::string> resolveSavePaths(const ManifestMap& manifest, std::string_view appId,
                                          const PlaceholderTable& table);
// The same on Linux, where a template may resolve on the host and inside the game's prefix. The OS
// set of a template is the "os" of its conditions (none: any OS). The host form is used when the set
// is empty or holds linux; the prefix form, when there is a prefix, when the set is empty or holds
// windows. Templates in byte order, the host form before the prefix form, repeats dropped.
std::vector<std::string> resolveSavePaths(const ManifestMap& manifest, std::string_view appId,
                                          const PlaceholderTable& host, const PlaceholderTable* prefix);

// Whether a cache last written at mtime (none: missing) is due for a refresh at now.
bool refreshDue(std::optional<std::chrono::system_clock::time_point> mtime,
                std::chrono::system_clock::time_point now, std::chrono::seconds maxAge);

class PCGWResolver {
 public:
  // Starts loading the manifest at once, on a thread of the resolver's own.
  explicit PCGWResolver(std::string steamPath, PCGWSettings settings = {});
  // Stops a load still running and waits for it.
  ~PCGWResolver();
  PCGWResolver(const PCGWResolver&) = delete;
  PCGWResolver& operator=(const PCGWResolver&) = delete;

  // Steam's install folder, the value of "<steam>".
  const std::string SteamPath;

  // The game's save folders, in a stable order; empty while loading and for unknown games. On
  // Linux, those of a Windows game lie inside its compatibility prefix when that exists.
  std::vector<std::string> GetSavePaths(std::string_view appId) const;
  std::string resolvePath(std::string_view pathTemplate) const;
  // The host's table.
  PlaceholderTable placeholders() const;
  // The tables GetSavePaths resolves an app's templates with: the host's, then (Linux) that of the
  // app's compatibility prefix when it exists.
  std::vector<PlaceholderTable> placeholderTables(std::string_view appId) const;
  // The app's compatibility prefix ("" on Windows or when there is none).
  std::string compatPrefix(std::string_view appId) const;

  // Whether the load has ended (with or without a manifest), waiting up to limit for it.
  bool WaitUntilLoaded(std::chrono::milliseconds limit) const;
  // Whether a manifest has been decoded.
  bool HasManifest() const;

 private:
  void loadManifest(std::stop_token stop);
  std::shared_ptr<const ManifestMap> load(const std::stop_token& stop);

  const PCGWSettings settings_;

  mutable base::SharedMutex mu;
  std::shared_ptr<const ManifestMap> manifest GUARDED_BY(mu);  // set at most once, never changed after

  mutable base::Mutex doneMu_;
  mutable base::CondVar doneCv_;
  bool done_ GUARDED_BY(doneMu_) = false;

  std::jthread loader_;  // last: joined before the members it uses go
};

std::shared_ptr<PCGWResolver> NewPCGWResolver(std::string steamPath, PCGWSettings settings = {});

}  // namespace game
