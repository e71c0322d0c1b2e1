#pragma once

// Turns a pasted list of old builds into versions of one game: the list's own faults, depots the
// game's product information does not have (flagged, the version kept) and names the game already
// has. ImportVersions previews this or adds the versions beside those added by hand.
//
// planImport is pure; Library::ImportVersions runs on page-call threads over the Library's stores.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/custom_versions.h"
#include "app/version_list.h"
#include "steam/product_info.h"

namespace app {

struct ImportPlan {
  std::vector<CustomVersion> versions;  // what apply adds (source "imported")
  std::vector<ListProblem> problems;    // in line order
};

// info: the game's product information, null when it is not known (then depots go unchecked and
// one problem says so). taken: the version ids the game has now.
ImportPlan planImport(std::string_view text, std::uint32_t appId, const steam::ProductInfo* info,
                      const std::set<std::string>& taken);

class Library;
class OperationTable;
// ImportVersions(gameFolderName, text, apply).
void registerImportOperations(Library& library, OperationTable& table);

}  // namespace app
