/*
 * Works out the folders that hold a Steam game's saves, using a save-path manifest that the
 * resolver loads once on its own thread. The loader downloads a fresh copy when the trusted cache
 * is missing or too old, and commits it as the cache only if it decodes. Otherwise, or when that
 * fails, it decodes the cache if the cache is trusted, and last of all the built-in manifest. The
 * decoded map is published once under mu and never changed after that. GetSavePaths takes a
 * snapshot of the map, finds the app's entry, and expands each save or config template through
 * placeholder tables: the host's and, on Linux, one for the game's compatibility prefix. done_ and
 * its condition variable let callers wait for the load to end, whether or not it succeeded.
 */
#include "game/pcgw.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/fd.h"
#include "base/log.h"
#include "base/syserror.h"
#include "game/manager.h"
#include "utils/paths.h"

namespace game {
namespace {

using base::fail;
using base::failf;
using base::Result;

// An unset variable and an empty one both give "".
std::string envValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Gives the file's last change time to the nanosecond. Any stat failure gives nullopt, which
// refreshDue treats like a missing cache.
std::optional<std::chrono::system_clock::time_point> modificationTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Ok means out holds the map. Unreadable means the file could not be opened or read, was not a
// regular file, or went over the size cap. Undecodable means the bytes were read but are no
// manifest.
enum class FileDecode { Ok, Unreadable, Undecodable };

// Streams a manifest file through the decoder, so the file's bytes are never all in memory at once.
// Reading problems (missing, not a file, an I/O error, larger than the cap) are told apart from a
// document that does not decode.
FileDecode decodeFile(const std::string& path, std::uint64_t maxBytes, const std::stop_token& stop,
                      ManifestMap& out) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return FileDecode::Unreadable;
  struct stat st {};
  // A directory or device at the path counts as unreadable, not as a broken document.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FileDecode::Unreadable;
  bool readFailed = false;
  std::uint64_t total = 0;
  // Feeds the decoder one chunk at a time and retries interrupted reads. The running total is
  // checked after each chunk, so a file of exactly maxBytes passes and one byte more fails.
  // readFailed is set on each failure, because decodeManifest reports read and parse errors alike
  // as an error result.
  ManifestReader reader = [&](char* buf, std::size_t size) -> Result<std::size_t> {
    for (;;) {
      const ssize_t got = ::read(fd.get(), buf, size);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        readFailed = true;
        return failf("read {}: {}", path, base::sysError(errno));
      }
      total += static_cast<std::uint64_t>(got);
      if (total > maxBytes) {
        readFailed = true;
        return failf("{} is larger than {} bytes", path, maxBytes);
      }
      return static_cast<std::size_t>(got);
    }
  };
  auto decoded = decodeManifest(reader, stop);
  if (!decoded) return readFailed ? FileDecode::Unreadable : FileDecode::Undecodable;
  // out is written only on success, so a failed decode leaves the caller's map as it was.
  out = std::move(decoded).value();
  return FileDecode::Ok;
}

// Ours alone: a regular file of this user that neither the group nor others may write.
bool cacheTrusted(const std::string& path) {
  // Uses lstat rather than stat, so a symbolic link at the cache path is not followed and counts
  // as untrusted, even when it points to a file of ours.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void printLine(std::string_view line) {
  base::logLine(line);
}

}  // namespace

// Example: home "C:\Users\U" gives "<winAppData>" = "C:\Users\U\AppData\Roaming" and
// "<osUserName>" = "U", the one entry marked as no folder. The XDG and macOS entries are also
// built under home, so templates for those systems still resolve here.
PlaceholderTable windowsPlaceholders(std::string_view home, std::string_view steam) {
  constexpr PathStyle w = PathStyle::Windows;
  PlaceholderTable table{w, {}};
  table.entries = {
      {"<winPublic>", "C:\\Users\\Public"},
      {"<winProgramData>", "C:\\ProgramData"},
      {"<winDir>", "C:\\Windows"},
      {"<home>", std::string(home)},
      {"<winAppData>", joinPath(w, {home, "AppData", "Roaming"})},
      {"<winLocalAppData>", joinPath(w, {home, "AppData", "Local"})},
      {"<winDocuments>", joinPath(w, {home, "Documents"})},
      {"<osUserName>", baseName(w, home), false},
      {"<steam>", std::string(steam)},
      {"<xdgData>", joinPath(w, {home, ".local", "share"})},
      {"<xdgConfig>", joinPath(w, {home, ".config"})},
      {"<macOsBase>", joinPath(w, {home, "Library", "Application Support"})},
  };
  return table;
}

