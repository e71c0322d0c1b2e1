#pragma once

// The user's two settings in "config.json" in the data folder, read afresh by every operation that
// needs them, and the move of the whole install folder to a new place.
//
// ConfigStore is safe for concurrent access (the file is read and replaced under mu_);
// moveFolderContents runs on its caller's thread, which holds the activity gate.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace app {

inline constexpr std::string_view kConfigFileName = "config.json";

struct Config {
  Config() = default;
  Config(std::string dir, bool nativeLinux, std::string steam = {})
      : installDir(std::move(dir)), useNativeLinux(nativeLinux), steamDir(std::move(steam)) {}

  std::string installDir;
  bool useNativeLinux = false;
  // The Steam folder the user picked when none was found; empty: the one found. Read at start.
  std::string steamDir;
  // Downloads that run at once (1 to 3), and the cap on all of them together in MB/s (0: none).
  int parallelDownloads = 1;
  double downloadRateLimit = 0;
  // The language whose depots a download takes besides those for every language (Steam's name,
  // "german"); empty: the Steam client's language, else English.
  std::string gameLanguage;
  // Catalogues of the user's own, each a URL serving a document of the maker's catalogue's shape.
  std::vector<std::string> catalogueUrls;
};

inline constexpr int kMaxParallelDownloads = 3;

// The languages Steam names depots by (its API language codes), in the order the page lists them.
inline constexpr std::string_view kSteamLanguages[] = {
    "english",  "arabic",  "bulgarian",  "schinese", "tchinese", "czech",     "danish",    "dutch",
    "finnish",  "french",  "german",     "greek",    "hungarian", "indonesian", "italian",  "japanese",
    "koreana",  "norwegian", "polish",   "portuguese", "brazilian", "romanian", "russian",  "spanish",
    "latam",    "swedish", "thai",       "turkish",  "ukrainian", "vietnamese",
};
bool isSteamLanguage(std::string_view name);
// The Steam client's language as its "registry.vdf" text names it (Registry/HKCU/Software/Valve/
// Steam/language, lower-cased); empty when the text names none Steam knows.
std::string steamClientLanguage(std::string_view registryText);
// The language a download takes: the setting, else the Steam client's, else English.
std::string gameLanguageOf(const Config& config, std::string_view steamLanguage);

// The user's catalogue URLs (checkCatalogueUrl): at most this many.
inline constexpr std::size_t kMaxCatalogueUrls = 16;
// The checks SaveSettings makes beyond the types: a known language, the catalogue URLs (each
// valid, no two alike, not too many). Field errors name "gameLanguage" or "catalogueUrls[i]".
base::Result<void> checkSettings(const Config& config);

// The file's text: both keys, installDir first, two-space indent, no line end after the brace;
// steamDir, parallelDownloads, downloadRateLimit, gameLanguage and catalogueUrls follow only when
// not at their defaults.
std::string configText(const Config& config);
// Lenient reading: unknown keys are ignored, a key that is missing or of the wrong type keeps its
// default; text that is not a JSON object gives the defaults.
Config parseConfig(std::string_view text);

// "config.json" under its lock, so that no reader sees a half-written file.
class ConfigStore {
 public:
  explicit ConfigStore(std::string dataDir);

  // Never fails; an empty installDir becomes the "Downloads" folder in the data folder (not written back).
  Config Load() const EXCLUDES(mu_);
  // Creates the data folder (0755) and replaces the file through a synced temporary file (0644).
  base::Result<void> Save(const Config& config) const EXCLUDES(mu_);

  std::string defaultInstallDir() const;
  const std::string& dataDir() const { return dataDir_; }

 private:
  std::string dataDir_;
  // Held while the file is read or replaced; it guards the file, no member.
  mutable base::Mutex mu_;
};

// One entry of a move that did not go through.
struct MoveFailure {
  std::string path;  // relative to the old folder
  base::Error cause;  // with the kind of its errno value ("no_space" for a full disk)
};

// How an entry is moved: rename(2), and when that cannot work (another file system, or a folder of the
// same name already in the new place) a merge. The rename step is a seam so that tests can force the
// copy path on a machine without a second file system. Returns the errno value, 0 on success.
using RenameFn = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
int systemRename(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves every entry of `from` into `to` (which must exist): renamed where possible, else copied
// (keeping modes and symbolic links) and then removed at the source. Never stops at the first
// failure; returns what did not move.
std::vector<MoveFailure> moveFolderContents(const std::filesystem::path& from, const std::filesystem::path& to,
                                            const RenameFn& rename = systemRename);

}  // namespace app
