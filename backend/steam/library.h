#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace steam {

// App ids of every installed app: the main library (the Steam folder) first, then the further
// libraries in the order "libraryfolders.vdf" lists them, each in ascending file-name order. Not
// de-duplicated; callers use it as a set. Never fails.
std::vector<std::string> GetInstalledAppIDs(const std::string& steamPath);

// What an "appmanifest_<id>.acf" says of an installed app.
struct AppManifest {
  std::string appId;
  std::string name;
  std::string installDir;  // the folder under steamapps/common
  std::string buildId;
  // "InstalledDepots": the manifest each installed depot is at. Entries whose ids are not numbers
  // are left out.
  std::map<std::uint32_t, std::uint64_t> installedDepots = {};
};

// Reads one app manifest (Steam's KeyValues text, "AppState" { ... }).
base::Result<AppManifest> ReadAppManifest(const std::string& path);

struct InstalledApp {
  std::string appId;
  std::string library;  // the library folder whose steamapps holds the manifest
  std::string name;     // empty when the manifest does not read
  std::string installDir;
  std::string buildId;
  std::map<std::uint32_t, std::uint64_t> installedDepots = {};
};

// The folder Steam installed the app into, "<library>/steamapps/common/<installdir>"; empty when the
// manifest names none, or a name that is not one plain folder name (it must not lead elsewhere).
std::string InstallFolderOf(const InstalledApp& app);

// Every installed app once, in the order of GetInstalledAppIDs (the first library that has it),
// with what its manifest says.
// readManifest reads one "appmanifest_<id>.acf" (a caller may keep what it read between calls).
using AppManifestReader = std::function<base::Result<AppManifest>(const std::string& path)>;
std::vector<InstalledApp> GetInstalledApps(const std::string& steamPath,
                                           const AppManifestReader& readManifest = ReadAppManifest);

// The library folders that the lines of a "libraryfolders.vdf" text name, in order, unescaped.
std::vector<std::string> parseLibraryFolderLines(std::string_view vdf);

}  // namespace steam