PlaceholderTable posixPlaceholders(std::string_view home, std::string_view steam,
                                   std::string_view xdgDataHome, std::string_view xdgConfigHome) {
  constexpr PathStyle p = PathStyle::Posix;
  // Relative XDG values are invalid by the XDG rules and are ignored.
  const std::string xdgData =
      isAbsolutePath(p, xdgDataHome) ? cleanPath(p, xdgDataHome) : joinPath(p, {home, ".local", "share"});
  const std::string xdgConfig =
      isAbsolutePath(p, xdgConfigHome) ? cleanPath(p, xdgConfigHome) : joinPath(p, {home, ".config"});
  PlaceholderTable table{p, {}};
  table.entries = {
      {"<home>", std::string(home)},
      {"<osUserName>", baseName(p, home), false},
      {"<steam>", std::string(steam)},
      {"<xdgData>", xdgData},
      {"<xdgConfig>", xdgConfig},
  };
  // These entries have hasValue false. A template that names any of them resolves to "" on a Linux
  // host, and collectSavePaths drops empty results.
  for (std::string_view none : {"<winPublic>", "<winProgramData>", "<winDir>", "<winAppData>", "<winLocalAppData>",
                                "<winDocuments>", "<macOsBase>"}) {
    table.entries.push_back({none, {}, true, false});
  }
  return table;
}

// Builds Posix paths into the prefix's drive_c tree. Example: prefix "/p/pfx" gives "<winAppData>"
// = "/p/pfx/drive_c/users/steamuser/AppData/Roaming". "<steam>" stays the host's Steam folder.
PlaceholderTable prefixPlaceholders(std::string_view prefix, std::string_view steam) {
  constexpr PathStyle p = PathStyle::Posix;
  const std::string user = joinPath(p, {prefix, "drive_c", "users", "steamuser"});
  PlaceholderTable table{p, {}};
  table.entries = {
      {"<winPublic>", joinPath(p, {prefix, "drive_c", "users", "Public"})},
      {"<winProgramData>", joinPath(p, {prefix, "drive_c", "ProgramData"})},
      {"<winDir>", joinPath(p, {prefix, "drive_c", "windows"})},
      {"<home>", user},
      {"<winAppData>", joinPath(p, {user, "AppData", "Roaming"})},
      {"<winLocalAppData>", joinPath(p, {user, "AppData", "Local"})},
      {"<winDocuments>", joinPath(p, {user, "Documents"})},
      {"<osUserName>", "steamuser", false},
      {"<steam>", std::string(steam)},
  };
  for (std::string_view none : {"<xdgData>", "<xdgConfig>", "<macOsBase>"}) {
    table.entries.push_back({none, {}, true, false});
  }
  return table;
}

std::string userHomeDir() {
#ifdef _WIN32
  return envValue("USERPROFILE");
#else
  std::string home = envValue("HOME");
  // HOME counts only when it is absolute. An unset, empty or relative value falls back to the
  // password database entry for the real user id.
  if (isAbsolutePath(PathStyle::Posix, home)) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The buffer holds the entry's strings; if the entry does not fit, getpwuid_r fails and the
  // result is "".
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && isAbsolutePath(PathStyle::Posix, found->pw_dir)) {
    return found->pw_dir;
  }
  return {};
#endif
}

// The table is rebuilt from the environment on each call, so a changed HOME or XDG variable shows
// up in the next lookup.
PlaceholderTable currentPlaceholders(std::string_view steam) {
#ifdef _WIN32
  return windowsPlaceholders(userHomeDir(), steam);
#else
  return posixPlaceholders(userHomeDir(), steam, envValue("XDG_DATA_HOME"), envValue("XDG_CONFIG_HOME"));
#endif
}

// Scans the template once. At each "<", the first table entry whose name starts the remaining text
// is substituted; a "<" that starts no known name is copied as plain text.
std::string resolvePath(std::string_view pathTemplate, const PlaceholderTable& table) {
  std::string text;
  text.reserve(pathTemplate.size() + 64);
  for (size_t i = 0; i < pathTemplate.size();) {
    if (pathTemplate[i] == '<') {
      const std::string_view rest = pathTemplate.substr(i);
      const auto hit = std::find_if(table.entries.begin(), table.entries.end(),
                                    [&](const Placeholder& p) { return rest.starts_with(p.name); });
      if (hit != table.entries.end()) {
        // One placeholder without a value voids the whole template, so the caller gets "" and
        // drops it.
        if (!hit->hasValue) return {};
        text += hit->value;
        i += hit->name.size();
        continue;
      }
    }
    text.push_back(pathTemplate[i]);
    ++i;
  }
  // Every "/" becomes "\" in a Windows table, including those that come from substituted values.
  if (table.style == PathStyle::Windows) std::replace(text.begin(), text.end(), '/', '\\');
  const size_t star = text.find('*');
  if (star == std::string::npos) return text;
  return parentPath(table.style, std::string_view(text).substr(0, star));
}

