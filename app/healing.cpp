/*
 * Writes and reads the session marker, a compact JSON object naming a play session's game folder
 * and version, and lists the processes whose working folder or executable lies in a given folder,
 * from the cwd and exe links under a proc-style directory. What sessionMarkerText writes,
 * parseSessionMarker reads back.
 */
#include "app/healing.h"

#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

namespace app {
namespace fs = std::filesystem;

std::string sessionMarkerText(const ActiveSession& session) {
  nlohmann::ordered_json j;
  j["gameFolderName"] = session.gameFolderName;
  j["versionName"] = session.versionName;
  // Invalid UTF-8 in a name is replaced rather than throwing; ordered_json keeps gameFolderName
  // first.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ActiveSession> parseSessionMarker(std::string_view text) {
  // Parsed without exceptions: bad text comes back discarded.
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  ActiveSession session;
  if (j.is_null()) return session;
  if (!j.is_object()) return std::nullopt;
  for (auto [key, out] : {std::pair{"gameFolderName", &session.gameFolderName},
                          std::pair{"versionName", &session.versionName}}) {
    auto it = j.find(key);
    // A missing or null key leaves that name empty; any other non-string, e.g. {"versionName":3},
    // fails the whole marker.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return session;
}

namespace {

bool inside(std::string path, const std::string& folder) {
  // The kernel marks an executable removed since its start.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  if (path.compare(0, folder.size(), folder) != 0) return false;
  // The match must end on a path boundary: "/g/A" holds "/g/A/x" but not "/g/AB".
  return path.size() == folder.size() || path[folder.size()] == '/';
}

}  // namespace

std::vector<int> processesInside(const std::string& procDir, const std::string& folder) {
  std::error_code ec;
  // Resolved as the kernel resolves the links it is compared with; lexical when that fails.
  std::string wanted = fs::weakly_canonical(folder, ec).string();
  if (ec || wanted.empty()) wanted = fs::path(folder).lexically_normal().string();
  while (wanted.size() > 1 && wanted.back() == '/') wanted.pop_back();

  std::vector<int> found;
  const int self = static_cast<int>(::getpid());
  for (fs::directory_iterator it(procDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only process ids: digits, at most nine, so stoi cannot overflow.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) continue;
    const int pid = std::stoi(name);
    if (pid == self) continue;
    for (const char* link : {"cwd", "exe"}) {
      std::error_code linkEc;
      const fs::path target = fs::read_symlink(it->path() / link, linkEc);
      if (!linkEc && inside(target.string(), wanted)) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

}  // namespace app
