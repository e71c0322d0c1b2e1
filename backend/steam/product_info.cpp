/*
 * Turns Steam product information, parsed into a KeyValue tree, into ProductInfo, then chooses
 * from it what a download or launch needs. ParseProductInfo parses text within productInfoLimits
 * and hands the tree to ProductInfoFrom. ProductInfoFrom finds the app section and fills depots,
 * branches and launch entries through depotOf, branchOf and launchOf. ApplicableDepots and
 * DlcDepotsToAsk filter depots through the shared appliesApartFromOwnership test. PickLaunchEntry
 * ranks launch entries for an OS and branch and drops any whose executable relativeExecutable
 * refuses.
 */
#include "steam/product_info.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace steam {
namespace {

using utils::KeyValue;

// Accepts only text that from_chars consumes entirely: "42" gives 42, while "", "42x", " 42", "-1"
// for an unsigned type and out-of-range values give nullopt.
template <class T>
std::optional<T> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// ASCII digits only; an empty string is not all digits.
bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lowered(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "windows,linux" or "windows linux": Steam has written both.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  std::string item;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!item.empty()) out.push_back(lowered(item));
      item.clear();
    } else {
      item.push_back(c);
    }
  }
  if (!item.empty()) out.push_back(lowered(item));
  return out;
}

bool listAllows(const std::vector<std::string>& osList, TargetOs os) {
  // An empty OS list allows every OS.
  return osList.empty() || std::find(osList.begin(), osList.end(), osName(os)) != osList.end();
}

// Any non-empty value other than "0", such as "1" or "yes", counts as set.
bool flag(std::string_view text) { return !text.empty() && text != "0"; }

// "public" "<gid>" (older) or "public" { "gid" "<gid>" "size" "..." "download" "..." } (newer).
std::vector<DepotManifest> manifestsOf(const KeyValue* manifests) {
  std::vector<DepotManifest> out;
  if (manifests == nullptr || !manifests->section) return out;
  for (const auto& m : manifests->children) {
    DepotManifest one;
    one.branch = m.key;
    std::optional<std::uint64_t> gid;
    // Only the section form carries a size; the older plain form leaves size empty.
    if (m.section) {
      gid = number<std::uint64_t>(m.text({"gid"}));
      one.size = number<std::uint64_t>(m.text({"size"}));
    } else {
      gid = number<std::uint64_t>(m.value);
    }
    // Entries whose gid is zero or does not parse are dropped.
    if (!gid || *gid == 0) continue;
    one.gid = *gid;
    out.push_back(std::move(one));
  }
  return out;
}

DepotInfo depotOf(const KeyValue& d, std::uint32_t id) {
  DepotInfo depot;
  depot.id = id;
  depot.name = d.text({"name"});
  depot.osList = splitList(d.text({"config", "oslist"}));
  depot.osArch = d.text({"config", "osarch"});
  depot.language = lowered(d.text({"config", "language"}));
  depot.lowViolence = flag(d.text({"config", "lowviolence"}));
  depot.dlcAppId = number<std::uint32_t>(d.text({"dlcappid"}));
  depot.depotFromApp = number<std::uint32_t>(d.text({"depotfromapp"}));
  depot.sharedInstall = flag(d.text({"sharedinstall"}));
  depot.manifests = manifestsOf(d.child("manifests"));
  // The map is keyed in lower case; try_emplace keeps the first of two branches that differ only
  // by case.
  for (const auto& m : depot.manifests) depot.manifestByBranch.try_emplace(lowered(m.branch), m.gid);
  return depot;
}

BranchInfo branchOf(const KeyValue& b) {
  BranchInfo branch;
  branch.name = b.key;
  // A build id with any non-digit character is left unset.
  if (auto id = b.text({"buildid"}); allDigits(id)) branch.buildId = id;
  branch.description = b.text({"description"});
  // A missing or unparsable time becomes 0.
  branch.timeUpdated = number<std::int64_t>(b.text({"timeupdated"})).value_or(0);
  branch.passwordRequired = flag(b.text({"pwdrequired"}));
  return branch;
}