namespace {

// Walks the save and config templates of the app's entry; `forms` appends the paths of one.
template <class Forms>
std::vector<std::string> collectSavePaths(const ManifestMap& manifest, std::string_view appId, Forms&& forms) {
  std::vector<std::string> paths;
  // Keeps the order in which paths are first seen, and drops empty results and repeats.
  auto add = [&](std::string path) {
    if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end()) {
      paths.push_back(std::move(path));
    }
  };
  // Only the first matching entry in the map's order is used, even if later entries share the id.
  const auto entry = std::find_if(manifest.begin(), manifest.end(),
                                  [&](const auto& e) { return matchAppID(e.second.Steam.ID, appId); });
  if (entry == manifest.end()) return paths;
  for (const auto& [pathTemplate, file] : entry->second.Files) {
    // A template is skipped when any of its conditions names a store other than steam; conditions
    // without a store do not exclude it.
    const bool otherStore = std::any_of(file.When.begin(), file.When.end(), [](const WhenCondition& c) {
      return !c.Store.empty() && c.Store != "steam";
    });
    if (otherStore) continue;
    // Only templates tagged save or config are kept; a template with no tags is skipped.
    const bool wanted = std::any_of(file.Tags.begin(), file.Tags.end(),
                                    [](const std::string& t) { return t == "save" || t == "config"; });
    if (!wanted) continue;
    forms(pathTemplate, file, add);
  }
  return paths;
}

}  // namespace

std::vector<std::string> resolveSavePaths(const ManifestMap& manifest, std::string_view appId,
                                          const PlaceholderTable& table) {
  return collectSavePaths(manifest, appId, [&](const std::string& pathTemplate, const FileManifest&, auto& add) {
    add(resolvePath(pathTemplate, table));
  });
}

std::vector<std::string> resolveSavePaths(const ManifestMap& manifest, std::string_view appId,
                                          const PlaceholderTable& host, const PlaceholderTable* prefix) {
  return collectSavePaths(manifest, appId, [&](const std::string& pathTemplate, const FileManifest& file, auto& add) {
    // A condition without an os leaves anyOs set. Example: conditions [{os: windows}, {store:
    // steam}] set windows only, so just the prefix form is added; with no os in any condition,
    // both forms are added.
    bool anyOs = true, windows = false, linux = false;
    for (const auto& c : file.When) {
      if (c.Os.empty()) continue;
      anyOs = false;
      if (c.Os == "windows") windows = true;
      if (c.Os == "linux") linux = true;
    }
    // A template for macOS alone (or any other system) names no folder of this host.
    if (anyOs || linux) add(resolvePath(pathTemplate, host));
    if (prefix != nullptr && (anyOs || windows)) add(resolvePath(pathTemplate, *prefix));
  });
}

// The comparison is strictly greater. With maxAge of 7 days, a cache exactly 7 days old is kept
// and one a second older is refreshed; no mtime always means a refresh is due.
bool refreshDue(std::optional<std::chrono::system_clock::time_point> mtime,
                std::chrono::system_clock::time_point now, std::chrono::seconds maxAge) {
  return !mtime || now - *mtime > maxAge;
}

PCGWResolver::PCGWResolver(std::string steamPath, PCGWSettings settings)
    : SteamPath(std::move(steamPath)), settings_(std::move(settings)) {
  // The thread starts in the body, after every member it uses has been initialised.
  loader_ = std::jthread([this](std::stop_token stop) { loadManifest(std::move(stop)); });
}

PCGWResolver::~PCGWResolver() {
  // The stop token is handed to the download and polled by the decoder, so a slow load can end
  // early here.
  loader_.request_stop();
  if (loader_.joinable()) loader_.join();
}

void PCGWResolver::loadManifest(std::stop_token stop) {
  std::shared_ptr<const ManifestMap> decoded = load(stop);
  // A failed load leaves manifest null, so GetSavePaths keeps returning nothing.
  if (decoded) {
    base::WriterLock lock(mu);
    manifest = std::move(decoded);
  }
  {
    // done_ is set whether or not a manifest came out, so WaitUntilLoaded returns true after any
    // load. The notify comes after the lock is released.
    base::MutexLock lock(doneMu_);
    done_ = true;
  }
  doneCv_.notify_all();
}

