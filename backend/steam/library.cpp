/*
 * Finds the apps Steam has installed by listing the "appmanifest_<id>.acf" files in the steamapps
 * folder of the main Steam folder and of each further library that its libraryfolders.vdf names.
 * librariesOf builds the library list (main first, then vdf entries that are not the main folder
 * under another case or through a link), appIDsIn turns each library's file names into ids, and
 * GetInstalledApps reads each manifest through a caller-given reader, keeping an id only from the
 * first library that holds it. ReadAppManifest parses the KeyValues text under size and depth
 * limits and picks out AppState fields and InstalledDepots. Missing folders or an unreadable vdf
 * give shorter lists rather than errors.
 */
#include "steam/library.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <set>

#include "base/file_io.h"
#include "base/path.h"
#include "base/syserror.h"
#include "utils/keyvalues.h"

namespace steam {
namespace {

namespace fs = std::filesystem;

// An all-white-space input gives an empty view; otherwise the span from the first to the last
// non-white-space character, so "  a b \r" gives "a b".
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  // The cast to unsigned char keeps std::tolower defined for bytes above 127; this lets "PATH"
  // match "path".
  return std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

// Builds a new string: g++ 12 warns falsely (-Wrestrict) on std::string::replace here.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  // The search restarts after each replaced match, so a replacement never forms a new match: three
  // backslashes with from "\\" and to "\" give two.
  for (size_t at = s.find(from); at != std::string_view::npos; at = s.find(from)) {
    out.append(s.substr(0, at)).append(to);
    s.remove_prefix(at + from.size());
  }
  out.append(s);
  return out;
}

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The listed library is the Steam folder itself: equal as text without regard to case, or the same
// folder reached by another name (~/.steam/steam is a link to ~/.local/share/Steam).
bool sameLibrary(const std::string& library, const std::string& steamPath) {
  // Both sides are cleaned and lowered, so a trailing separator or other letter case still
  // matches.
  if (lowered(base::cleanPath(library)) == lowered(base::cleanPath(steamPath))) return true;
  std::error_code ec;
  // The error_code overload does not throw; a library that does not exist compares as different.
  return fs::equivalent(library, steamPath, ec) && !ec;
}

// The app ids of a library's "appmanifest_<id>.acf" files, in ascending file-name order.
std::vector<std::string> appIDsIn(const std::string& library) {
  std::vector<std::string> ids;
  std::error_code ec;
  // A library without a listable steamapps folder gives no ids.
  fs::directory_iterator it(fs::path(library) / "steamapps", ec);
  if (ec) return ids;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code typeEc;
    // A folder named like a manifest is skipped; if its type cannot be read it counts as a file.
    if (it->is_directory(typeEc)) continue;
    names.push_back(it->path().filename().string());
  }
  // Byte order, not numeric: "440" comes before "70".
  std::sort(names.begin(), names.end());
  constexpr std::string_view prefix = "appmanifest_", suffix = ".acf";
  for (const auto& name : names) {
    // "appmanifest_.acf" is 16 bytes, exactly prefix plus suffix, so requiring more guarantees an
    // id of at least one character; the id is not checked to be digits.
    if (name.size() <= prefix.size() + suffix.size()) continue;  // an empty id names no app
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    ids.push_back(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
  }
  return ids;
}

// The main library, then those "libraryfolders.vdf" lists that are not the Steam folder itself.
std::vector<std::string> librariesOf(const std::string& steamPath) {
  std::vector<std::string> libraries{steamPath};
  // Without a readable vdf only the main library is listed.
  if (auto vdf = base::readWholeFile(fs::path(steamPath) / "steamapps" / "libraryfolders.vdf")) {
    for (auto& library : parseLibraryFolderLines(*vdf)) {
      // Only the Steam folder itself is dropped; a library listed twice stays twice and its ids
      // repeat.
      if (!sameLibrary(library, steamPath)) libraries.push_back(std::move(library));
    }
  }
  return libraries;
}

// A whole decimal number, nothing around it.
template <typename T>
bool parseDecimal(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars already fails on overflow and on leading signs or spaces; the end check also
  // rejects trailing text such as "12x".
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// An app manifest is a few hundred bytes; anything near this is not one.
constexpr std::size_t kMaxAppManifestBytes = 1024 * 1024;

}  // namespace

std::vector<std::string> parseLibraryFolderLines(std::string_view vdf) {
  std::vector<std::string> libraries;
  while (!vdf.empty()) {
    auto nl = vdf.find('\n');
    std::string_view line = trim(vdf.substr(0, nl));
    // A last line without a newline is still handled; the loop ends once the text is used up.
    vdf = nl == std::string_view::npos ? std::string_view{} : vdf.substr(nl + 1);
    // The closing quote must follow the key, so "pathx" is not taken.
    if (!startsWithNoCase(line, "\"path\"")) continue;
    // Parts between double quotes: "", key, white space, the value (which keeps later quotes).
    std::string_view rest = line;
    size_t q1 = rest.find('"');
    size_t q2 = rest.find('"', q1 + 1);
    // For "path"  "D:\\x" the quotes are at 0 and 5 and the value's opening quote at 8; a line
    // without that third quote is passed over.
    size_t q3 = q2 == std::string_view::npos ? q2 : rest.find('"', q2 + 1);
    if (q3 == std::string_view::npos) continue;
    std::string value(rest.substr(q3 + 1));
    // Only one trailing quote is removed, so inner quotes stay ("a"b" gives a"b) and a value
    // without its closing quote is kept whole.
    if (!value.empty() && value.back() == '"') value.pop_back();
    if (value.empty()) continue;  // would name the working folder
    // Escaped backslashes become single: E:\\Games in the file gives E:\Games.
    libraries.push_back(replaceAll(value, "\\\\", "\\"));
  }
  return libraries;
}

std::vector<std::string> GetInstalledAppIDs(const std::string& steamPath) {
  std::vector<std::string> ids;
  // An empty Steam path gives nothing, not the apps under the working folder.
  if (steamPath.empty()) return ids;
  for (const auto& library : librariesOf(steamPath)) {
    for (auto& id : appIDsIn(library)) ids.push_back(std::move(id));
  }
  return ids;
}

base::Result<AppManifest> ReadAppManifest(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return base::failf("cannot read {}: {}", path, base::sysError(ec));
  // The size is checked before the read, so an oversized file is never loaded; the parser gets the
  // same cap.
  if (size > kMaxAppManifestBytes) return base::failf("{} is too large for an app manifest", path);
  auto text = base::readWholeFile(path);
  if (!text) return base::failf("cannot read {}", path);
  utils::KeyValuesLimits limits;
  limits.maxBytes = kMaxAppManifestBytes;
  limits.maxDepth = 16;
  auto kv = utils::ParseKeyValues(*text, limits);
  if (!kv) return base::failf("bad app manifest {}: {}", path, kv.error());
  const utils::KeyValue* state = kv->child("AppState");
  // An "AppState" that is a plain value rather than a section is rejected too.
  if (state == nullptr || !state->section) return base::failf("bad app manifest {}: no AppState", path);
  AppManifest m;
  m.appId = state->text({"appid"});
  m.name = state->text({"name"});
  m.installDir = state->text({"installdir"});
  m.buildId = state->text({"buildid"});
  if (const utils::KeyValue* depots = state->child("InstalledDepots"); depots != nullptr && depots->section) {
    for (const utils::KeyValue& depot : depots->children) {
      std::uint32_t id = 0;
      std::uint64_t manifest = 0;
      // Plain values, keys that are not numbers and manifests that are not a whole uint64 are
      // skipped; a repeated depot id keeps its last manifest.
      if (!depot.section || !parseDecimal(depot.key, id) || !parseDecimal(depot.text({"manifest"}), manifest)) continue;
      m.installedDepots[id] = manifest;
    }
  }
  return m;
}

std::string InstallFolderOf(const InstalledApp& app) {
  const std::string_view dir = app.installDir;
  if (app.library.empty() || dir.empty() || dir == "." || dir == ".." ||
      dir.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return {};
  }
  return (fs::path(app.library) / "steamapps" / "common" / dir).string();
}

std::vector<InstalledApp> GetInstalledApps(const std::string& steamPath, const AppManifestReader& readManifest) {
  std::vector<InstalledApp> apps;
  if (steamPath.empty()) return apps;
  std::set<std::string> seen;
  for (const auto& library : librariesOf(steamPath)) {
    for (auto& id : appIDsIn(library)) {
      // The first library that lists an id wins; later copies are skipped before their manifest is
      // read.
      if (!seen.insert(id).second) continue;
      InstalledApp app;
      app.appId = id;
      app.library = library;
      const std::string file = (fs::path(library) / "steamapps" / ("appmanifest_" + id + ".acf")).string();
      // A manifest that does not read still names an installed app; its fields stay empty.
      if (auto m = readManifest(file); m && (m->appId.empty() || m->appId == id)) {
        app.name = std::move(m->name);
        app.installDir = std::move(m->installDir);
        app.buildId = std::move(m->buildId);
        app.installedDepots = std::move(m->installedDepots);
      }
      // Pushed in every case, with only appId and library when the manifest fails.
      apps.push_back(std::move(app));
    }
  }
  return apps;
}

}  // namespace steam
