/*
 * Checks versions a user enters for a game and keeps them, for every game, in one JSON file in the
 * data folder. checkCustomVersion collects problems per field and entry, and refusalOf turns them
 * into an invalid-argument error. Each public store method takes mutex_ and calls load to read the
 * whole file. The method then works on that list, and Add, AddAll and Remove hand the whole list
 * back to save. Nothing is cached, so each call sees the file as it is on disk, including edits
 * made by hand.
 */
#include "app/custom_versions.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/syserror.h"
#include "game/manager.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Counted in bytes after trimming, and also the upper bound on a branch name's length in
// validBranch.
constexpr std::size_t kMaxNameBytes = 100;
// A file this large was not written by us.
constexpr std::uintmax_t kMaxFileBytes = 16u * 1024 * 1024;

// Returns a view into the caller's string, so the caller must keep it alive. For "  Season 3 ", b
// is 2 and the last non-blank is at 9, giving a length of 9 - 2 + 1 = 8, which is "Season 3". A
// string of only blanks gives an empty view.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// True only when every digit is consumed and the value fits T without overflow. For example,
// "4294967296" is out of range for std::uint32_t. Zero is refused as well, so "0" is never a depot
// or manifest id.
template <class T>
bool fits(std::string_view digits) {
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && end == digits.data() + digits.size() && value != 0;
}

// A sign, a space or an empty string fails this test, so callers check it before fits. That lets
// the two cases give different messages.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reports only the first rule the trimmed name breaks, so a name yields at most one problem. The
// rules run in the order shown, and the taken check comes last. Because trimming comes first, " ..
// " is refused as "..", and the taken set is compared with the trimmed text.
std::optional<CustomVersionProblem> nameProblem(std::string_view raw, const std::set<std::string>& taken) {
  const std::string_view name = trim(raw);
  auto problem = [](std::string text) { return CustomVersionProblem{"name", -1, std::move(text)}; };
  if (name.empty()) return problem("the name is empty");
  if (name == "." || name == "..") return problem("the name cannot be \".\" or \"..\"");
  if (name.find_first_of("/\\:") != std::string_view::npos) {
    return problem("the name cannot contain \"/\", \"\\\" or \":\"");
  }
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return problem("the name cannot contain control characters");
  }
  // The length is checked after the character rules, so a long name with a slash is reported for
  // the slash.
  if (name.size() > kMaxNameBytes) return problem(fmt::format("the name is longer than {} bytes", kMaxNameBytes));
  if (!game::isValidVersionName(name)) {
    return problem(fmt::format("the name \"{}\" is kept for the modern backup", name));
  }
  if (taken.contains(std::string(name))) return problem(fmt::format("a version named \"{}\" already exists", name));
  return std::nullopt;
}

// Stores ids in the same trimmed form that checkCustomVersion validated. For example, " 1357901"
// is stored as "1357901".
std::vector<std::string> trimmedAll(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.emplace_back(trim(id));
  return out;
}

// Entries whose id lists hold numbers or other non-text values are dropped by load rather than
// converted.
bool isTextList(const Json& j) {
  return j.is_array() && std::all_of(j.begin(), j.end(), [](const Json& e) { return e.is_string(); });
}

}  // namespace

// Each character must be an ASCII letter, a digit, "_", "-" or ".". An empty branch is refused.
bool validBranch(std::string_view branch) {
  return !branch.empty() && branch.size() <= kMaxNameBytes &&
         std::all_of(branch.begin(), branch.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '.';
         });
}

std::string trimmedName(std::string_view name) { return std::string(trim(name)); }

