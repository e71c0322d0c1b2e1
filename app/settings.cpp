/*
 * Reads and writes the JSON settings file and moves a data folder's contents to a new place.
 * configText leaves out optional values that are left unset. parseConfig reads back what it can:
 * it skips wrong types and clamps or filters values, so a hand-edited file obeys the same bounds
 * as checkSettings. ConfigStore serializes Load and Save on one mutex and supplies the default
 * install folder. moveFolderContents renames entries where it can and copies them otherwise. It
 * collects every failure rather than stopping, and orders each version's download marker so that a
 * partial version never holds one.
 */
#include "app/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iterator>
#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/catalogue.h"
#include "app/version_folder.h"
#include "base/file_io.h"
#include "base/syserror.h"
#include "game/manager.h"
#include "utils/keyvalues.h"
#include "utils/paths.h"

namespace app {
namespace fs = std::filesystem;

std::string configText(const Config& config) {
  nlohmann::ordered_json j;
  j["installDir"] = config.installDir;
  j["useNativeLinux"] = config.useNativeLinux;
  // A parallelDownloads of 1, a rate limit of 0, and empty strings or lists are left out;
  // parseConfig then leaves those fields as Config holds them by default.
  if (!config.steamDir.empty()) j["steamDir"] = config.steamDir;
  if (config.parallelDownloads != 1) j["parallelDownloads"] = config.parallelDownloads;
  if (config.downloadRateLimit != 0) j["downloadRateLimit"] = config.downloadRateLimit;
  if (!config.gameLanguage.empty()) j["gameLanguage"] = config.gameLanguage;
  if (!config.catalogueUrls.empty()) j["catalogueUrls"] = config.catalogueUrls;
  // A folder name that is not UTF-8 is written with replacement characters rather than not at all.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Config parseConfig(std::string_view text) {
  Config config;
  // Parsed with exceptions off: malformed text yields a discarded value, which is not an object,
  // so the result is a default Config.
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!j.is_object()) return config;
  if (auto it = j.find("installDir"); it != j.end() && it->is_string()) config.installDir = it->get<std::string>();
  if (auto it = j.find("useNativeLinux"); it != j.end() && it->is_boolean()) config.useNativeLinux = it->get<bool>();
  if (auto it = j.find("steamDir"); it != j.end() && it->is_string()) config.steamDir = it->get<std::string>();
  if (auto it = j.find("parallelDownloads"); it != j.end() && it->is_number_integer()) {
    // Out-of-range counts are clamped, not refused: 0 reads as 1, and a large count reads as
    // kMaxParallelDownloads.
    config.parallelDownloads = std::clamp(it->get<int>(), 1, kMaxParallelDownloads);
  }
  // Zero, negative or non-numeric limits leave the default in place.
  if (auto it = j.find("downloadRateLimit"); it != j.end() && it->is_number() && it->get<double>() > 0) {
    config.downloadRateLimit = it->get<double>();
  }
  // A language or a URL edited into the file by hand obeys what SaveSettings checks.
  if (auto it = j.find("gameLanguage"); it != j.end() && it->is_string() && isSteamLanguage(it->get<std::string>())) {
    config.gameLanguage = it->get<std::string>();
  }
  if (auto it = j.find("catalogueUrls"); it != j.end() && it->is_array()) {
    for (const auto& url : *it) {
      // Invalid, duplicate and surplus URLs are dropped silently, keeping the first
      // kMaxCatalogueUrls distinct valid ones in file order.
      if (config.catalogueUrls.size() == kMaxCatalogueUrls) break;
      if (!url.is_string() || !checkCatalogueUrl(url.get<std::string>())) continue;
      if (std::find(config.catalogueUrls.begin(), config.catalogueUrls.end(), url.get<std::string>()) ==
          config.catalogueUrls.end()) {
        config.catalogueUrls.push_back(url.get<std::string>());
      }
    }
  }
  return config;
}

bool isSteamLanguage(std::string_view name) {
  return std::find(std::begin(kSteamLanguages), std::end(kSteamLanguages), name) != std::end(kSteamLanguages);
}