LaunchEntry launchOf(const KeyValue& l) {
  LaunchEntry entry;
  entry.key = l.key;
  entry.executable = l.text({"executable"});
  entry.arguments = l.text({"arguments"});
  entry.workingDir = l.text({"workingdir"});
  entry.type = lowered(l.text({"type"}));
  entry.osList = splitList(l.text({"config", "oslist"}));
  entry.osArch = l.text({"config", "osarch"});
  // Beta keys are split and lowered like OS lists.
  for (auto& key : splitList(l.text({"config", "betakey"}))) entry.betaKeys.push_back(std::move(key));
  return entry;
}

// Where an app's fields sit: under "appinfo" as product information gives them, else the first
// top-level section (a text saved without its root key).
const KeyValue* appSection(const KeyValue& root) {
  if (const KeyValue* app = root.child("appinfo"); app != nullptr && app->section) return app;
  for (const auto& c : root.children) {
    if (c.section) return &c;
  }
  return nullptr;
}

}  // namespace

// The return after the switch covers values outside the enumerators.
std::string_view osName(TargetOs os) {
  switch (os) {
    case TargetOs::kWindows: return "windows";
    case TargetOs::kLinux: return "linux";
    case TargetOs::kMacOs: return "macos";
  }
  return "windows";
}

// When the map is filled, a miss is final; the keyEquals scan serves a DepotInfo whose map is
// empty.
std::optional<std::uint64_t> DepotInfo::manifestFor(std::string_view branch) const {
  if (!manifestByBranch.empty()) {
    const auto it = manifestByBranch.find(lowered(branch));
    if (it == manifestByBranch.end()) return std::nullopt;
    return it->second;
  }
  for (const auto& m : manifests) {
    if (utils::keyEquals(m.branch, branch)) return m.gid;
  }
  return std::nullopt;
}

bool DepotInfo::runsOn(TargetOs os) const { return listAllows(osList, os); }

utils::KeyValuesLimits productInfoLimits() {
  utils::KeyValuesLimits limits;
  // Input is capped at 16 MiB, nesting at 32 levels and the tree at 200,000 entries.
  limits.maxBytes = 16u * 1024 * 1024;
  limits.maxDepth = 32;
  limits.maxEntries = 200'000;  // at most about 60 MB of tree
  return limits;
}

base::Result<ProductInfo> ProductInfoFrom(const KeyValue& root) {
  const KeyValue* app = appSection(root);
  if (app == nullptr) return base::fail("product info has no app section");
  ProductInfo info;
  // A missing or unparsable appid becomes 0 rather than an error.
  info.appId = number<std::uint32_t>(app->text({"appid"})).value_or(0);
  info.name = app->text({"common", "name"});
  info.type = app->text({"common", "type"});
  info.installDir = app->text({"config", "installdir"});
  if (const KeyValue* depots = app->child("depots"); depots != nullptr && depots->section) {
    for (const auto& d : depots->children) {
      // Besides the depots (numeric keys) the section holds "branches", "baselanguages", ...
      auto id = allDigits(d.key) ? number<std::uint32_t>(d.key) : std::nullopt;
      if (id && d.section) info.depots.push_back(depotOf(d, *id));
    }
    // Branches sit inside the depots section, so they are read only when that section exists.
    if (const KeyValue* branches = depots->child("branches"); branches != nullptr && branches->section) {
      for (const auto& b : branches->children) {
        if (b.section) info.branches.push_back(branchOf(b));
      }
    }
  }
  if (const KeyValue* launch = app->find({"config", "launch"}); launch != nullptr && launch->section) {
    for (const auto& l : launch->children) {
      if (l.section) info.launch.push_back(launchOf(l));
    }
  }
  return info;
}