// Problems are appended in a fixed order: name, then depot entries, then manifest entries, then
// the count mismatch.
std::vector<CustomVersionProblem> checkCustomVersion(std::string_view name, const std::vector<std::string>& depotIds,
                                                     const std::vector<std::string>& manifestIds,
                                                     const std::set<std::string>& taken) {
  std::vector<CustomVersionProblem> problems;
  if (auto p = nameProblem(name, taken)) problems.push_back(std::move(*p));
  if (depotIds.empty()) problems.push_back({"depotIds", -1, "give at least one depot id"});
  // Holds trimmed ids, so "7" and " 7" count as the same depot.
  std::set<std::string> seen;
  for (std::size_t i = 0; i < depotIds.size(); ++i) {
    const std::string_view id = trim(depotIds[i]);
    const int at = static_cast<int>(i);
    // The else-if chain gives each depot entry at most one problem. A duplicate is only looked for
    // once an entry is valid.
    if (!allDigits(id)) {
      problems.push_back({"depotIds", at, fmt::format("depot id \"{}\" must be digits only", id)});
    } else if (!fits<std::uint32_t>(id)) {
      problems.push_back({"depotIds", at, fmt::format("depot id {} is not a depot id", id)});
    } else if (!seen.insert(std::string(id)).second) {
      problems.push_back({"depotIds", at, fmt::format("depot {} is listed twice", id)});
    }
  }
  for (std::size_t i = 0; i < manifestIds.size(); ++i) {
    const std::string_view id = trim(manifestIds[i]);
    const int at = static_cast<int>(i);
    if (!allDigits(id)) {
      problems.push_back({"manifestIds", at, fmt::format("manifest id \"{}\" must be digits only", id)});
    } else if (!fits<std::uint64_t>(id)) {
      problems.push_back({"manifestIds", at, fmt::format("manifest id {} is not a manifest id", id)});
    }
  }
  // With no depots and no manifests the counts match, so an empty input gets only the "give at
  // least one depot id" problem.
  if (manifestIds.size() != depotIds.size()) {
    problems.push_back({"manifestIds", -1,
                        fmt::format("{} depot ids and {} manifest ids: give one manifest id per depot",
                                    depotIds.size(), manifestIds.size())});
  }
  return problems;
}

// Problems with an index get labels such as "depotIds[1]". A problem with index -1 keeps the bare
// field name, such as "manifestIds". The fields keep the order of the problems.
base::Error refusalOf(const std::vector<CustomVersionProblem>& problems) {
  std::vector<base::FieldProblem> fields;
  fields.reserve(problems.size());
  for (const auto& p : problems) {
    fields.push_back({p.index >= 0 ? fmt::format("{}[{}]", p.field, p.index) : p.field, p.text});
  }
  return base::Error(base::ErrorKind::kInvalidArgument, std::move(fields));
}

struct CustomVersionStore::Loaded {
  std::vector<CustomVersion> versions;
};

CustomVersionStore::CustomVersionStore(std::string dataDir) : dataDir_(std::move(dataDir)) {}

