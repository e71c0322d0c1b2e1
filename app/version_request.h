#pragma once

// What downloading or playing one listed version takes: its folder under the install folder (the
// version's id, with "-linux" for Linux builds), the depots with their manifests for the OS of the
// settings, and the program it starts. The page and the command line both ask for it through
// "GetVersionRequest", so the rule is written once.
//
// versionRequest is pure; the operation runs on page-call threads over the Library.

#include <string>
#include <vector>

#include "app/catalogue.h"
#include "app/library.h"
#include "app/operations.h"
#include "app/settings.h"

namespace app {

// What a game without an executable of its own (catalogue field or Steam launch entry) starts.
inline constexpr std::string_view kDefaultExecutable = "Trailmakers.exe";

struct VersionRequest {
  std::string appId;
  std::string folderName;
  std::string versionName;  // the version's folder name
  std::string path;         // versionFolder(installDir, folderName, versionName)
  std::string executable;
  std::vector<std::string> depotIds;
  std::vector<std::string> manifestIds;  // pairwise with depotIds
};

// For a game and one of its versions as the list has them.
VersionRequest versionRequest(const Game& game, const GameVersion& version, const Config& config);

// "GetVersionRequest"(folderName, versionId): the request of the listed version, or not_found.
void registerVersionRequestOperations(Library& library, OperationTable& table);

}  // namespace app
