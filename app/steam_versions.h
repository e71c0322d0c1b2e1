#pragma once

// A game's versions from Steam itself: each branch of its product information that anyone may
// download (no password) and for which every depot the download takes has a manifest.
//
// Pure; safe from any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "steam/product_info.h"

namespace app {

struct BranchVersion {
  std::string id;    // "<branch>-<buildid>": also the version's folder name
  std::string name;  // "<branch> (build <buildid>)"
  std::string description;
  std::string branch;
  std::string buildId;
  std::int64_t timeUpdated = 0;
  std::vector<std::string> depotIds;     // in the product information's depot order
  std::vector<std::string> manifestIds;  // the branch's manifest of each depot
};

// Newest timeupdated first (listing order on a tie), the public branch among them. Branches with a
// password, without a numeric build id, whose id breaks the version name rule, or for which a
// depot the choice takes has no manifest are left out; so is every branch when no depot applies.
std::vector<BranchVersion> VersionsFromBranches(const steam::ProductInfo& info, const steam::DepotChoice& choice);

}  // namespace app