// A missing file counts as an empty list, which is the first-run case and is not an error. Any
// other stat error, an oversized file, a read failure or a document that is not a JSON object is a
// failure. Add, AddAll and Remove stop on that failure before save, so they never replace a file
// they could not read.
base::Result<CustomVersionStore::Loaded> CustomVersionStore::load() const {
  Loaded loaded;
  const fs::path file = fs::path(dataDir_) / kCustomVersionsFileName;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return loaded;
    return base::failf("cannot read {}: {}", file.string(), base::sysError(ec));
  }
  if (size > kMaxFileBytes) return base::failf("{} is larger than {} bytes", file.string(), kMaxFileBytes);
  auto text = base::readWholeFile(file);
  if (!text) return base::failf("cannot read {}", file.string());
  // The call is made without exceptions, so bad JSON comes back as a discarded value rather than a
  // throw.
  Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::failf("{} does not parse", file.string());
  auto list = doc.find("versions");
  // A document with no "versions" array loads as empty rather than failing, and the next save
  // replaces it.
  if (list == doc.end() || !list->is_array()) return loaded;
  for (const auto& e : *list) {
    // Anything unusable is skipped rather than failing the load, so one bad entry does not hide
    // the others.
    if (!e.is_object()) continue;
    // A key that is missing or not a string reads as "". The checks below then usually reject the
    // entry because of it.
    auto field = [&](const char* key) {
      auto it = e.find(key);
      return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    CustomVersion v;
    v.folderName = field("folderName");
    v.name = field("name");
    v.id = field("id");
    auto depots = e.find("depotIds");
    auto manifests = e.find("manifestIds");
    if (depots == e.end() || manifests == e.end() || !isTextList(*depots) || !isTextList(*manifests)) continue;
    v.depotIds = depots->get<std::vector<std::string>>();
    v.manifestIds = manifests->get<std::vector<std::string>>();
    // Files from before branches and imports hold neither: public, added by hand.
    if (auto b = field("branch"); !b.empty()) v.branch = b;
    // Any other value, or none at all, leaves the default "custom".
    if (field("source") == "imported") v.source = "imported";
    v.date = field("date");
    if (!validBranch(v.branch)) continue;
    // The same rules as on the way in; the file may have been edited.
    if (!game::isValidName(v.folderName) || v.id != v.name || v.name != trim(v.name)) continue;
    // No taken set is passed here, so names repeated within the file are not dropped by load.
    if (!checkCustomVersion(v.name, v.depotIds, v.manifestIds).empty()) continue;
    loaded.versions.push_back(std::move(v));
  }
  return loaded;
}

// Writes every game's versions, not only the one being changed, because load always returns the
// full list. Each entry is written with all eight keys in a fixed order, which ordered_json keeps.
base::Result<void> CustomVersionStore::save(const Loaded& loaded) const {
  Json list = Json::array();
  for (const auto& v : loaded.versions) {
    list.push_back({{"folderName", v.folderName},
                    {"id", v.id},
                    {"name", v.name},
                    {"depotIds", v.depotIds},
                    {"manifestIds", v.manifestIds},
                    {"branch", v.branch},
                    {"source", v.source},
                    {"date", v.date}});
  }
  std::error_code ec;
  // Creates the data folder first, so the first Add works even when the folder does not exist yet.
  fs::create_directories(dataDir_, ec);
  if (ec) return base::failf("cannot create {}: {}", dataDir_, base::sysError(ec));
  const Json doc = {{"versions", list}};
  // The file is written with mode 0600, as the restart test checks. The JSON is indented by two
  // spaces and ends with a newline.
  return base::writeFileDurably(fs::path(dataDir_) / kCustomVersionsFileName, doc.dump(2) + "\n", 0600);
}

// A file that cannot be read gives an empty list, the same result as a game with no versions.
// Entries are moved out of the local copy, which is discarded afterwards.
std::vector<CustomVersion> CustomVersionStore::List(const std::string& folderName) const {
  base::MutexLock lock(mutex_);
  std::vector<CustomVersion> out;
  auto loaded = load();
  if (!loaded) return out;
  for (auto& v : loaded->versions) {
    if (v.folderName == folderName) out.push_back(std::move(v));
  }
  return out;
}

// std::map orders games by folder name. Within a game the file's order is kept.
std::map<std::string, std::vector<CustomVersion>> CustomVersionStore::ListAll() const {
  base::MutexLock lock(mutex_);
  std::map<std::string, std::vector<CustomVersion>> out;
  auto loaded = load();
  if (!loaded) return out;
  for (auto& v : loaded->versions) {
    std::string folder = v.folderName;
    out[std::move(folder)].push_back(std::move(v));
  }
  return out;
}

