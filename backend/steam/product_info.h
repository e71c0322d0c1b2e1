#pragma once

// What Steam's product information (the app's KeyValues text, "appinfo") says about an app: its
// name, its depots with the manifest of each branch, its branches and its launch entries. The whole
// record is kept as Steam gave it; which depots a download takes is a question asked of it.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "utils/keyvalues.h"

namespace steam {

// The OS a build is installed for (and, for a launch entry, the one it is played as: a Windows
// build under Proton is played as Windows).
enum class TargetOs { kWindows, kLinux, kMacOs };

// "windows", "linux", "macos": the names Steam's oslist uses.
std::string_view osName(TargetOs os);

struct DepotManifest {
  std::string branch;
  std::uint64_t gid = 0;
  std::optional<std::uint64_t> size;  // only the newer form carries it
};

struct DepotInfo {
  std::uint32_t id = 0;
  std::string name;
  std::vector<std::string> osList;  // lower case; empty: every OS
  std::string osArch;
  std::string language;             // empty: every language
  bool lowViolence = false;
  std::optional<std::uint32_t> dlcAppId;
  std::optional<std::uint32_t> depotFromApp;
  bool sharedInstall = false;
  std::vector<DepotManifest> manifests;  // in text order
  // Lower-cased branch name to the first of manifests for it: an app may list tens of thousands of
  // branches, each looked up in every depot. Filled by the parser; empty: manifestFor searches.
  std::unordered_map<std::string, std::uint64_t> manifestByBranch;

  std::optional<std::uint64_t> manifestFor(std::string_view branch) const;
  bool runsOn(TargetOs os) const;
};

struct BranchInfo {
  std::string name;
  std::string buildId;  // digits, or empty when Steam gave none (or not a number)
  std::string description;
  std::int64_t timeUpdated = 0;
  bool passwordRequired = false;
};

struct LaunchEntry {
  std::string key;  // "0", "1", ... as listed
  std::string executable;
  std::string arguments;
  std::string workingDir;
  std::string type;                 // "default", "option1", "none", ... (empty when absent)
  std::vector<std::string> osList;  // lower case; empty: every OS
  std::string osArch;
  std::vector<std::string> betaKeys;  // branches the entry is limited to; empty: every branch
};

struct ProductInfo {
  std::uint32_t appId = 0;
  std::string name;
  std::string type;
  std::string installDir;
  std::vector<DepotInfo> depots;  // in text order
  std::vector<BranchInfo> branches;
  std::vector<LaunchEntry> launch;
};

// Limits for one app's text: generous for the largest apps Steam has, small enough that a hostile
// answer cannot take the machine's memory.
utils::KeyValuesLimits productInfoLimits();

// Reads the KeyValues text of one app ("appinfo" { ... }). Text that does not parse, or has no
// app section, is refused; fields that are missing or not numbers where numbers belong are left
// out (a depot without a numeric id is not a depot).
base::Result<ProductInfo> ParseProductInfo(std::string_view text);
base::Result<ProductInfo> ProductInfoFrom(const utils::KeyValue& root);

struct DepotChoice {
  TargetOs os = TargetOs::kWindows;
  // DLC depots (those with a dlcappid) whose key request Steam granted: only these are taken.
  std::set<std::uint32_t> ownedDlcDepots;
  // Depots limited to one language are taken only for this one; empty takes every language.
  std::string language = "english";
};

// The depots a download for choice.os takes, in text order: not those from another app
// (depotfromapp), not shared installs, not those for another OS, not low-violence variants, not DLC
// the user does not own.
std::vector<DepotInfo> ApplicableDepots(const ProductInfo& info, const DepotChoice& choice);
// The DLC depots among those that would apply, whose ownership a caller has to ask about.
std::vector<std::uint32_t> DlcDepotsToAsk(const ProductInfo& info, TargetOs os);

// The entry that starts the game on os (for branch): among those with an executable whose oslist
// allows os and whose betakey (when any) names the branch, an entry limited to the branch first,
// then one of type "default" (or with no type), then any; a 64-bit entry wins over a 32-bit one of
// the same rank, and the first listed wins a tie. None when no entry allows os.
std::optional<LaunchEntry> PickLaunchEntry(const ProductInfo& info, TargetOs os,
                                           std::string_view branch = "public");

// A launch entry's executable as a path relative to the install folder, with "/" separators; none
// when it would leave the folder (absolute, a drive letter, "..") or is empty.
std::optional<std::string> relativeExecutable(std::string_view executable);

}  // namespace steam
