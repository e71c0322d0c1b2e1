#pragma once

// Reads a list of old builds a player pastes: the Steam console's `download_depot <app> <depot>
// <manifest>` lines, `depot,manifest` / `depot;manifest` / `depot manifest` lines, version labels
// (`# 1.2.3` on a line of its own, or a leading `1.2.3:`) naming the lines that follow, or a small
// JSON document [{"name", "branch"?, "date"?, "depots": {"<depot>": "<manifest>"}}]. Pure and
// bounded; it knows nothing of the game but its app id.
//
// Pure; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace app {

inline constexpr std::size_t kMaxListBytes = 1024 * 1024;
inline constexpr std::size_t kMaxListLines = 10000;

struct ListedVersion {
  std::string name;              // the label; for an unlabelled set "manifest <first manifest id>"
  std::string branch = "public";
  std::string date;              // as the document gave it (JSON only)
  int line = 0;                  // where the version starts (its label, else its first depot)
  std::vector<std::string> depotIds;
  std::vector<std::string> manifestIds;
  std::vector<int> depotLines;   // the line of each depot, pairwise with depotIds
};

struct ListProblem {
  int line = 0;  // 1-based; 0: the text as a whole
  std::string text;
};

struct VersionList {
  std::vector<ListedVersion> versions;
  std::vector<ListProblem> problems;  // in line order
};

// appId: the game's; a download_depot line of another app is refused with its line. A line that
// does not read is a problem and taken into no version; the rest still reads.
VersionList parseVersionList(std::string_view text, std::uint32_t appId);

}  // namespace app