// Returns a copy of the stored entry, which has the trimmed name and ids, branch "public" and
// source "custom".
base::Result<CustomVersion> CustomVersionStore::Add(const std::string& folderName, std::string_view name,
                                                    const std::vector<std::string>& depotIds,
                                                    const std::vector<std::string>& manifestIds,
                                                    const std::set<std::string>& taken) {
  // The game's folder name is checked before the lock and the file read, so a name such as "../x"
  // is refused without touching disk.
  if (auto ok = game::checkName(folderName); !ok) return base::fail(ok.error());
  base::MutexLock lock(mutex_);
  auto loaded = load();
  if (!loaded) return base::failf("failed to add version: {}", loaded.error());
  // Names already used by this game in the file are added to the caller's taken set. Other games'
  // ids are ignored, so "Season 3" may exist once per game.
  std::set<std::string> ids = taken;
  for (const auto& v : loaded->versions) {
    if (v.folderName == folderName) ids.insert(v.id);
  }
  if (auto problems = checkCustomVersion(name, depotIds, manifestIds, ids); !problems.empty()) {
    return base::fail(refusalOf(problems));
  }
  CustomVersion v;
  v.folderName = folderName;
  v.name = trimmedName(name);
  v.id = v.name;
  v.depotIds = trimmedAll(depotIds);
  v.manifestIds = trimmedAll(manifestIds);
  // The entry is copied here because v is also returned to the caller.
  loaded->versions.push_back(v);
  if (auto saved = save(*loaded); !saved) return base::failf("failed to add version: {}", saved.error());
  return v;
}

// The file is written only after every given version has passed, so one refusal leaves the file
// unchanged. Unlike Add, only the first problem's text is reported, prefixed with the version's
// name.
base::Result<void> CustomVersionStore::AddAll(const std::string& folderName, const std::vector<CustomVersion>& versions,
                                              const std::set<std::string>& taken) {
  if (auto ok = game::checkName(folderName); !ok) return base::fail(ok.error());
  base::MutexLock lock(mutex_);
  auto loaded = load();
  if (!loaded) return base::failf("failed to add versions: {}", loaded.error().text());
  std::set<std::string> ids = taken;
  for (const auto& v : loaded->versions) {
    if (v.folderName == folderName) ids.insert(v.id);
  }
  for (const auto& given : versions) {
    if (auto problems = checkCustomVersion(given.name, given.depotIds, given.manifestIds, ids); !problems.empty()) {
      return base::failf(base::ErrorKind::kInvalidArgument, "version \"{}\": {}", given.name, problems.front().text);
    }
    if (!validBranch(given.branch)) {
      return base::failf(base::ErrorKind::kInvalidArgument, "version \"{}\": \"{}\" is not a branch name", given.name,
                         given.branch);
    }
    // Copied from the given version, so its branch, source and date are stored as given. The name
    // and ids are replaced with their trimmed forms.
    CustomVersion v = given;
    v.folderName = folderName;
    v.name = trimmedName(given.name);
    v.id = v.name;
    v.depotIds = trimmedAll(given.depotIds);
    v.manifestIds = trimmedAll(given.manifestIds);
    // Later entries in the same call are checked against this id, so two given versions with the
    // same name refuse the whole batch.
    ids.insert(v.id);
    loaded->versions.push_back(std::move(v));
  }
  // A load failure returns before this point, so a file that does not parse is left as it was.
  if (auto saved = save(*loaded); !saved) return base::failf("failed to add versions: {}", saved.error().text());
  return {};
}

// The id is compared exactly, without trimming. Only the first entry matching both the game and
// the id is erased.
base::Result<void> CustomVersionStore::Remove(const std::string& folderName, const std::string& versionId) {
  base::MutexLock lock(mutex_);
  auto loaded = load();
  if (!loaded) return base::failf("failed to remove version: {}", loaded.error());
  auto& list = loaded->versions;
  auto it = std::find_if(list.begin(), list.end(), [&](const CustomVersion& v) {
    return v.folderName == folderName && v.id == versionId;
  });
  if (it == list.end()) return base::failf("no added version \"{}\" of {}", versionId, folderName);
  list.erase(it);
  if (auto saved = save(*loaded); !saved) return base::failf("failed to remove version: {}", saved.error());
  return {};
}

}  // namespace app
