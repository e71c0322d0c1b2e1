/*
 * Turns each downloadable branch of an app's product information into a version holding one
 * manifest id per applicable depot, sorted newest first.
 */
#include "app/steam_versions.h"

#include <algorithm>

#include <fmt/core.h>

#include "game/manager.h"

namespace app {

std::vector<BranchVersion> VersionsFromBranches(const steam::ProductInfo& info, const steam::DepotChoice& choice) {
  std::vector<BranchVersion> out;
  const auto depots = steam::ApplicableDepots(info, choice);
  if (depots.empty()) return out;
  for (const auto& branch : info.branches) {
    if (branch.passwordRequired || branch.buildId.empty()) continue;
    BranchVersion v;
    v.id = fmt::format("{}-{}", branch.name, branch.buildId);
    if (!game::isValidVersionName(v.id)) continue;
    bool complete = true;
    // Every applicable depot needs this branch's manifest; one missing drops the whole branch,
    // partly filled id lists included.
    for (const auto& depot : depots) {
      auto manifest = depot.manifestFor(branch.name);
      if (!manifest) {
        complete = false;
        break;
      }
      v.depotIds.push_back(std::to_string(depot.id));
      v.manifestIds.push_back(std::to_string(*manifest));
    }
    if (!complete) continue;
    v.name = fmt::format("{} (build {})", branch.name, branch.buildId);
    v.description = branch.description;
    v.branch = branch.name;
    v.buildId = branch.buildId;
    v.timeUpdated = branch.timeUpdated;
    out.push_back(std::move(v));
  }
  // Stable, so ties keep listing order: public at 300, tie at 300 and beta at 400 come out beta,
  // public, tie.
  std::stable_sort(out.begin(), out.end(),
                   [](const BranchVersion& a, const BranchVersion& b) { return a.timeUpdated > b.timeUpdated; });
  return out;
}

}  // namespace app