std::string steamClientLanguage(std::string_view registryText) {
  auto root = utils::ParseKeyValues(registryText);
  if (!root) return "";
  // The value is lowered before the check, so "English" is accepted as "english"; a missing key or
  // an unknown name gives "".
  std::string language(root->text({"Registry", "HKCU", "Software", "Valve", "Steam", "language"}));
  for (char& c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return isSteamLanguage(language) ? language : std::string();
}

std::string gameLanguageOf(const Config& config, std::string_view steamLanguage) {
  // The user's setting comes first, then the Steam client's language when it is a known one, else
  // "english".
  if (!config.gameLanguage.empty()) return config.gameLanguage;
  if (isSteamLanguage(steamLanguage)) return std::string(steamLanguage);
  return "english";
}

base::Result<void> checkSettings(const Config& config) {
  if (!config.gameLanguage.empty() && !isSteamLanguage(config.gameLanguage)) {
    return base::failInvalidf("gameLanguage", "Steam has no language named \"{}\"", config.gameLanguage);
  }
  // Unlike parseConfig, this check refuses a list that is too long rather than trimming it; the
  // error names the first index past the limit.
  if (config.catalogueUrls.size() > kMaxCatalogueUrls) {
    return base::failInvalidf(fmt::format("catalogueUrls[{}]", kMaxCatalogueUrls), "at most {} catalogues are kept",
                              kMaxCatalogueUrls);
  }
  for (std::size_t i = 0; i < config.catalogueUrls.size(); ++i) {
    const std::string& url = config.catalogueUrls[i];
    const std::string field = fmt::format("catalogueUrls[{}]", i);
    if (auto ok = checkCatalogueUrl(url); !ok) return base::failInvalid(field, ok.error().text());
    for (std::size_t k = 0; k < i; ++k) {
      // The later of two equal URLs is the one reported.
      if (config.catalogueUrls[k] == url) return base::failInvalid(field, "this catalogue is in the list already");
    }
  }
  return {};
}

ConfigStore::ConfigStore(std::string dataDir) : dataDir_(std::move(dataDir)) {}

std::string ConfigStore::defaultInstallDir() const { return (fs::path(dataDir_) / "Downloads").string(); }

Config ConfigStore::Load() const {
  Config config;
  {
    // Reads and writes through one store are serialized by mu_.
    base::MutexLock lock(mu_);
    std::ifstream in(fs::path(dataDir_) / kConfigFileName, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      config = parseConfig(text.str());
    }
  }
  // An empty or missing installDir becomes Downloads under the data folder, so callers never see
  // an empty one.
  if (config.installDir.empty()) config.installDir = defaultInstallDir();
  return config;
}

base::Result<void> ConfigStore::Save(const Config& config) const {
  base::MutexLock lock(mu_);
  // A failure here shows through the write below.
  (void)utils::MakePrivateFolder(dataDir_);
  return base::writeFileDurably(fs::path(dataDir_) / kConfigFileName, configText(config), 0600);
}

// Returns the errno value instead of -1, so callers can branch on EXDEV, EEXIST or ENOTEMPTY.
int systemRename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

namespace {

void add(std::vector<MoveFailure>& failures, const fs::path& rel, base::Error cause) {
  failures.push_back({rel.string(), std::move(cause)});
}

// What failed ("rename") and the system's reason, of the reason's kind.
void add(std::vector<MoveFailure>& failures, const fs::path& rel, std::string_view step,
         const base::Error& cause) {
  // Keeps the cause's kind and prefixes the step, as in "rename: <reason>".
  add(failures, rel, base::Error(cause.kind(), fmt::format("{}: {}", step, cause.text())));
}

// Copies one non-folder entry (file or symbolic link) to `to`; removes the source unless it is kept.
void copyEntry(const fs::path& from, const fs::path& to, const struct stat& st, const fs::path& rel, bool keepSource,
               std::vector<MoveFailure>& failures) {
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path link = fs::read_symlink(from, ec);
    if (ec) return add(failures, rel, "readlink", base::sysError(ec));
    // The link is made under a temporary name and then renamed over the target, so an existing
    // entry at `to` is replaced in one step.
    const fs::path tmp = to.string() + ".kv-move";
    fs::remove(tmp, ec);
    if (::symlink(link.c_str(), tmp.c_str()) != 0)
      return add(failures, rel, "symlink", base::sysError(errno));
    if (::rename(tmp.c_str(), to.c_str()) != 0) {
      const int e = errno;
      fs::remove(tmp, ec);
      return add(failures, rel, "rename", base::sysError(e));
    }
  } else if (S_ISREG(st.st_mode)) {
    if (auto copied = game::copyFile(from.string(), to.string()); !copied)
      return add(failures, rel, copied.error());
    // The copy is about to become the only one.
    const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!synced) return add(failures, rel, "fsync", base::sysError(errno));
    (void)base::syncFolder(to.parent_path());
  } else {
    return add(failures, rel, base::Error("not a file, folder or symbolic link"));
  }
  // The source is removed only after its copy is synced; if the unlink fails, both copies remain
  // and the failure is reported.
  if (!keepSource && ::unlink(from.c_str()) != 0) {
    add(failures, rel, "copied, but the original stays", base::sysError(errno));
  }
}

