// Product-information answers and Steam's local KeyValues files: no input may crash, hang or take
// unbounded memory, and what comes out keeps the rules the program relies on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/steam_versions.h"
#include "game/manager.h"
#include "steam/product_info.h"
#include "utils/keyvalues.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

// Traps rather than returning, so a broken rule ends the run as a crash that the fuzzer records
// together with its input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)utils::ParseKeyValues(text);
  // ParseKeyValues above runs on every input only to look for crashes. Only input that also parses
  // as product information goes on to the depot, version and launch checks.
  auto info = steam::ParseProductInfo(text);
  if (!info) return 0;
  for (auto os : {steam::TargetOs::kWindows, steam::TargetOs::kLinux}) {
    steam::DepotChoice choice;
    choice.os = os;
    // Every DLC depot that the info asks about is counted as owned, so the widest set of depots
    // reaches the checks below.
    for (auto id : steam::DlcDepotsToAsk(*info, os)) choice.ownedDlcDepots.insert(id);
    for (const auto& d : steam::ApplicableDepots(*info, choice)) check(!d.depotFromApp && !d.sharedInstall && d.runsOn(os));
    for (const auto& v : app::VersionsFromBranches(*info, choice)) {
      check(game::isValidVersionName(v.id));
      check(!v.depotIds.empty() && v.depotIds.size() == v.manifestIds.size());
    }
    if (auto entry = steam::PickLaunchEntry(*info, os)) {
      if (auto exe = steam::relativeExecutable(entry->executable)) {
        check(!exe->empty() && exe->front() != '/' && exe->find(':') == std::string::npos);
        // Wrapping in slashes lets one search find a ".." or empty segment at the start, the end
        // or the middle: "a/../b" becomes "/a/../b/" and is caught.
        const std::string wrapped = "/" + *exe + "/";
        check(wrapped.find("/../") == std::string::npos && wrapped.find("//") == std::string::npos);
      }
    }
  }
  return 0;
}
