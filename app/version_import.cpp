/*
 * Parses the pasted text with parseVersionList, then turns each listed version that passes
 * checkCustomVersion and the branch check into a CustomVersion marked "imported". Depots that the
 * game's product information lacks are reported, but their version is still kept.
 * Library::ImportVersions finds the game by folder name, collects the version ids it already has,
 * fetches its product information and then either returns the plan as a preview or adds it through
 * customs_.AddAll. registerImportOperations exposes this as the "ImportVersions" operation, which
 * answers with JSON.
 */
#include "app/version_import.h"

#include <algorithm>

#include <fmt/core.h>

#include "app/library.h"
#include "app/operations.h"

namespace app {

ImportPlan planImport(std::string_view text, std::uint32_t appId, const steam::ProductInfo* info,
                      const std::set<std::string>& taken) {
  VersionList list = parseVersionList(text, appId);
  ImportPlan plan;
  plan.problems = std::move(list.problems);
  if (info == nullptr && !list.versions.empty()) {
    plan.problems.push_back({0, "Steam's depot list of this game is not known yet (sign in): the depots are not checked"});
  }
  // A copy that grows with each accepted version, so a later entry in the same list is checked
  // against earlier ones as well as the game's own ids.
  std::set<std::string> ids = taken;
  for (auto& listed : list.versions) {
    // Counting problems before and after lets a version with several faults report all of them and
    // still be skipped as a whole.
    const std::size_t before = plan.problems.size();
    for (const auto& problem : checkCustomVersion(listed.name, listed.depotIds, listed.manifestIds, ids)) {
      plan.problems.push_back({listed.line, fmt::format("version \"{}\": {}", listed.name, problem.text)});
    }
    if (!validBranch(listed.branch)) {
      plan.problems.push_back({listed.line, fmt::format("version \"{}\": \"{}\" is not a branch name", listed.name,
                                                        listed.branch)});
    }
    if (plan.problems.size() > before) continue;
    // Depot ids are compared as decimal text. In the test, "1357999" is not among the game's
    // depots, so its line gets a problem while version "1.2" is still added.
    if (info != nullptr) {
      for (std::size_t i = 0; i < listed.depotIds.size(); ++i) {
        const bool known = std::any_of(info->depots.begin(), info->depots.end(), [&](const steam::DepotInfo& d) {
          return std::to_string(d.id) == listed.depotIds[i];
        });
        if (!known) {
          plan.problems.push_back({listed.depotLines[i], fmt::format("depot {} is not a depot of app {} (kept in \"{}\")",
                                                                     listed.depotIds[i], appId, listed.name)});
        }
      }
    }
    CustomVersion v;
    v.name = trimmedName(listed.name);
    v.id = v.name;
    v.depotIds = std::move(listed.depotIds);
    v.manifestIds = std::move(listed.manifestIds);
    v.branch = std::move(listed.branch);
    v.source = "imported";
    v.date = std::move(listed.date);
    ids.insert(v.id);
    plan.versions.push_back(std::move(v));
  }
  // The stable sort keeps same-line problems in the order they were added, so the name fault stays
  // ahead of the branch fault.
  std::stable_sort(plan.problems.begin(), plan.problems.end(),
                   [](const ListProblem& a, const ListProblem& b) { return a.line < b.line; });
  return plan;
}

base::Result<ImportPlan> Library::ImportVersions(const std::string& folderName, const std::string& text, bool apply) {
  if (auto ok = game::checkName(folderName); !ok) return base::fail(base::ErrorKind::kInvalidArgument, ok.error().text());
  std::set<std::string> taken;
  std::string appIdText;
  // Only the first game with a matching folder is used; taken gets that game's version ids.
  for (const auto& g : GetCuratedGames()) {
    if (g.folderName != folderName) continue;
    appIdText = g.appId;
    for (const auto& v : g.versions) taken.insert(v.id);
    break;
  }
  if (appIdText.empty()) return base::failf("no installed game has the folder {}", folderName);
  // Parsing to 32 bits keeps the casts to std::uint32_t below in range.
  auto appId = parseUnsigned(appIdText, 32);
  if (!appId) return base::failf("the game in {} has no app id", folderName);
  const KnownProduct known = fetcher_->Get(static_cast<std::uint32_t>(*appId));
  ImportPlan plan = planImport(text, static_cast<std::uint32_t>(*appId), known.info ? &*known.info : nullptr, taken);
  // Applying a list whose every version was refused fails here. This is why applying the same list
  // a second time returns kInvalidArgument and writes nothing.
  if (apply) {
    if (plan.versions.empty()) return base::fail(base::ErrorKind::kInvalidArgument, "the list holds no version to add");
    if (auto added = customs_.AddAll(folderName, plan.versions, taken); !added) return base::fail(added.error());
  }
  return plan;
}

void registerImportOperations(Library& library, OperationTable& table) {
  // A raw pointer is captured, so the Library must outlive every call made through the table.
  Library* a = &library;
  table.Add<std::string, std::string, bool>("ImportVersions", [a](std::string folder, std::string text,
                                                                    bool apply) -> base::Result<Json> {
    auto plan = a->ImportVersions(folder, text, apply);
    if (!plan) return base::fail(plan.error());
    Json versions = Json::array();
    for (const auto& v : plan->versions) {
      Json j;
      j["name"] = v.name;
      j["branch"] = v.branch;
      j["depotIds"] = v.depotIds;
      j["manifestIds"] = v.manifestIds;
      if (!v.date.empty()) j["date"] = v.date;
      versions.push_back(std::move(j));
    }
    Json problems = Json::array();
    for (const auto& p : plan->problems) problems.push_back(Json{{"line", p.line}, {"text", p.text}});
    return Json{{"versions", std::move(versions)}, {"problems", std::move(problems)}};
  });
}

}  // namespace app