void moveEntries(const fs::path& from, const fs::path& to, const fs::path& rel, const RenameFn& rename,
                 bool keepSource, std::vector<MoveFailure>& failures);

bool holdsMarker(const fs::path& folder) {
  struct stat st;
  return ::lstat((folder / kDownloadMarkerName).c_str(), &st) == 0;
}

// A version folder that cannot be renamed whole is copied whole first, its marker last, and only
// then removed at the source, its marker first: at no moment, a kill included, does either place
// hold a marker beside a partial version. A failed copy leaves the source as it was.
void copyVersionThenRemove(const fs::path& from, const fs::path& to, const fs::path& rel, const RenameFn& rename,
                           std::vector<MoveFailure>& failures) {
  const std::size_t before = failures.size();
  moveEntries(from, to, rel, rename, true, failures);
  if (failures.size() != before) return;
  (void)base::syncFolder(to);
  if (::unlink((from / kDownloadMarkerName).c_str()) != 0) {
    const int e = errno;
    return add(failures, rel / kDownloadMarkerName, "copied, but the original stays", base::sysError(e));
  }
  (void)base::syncFolder(from);
  std::error_code ec;
  fs::remove_all(from, ec);
  if (ec) add(failures, rel, "copied, but the original stays", base::sysError(ec));
}

void moveEntry(const fs::path& from, const fs::path& to, const fs::path& rel, const RenameFn& rename,
               bool keepSource, std::vector<MoveFailure>& failures) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return add(failures, rel, "lstat", base::sysError(errno));
  struct stat target;
  // lstat is used here too, so a link to a folder at the target is replaced rather than merged
  // into.
  const bool targetIsDir = ::lstat(to.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
  // A folder onto an existing folder is merged rather than renamed over it (which would only work
  // for an empty one and would drop nothing, but must not be relied on).
  if (!keepSource && !(S_ISDIR(st.st_mode) && targetIsDir)) {
    // EXDEV (another file system), EEXIST and ENOTEMPTY (an occupied target) fall through to
    // copying; any other error ends the move of this entry.
    const int e = rename(from, to);
    if (e == 0) return;
    if (e != EXDEV && e != EEXIST && e != ENOTEMPTY) return add(failures, rel, "rename", base::sysError(e));
  }
  if (S_ISDIR(st.st_mode)) {
    if (!targetIsDir) {
      if (::mkdir(to.c_str(), st.st_mode & 07777) != 0)
        return add(failures, rel, "mkdir", base::sysError(errno));
      ::chmod(to.c_str(), st.st_mode & 07777);  // the umask must not narrow it
    }
    // A marked folder that could not be renamed whole is copied whole and then removed, rather
    // than moved piece by piece.
    if (!keepSource && holdsMarker(from)) return copyVersionThenRemove(from, to, rel, rename, failures);
    const std::size_t before = failures.size();
    moveEntries(from, to, rel, rename, keepSource, failures);
    // The emptied source folder is removed only when every entry under it moved.
    if (!keepSource && failures.size() == before && ::rmdir(from.c_str()) != 0) {
      add(failures, rel, "rmdir", base::sysError(errno));
    }
    return;
  }
  copyEntry(from, to, st, rel, keepSource, failures);
}

void moveEntries(const fs::path& from, const fs::path& to, const fs::path& rel, const RenameFn& rename,
                 bool keepSource, std::vector<MoveFailure>& failures) {
  std::vector<std::string> names;
  std::error_code ec;
  // Names are gathered first, so no entry is renamed away while the iterator is still reading the
  // folder.
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return add(failures, rel.empty() ? fs::path(".") : rel, "list", base::sysError(ec));
  // A version's marker goes last, and only when everything beside it went.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const bool am = a == kDownloadMarkerName, bm = b == kDownloadMarkerName;
    // The marker sorts after every other name, and the rest sort in byte order: ["b", marker, "a"]
    // becomes ["a", "b", marker].
    return am != bm ? bm : a < b;
  });
  const std::size_t before = failures.size();
  for (const auto& name : names) {
    // before is taken in this call, so the check counts only failures among this folder's entries
    // and those below them.
    if (name == kDownloadMarkerName && failures.size() != before) {
      add(failures, rel / name, base::Error("left behind: its version did not move whole"));
      continue;
    }
    moveEntry(from / name, to / name, rel / name, rename, keepSource, failures);
  }
}

}  // namespace

std::vector<MoveFailure> moveFolderContents(const fs::path& from, const fs::path& to, const RenameFn& rename) {
  std::vector<MoveFailure> failures;
  // With an empty relative path, failures name entries relative to `from`; neither `from` nor `to`
  // itself is created or removed here.
  moveEntries(from, to, fs::path(), rename, false, failures);
  return failures;
}

}  // namespace app