base::Result<ProductInfo> ParseProductInfo(std::string_view text) {
  auto root = utils::ParseKeyValues(text, productInfoLimits());
  // The parser's error text is kept in the message.
  if (!root) return base::failf("bad product info: {}", root.error());
  return ProductInfoFrom(*root);
}

namespace {

// Applies to os before ownership is asked.
bool appliesApartFromOwnership(const DepotInfo& d, TargetOs os, std::string_view language) {
  // Depots taken from another app, shared installs and low-violence depots never apply.
  if (d.depotFromApp || d.sharedInstall || d.lowViolence) return false;
  if (!d.runsOn(os)) return false;
  // An empty language on either side matches: a depot without a language applies to any choice,
  // while "english" against a chosen "german" is rejected.
  if (!language.empty() && !d.language.empty() && d.language != language) return false;
  return true;
}

}  // namespace

std::vector<DepotInfo> ApplicableDepots(const ProductInfo& info, const DepotChoice& choice) {
  std::vector<DepotInfo> out;
  // Lowered to match the lower-case depot languages set by depotOf.
  const std::string language = lowered(choice.language);
  for (const auto& d : info.depots) {
    if (!appliesApartFromOwnership(d, choice.os, language)) continue;
    // A DLC depot applies only when its id is among the owned DLC depots.
    if (d.dlcAppId && !choice.ownedDlcDepots.contains(d.id)) continue;
    out.push_back(d);
  }
  return out;
}

std::vector<std::uint32_t> DlcDepotsToAsk(const ProductInfo& info, TargetOs os) {
  std::vector<std::uint32_t> out;
  for (const auto& d : info.depots) {
    // The empty language asks about DLC depots of every language.
    if (d.dlcAppId && appliesApartFromOwnership(d, os, {})) out.push_back(d.id);
  }
  return out;
}

std::optional<LaunchEntry> PickLaunchEntry(const ProductInfo& info, TargetOs os, std::string_view branch) {
  const LaunchEntry* best = nullptr;
  int bestRank = std::numeric_limits<int>::max();
  for (const auto& e : info.launch) {
    // An entry whose program would lie outside the game's folder is no candidate at all: taken as
    // the default, it would hide a valid entry.
    if (e.executable.empty() || !listAllows(e.osList, os) || !relativeExecutable(e.executable)) continue;
    const bool forBranch = std::any_of(e.betaKeys.begin(), e.betaKeys.end(),
                                       [&](const std::string& k) { return utils::keyEquals(k, branch); });
    // Entries tied to other beta keys are skipped; entries with no keys serve every branch.
    if (!e.betaKeys.empty() && !forBranch) continue;
    // Lower is better: the branch's own entry, then the default one, then a 64-bit build before a
    // 32-bit one.
    const bool isDefault = e.type.empty() || e.type == "default";
    // Ranks run 0 to 7: the branch's own default 64-bit entry scores 0, a keyless non-default
    // 32-bit one 4+2+1=7, and a keyless default 64-bit one 4. The strict < keeps the first of
    // equal ranks.
    const int rank = (forBranch ? 0 : 4) + (isDefault ? 0 : 2) + (e.osArch == "32" ? 1 : 0);
    if (rank < bestRank) {
      best = &e;
      bestRank = rank;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::optional<std::string> relativeExecutable(std::string_view executable) {
  std::string path;
  // Backslashes become slashes, so "bin\\game.exe" is handled as "bin/game.exe".
  for (char c : executable) path.push_back(c == '\\' ? '/' : c);
  // Absolute paths and any colon, as in a drive letter, are refused.
  if (path.empty() || path.front() == '/' || path.find(':') != std::string::npos) return std::nullopt;
  std::string out;
  std::size_t start = 0;
  // The <= bound also processes the segment after the last slash; empty and "." segments are
  // dropped, so "./bin//a" becomes "bin/a".
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    // A ".." segment anywhere refuses the whole path.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out.append(part);
    }
    start = end + 1;
  }
  // A path made only of "." and slashes leaves nothing to run.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace steam