std::shared_ptr<const ManifestMap> PCGWResolver::load(const std::stop_token& stop) {
  // An empty dataDir setting means the default data folder.
  const std::string dataDir = settings_.dataDir.empty() ? utils::GetDataDir() : settings_.dataDir;
  (void)utils::MakeFolders(dataDir);  // failures show later, when the folder is used
  const std::string cache = dataDir + "/" + std::string(kManifestCacheName);

  // A cache that another user could have rewritten says nothing about where saves are: it counts
  // as missing, so it is fetched again (and replaced by one only we can write) or not used at all.
  const bool trusted = cacheTrusted(cache);
  // An untrusted cache is treated as having no mtime, which always makes a refresh due.
  if (refreshDue(trusted ? modificationTime(cache) : std::nullopt, settings_.now(), settings_.refreshAge)) {
    utils::HttpClient client(settings_.http);
    utils::HttpRequest request;
    request.url = settings_.manifestUrl;
    request.overallTimeout = settings_.requestTimeout;
    request.stop = stop;
    auto download = client.DownloadToFile(request, dataDir, settings_.maxManifestBytes);
    // A status other than 200 or an empty body counts as a failed download.
    if (download && download->response.status == 200 && !download->file.empty()) {
      // A body that does not decode never replaces a cache that does.
      auto fresh = std::make_shared<ManifestMap>();
      // The downloaded file is decoded under the same size cap and stop token before it may
      // replace the cache.
      if (decodeFile(download->file.path().string(), settings_.maxManifestBytes, stop, *fresh) ==
          FileDecode::Ok) {
        (void)download->file.Commit(cache, 0644);
        return fresh;
      }
    }
    // Any other outcome leaves the cache as it was; the temporary file goes with `download`.
  }
  // A stop during the download skips both fallbacks and leaves no manifest.
  if (stop.stop_requested()) return nullptr;

  auto fromCache = std::make_shared<ManifestMap>();
  // An untrusted cache is never opened; it takes the Unreadable path and that path's warning.
  const FileDecode cached =
      trusted ? decodeFile(cache, settings_.maxManifestBytes, stop, *fromCache) : FileDecode::Unreadable;
  // Example: a cache that is missing, not ours, or over the cap prints the read warning, and one
  // that reads but does not decode prints the decode warning; either way the built-in manifest
  // follows. A stop at this point returns without a warning.
  switch (cached) {
    case FileDecode::Ok:
      return fromCache;
    case FileDecode::Unreadable:
      if (stop.stop_requested()) return nullptr;
      printLine(kCacheReadWarning);
      break;
    case FileDecode::Undecodable:
      if (stop.stop_requested()) return nullptr;
      printLine(kCacheDecodeWarning);
      break;
  }
  auto builtIn = decodeManifest(settings_.builtInManifest, stop);
  // If even the built-in manifest fails to decode, the resolver stays without a manifest.
  if (!builtIn) return nullptr;
  return std::make_shared<const ManifestMap>(std::move(builtIn).value());
}

std::vector<std::string> PCGWResolver::GetSavePaths(std::string_view appId) const {
  // Copies the shared pointer under the reader lock, then resolves without holding it; the map is
  // never changed once published.
  std::shared_ptr<const ManifestMap> current;
  {
    base::ReaderLock lock(mu);
    current = manifest;
  }
  if (!current) return {};
#ifdef _WIN32
  return resolveSavePaths(*current, appId, placeholders());
#else
  // The prefix and both tables are rebuilt on each call; an empty prefix passes no prefix table.
  const std::string prefix = compatPrefix(appId);
  const PlaceholderTable inPrefix = prefixPlaceholders(prefix, SteamPath);
  return resolveSavePaths(*current, appId, placeholders(), prefix.empty() ? nullptr : &inPrefix);
#endif
}

std::string PCGWResolver::compatPrefix(std::string_view appId) const {
#ifdef _WIN32
  (void)appId;
  return {};
#else
  return findCompatPrefix(SteamPath, appId);
#endif
}

std::vector<PlaceholderTable> PCGWResolver::placeholderTables(std::string_view appId) const {
  // Same order as GetSavePaths: the host table first, then the prefix table when compatPrefix
  // finds one.
  std::vector<PlaceholderTable> tables{placeholders()};
  if (const std::string prefix = compatPrefix(appId); !prefix.empty()) {
    tables.push_back(prefixPlaceholders(prefix, SteamPath));
  }
  return tables;
}

std::string PCGWResolver::resolvePath(std::string_view pathTemplate) const {
  // Uses the host table only, never one for a compatibility prefix.
  return game::resolvePath(pathTemplate, placeholders());
}

PlaceholderTable PCGWResolver::placeholders() const { return currentPlaceholders(SteamPath); }

bool PCGWResolver::WaitUntilLoaded(std::chrono::milliseconds limit) const {
  base::MutexLock lock(doneMu_);
  // Gives done_ at the end of the wait: true as soon as the load has ended, false if limit passes
  // first.
  return doneCv_.wait_for(doneMu_, limit, [this]() REQUIRES(doneMu_) { return done_; });
}

bool PCGWResolver::HasManifest() const {
  base::ReaderLock lock(mu);
  return manifest != nullptr;
}

std::shared_ptr<PCGWResolver> NewPCGWResolver(std::string steamPath, PCGWSettings settings) {
  return std::make_shared<PCGWResolver>(std::move(steamPath), std::move(settings));
}

}  // namespace game
