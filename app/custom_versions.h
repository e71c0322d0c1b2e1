#pragma once

// Versions the user added by hand (a name and a manifest id per depot), kept per game in
// "custom_versions.json" in the data folder. The version's id is its name, which also names its
// folder, so a name must pass the version name rule.
//
// The checks are pure; CustomVersionStore is safe for concurrent access (one reader or writer of
// the file at a time, under mutex_).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace app {

inline constexpr std::string_view kCustomVersionsFileName = "custom_versions.json";

struct CustomVersion {
  std::string folderName;  // the game's
  std::string id;          // the trimmed name
  std::string name;
  std::vector<std::string> depotIds;
  std::vector<std::string> manifestIds;
  // The branch whose request codes the manifests need.
  std::string branch = "public";
  // "custom" (added by hand) or "imported" (from a pasted list).
  std::string source = "custom";
  // The build's date as an imported list gave it; empty when none did.
  std::string date;
};

// What is wrong with an input, and where: field is "name", "depotIds" or "manifestIds"; index is
// the entry of a list (-1 for the field as a whole), so the page can show the text under it.
struct CustomVersionProblem {
  std::string field;
  int index = -1;
  std::string text;
};

// Every problem of an input, in the order name, depot ids, manifest ids, counts, at most one per
// entry; none when the version can be added. taken: the version ids the game already has
// (catalogue, Steam, custom).
std::vector<CustomVersionProblem> checkCustomVersion(std::string_view name, const std::vector<std::string>& depotIds,
                                                     const std::vector<std::string>& manifestIds,
                                                     const std::set<std::string>& taken = {});

// The refusal of an input: an invalid_argument whose fields name each entry ("name", "depotIds[1]",
// "manifestIds"), its text and field the first problem's.
base::Error refusalOf(const std::vector<CustomVersionProblem>& problems);

// A Steam branch name as Steam spells them (letters, digits, "_", "-", "."), so one read from a
// file or a list never reaches a request as anything else.
bool validBranch(std::string_view branch);

// The name as it is stored: white space trimmed at both ends.
std::string trimmedName(std::string_view name);

class CustomVersionStore {
 public:
  // dataDir: the folder of "custom_versions.json".
  explicit CustomVersionStore(std::string dataDir);

  // The game's versions in the order they were added, read from the file now. Entries that break
  // the rules (an edited file) are left out; an unreadable file gives none.
  std::vector<CustomVersion> List(const std::string& folderName) const;
  // Every game's, by folder name, from one read of the file (the game list asks for all games).
  std::map<std::string, std::vector<CustomVersion>> ListAll() const;

  // Checks the input (refused with refusalOf its problems), adds it and writes the file durably
  // (mode 0644). A file that exists but does not parse is not written over.
  base::Result<CustomVersion> Add(const std::string& folderName, std::string_view name,
                                  const std::vector<std::string>& depotIds, const std::vector<std::string>& manifestIds,
                                  const std::set<std::string>& taken = {});

  // Adds all of them or none in one write: each is checked against `taken`, the file and the ones
  // before it. The first refusal names the version.
  base::Result<void> AddAll(const std::string& folderName, const std::vector<CustomVersion>& versions,
                            const std::set<std::string>& taken = {});

  // Removes the game's version of that id; one that is not there is an error.
  base::Result<void> Remove(const std::string& folderName, const std::string& versionId);

 private:
  struct Loaded;
  base::Result<Loaded> load() const REQUIRES(mutex_);
  base::Result<void> save(const Loaded& loaded) const REQUIRES(mutex_);

  const std::string dataDir_;
  // One writer at a time, so that two adds cannot lose one of them; it guards the file.
  mutable base::Mutex mutex_;
};

}  // namespace app
