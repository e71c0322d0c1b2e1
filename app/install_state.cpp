#include "app/install_state.h"

#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <vector>

#include "app/version_folder.h"

namespace app {
namespace fs = std::filesystem;

namespace {

std::uint64_t bytesBelow(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

}  // namespace

InstallState readInstallState(const std::string& versionPath) {
  InstallState s;
  const VersionState state = versionState(versionPath);
  s.needsRepair = state == VersionState::kNeedsRepair;
  s.downloaded = state == VersionState::kDownloaded;
  // Only a stored version has a size worth showing; a folder of a cut-off download has none yet.
  if (s.downloaded || s.needsRepair) s.bytes = bytesBelow(versionPath);
  return s;
}

InstallState InstallStates::Get(const std::string& versionPath) {
  std::uint64_t generation = 0;
  {
    base::MutexLock lock(mu_);
    if (auto it = states_.find(versionPath); it != states_.end()) return it->second;
    generation = generation_;
  }
  // Read outside the lock: a large version's walk must not hold up the other lookups. A refresh
  // meanwhile may have come after the change this read missed, so the read is then not kept.
  const InstallState read = read_(versionPath);
  base::MutexLock lock(mu_);
  if (generation == generation_) states_.try_emplace(versionPath, read);
  return read;
}

std::vector<InstallState> InstallStates::GetAll(const std::vector<std::string>& versionPaths) {
  std::vector<InstallState> out(versionPaths.size());
  std::vector<std::size_t> unknown;
  {
    base::MutexLock lock(mu_);
    for (std::size_t i = 0; i < versionPaths.size(); ++i) {
      if (auto it = states_.find(versionPaths[i]); it != states_.end()) {
        out[i] = it->second;
      } else {
        unknown.push_back(i);
      }
    }
  }
  for (std::size_t i : unknown) out[i] = Get(versionPaths[i]);
  return out;
}

void InstallStates::Refresh(const std::string& versionPath) {
  base::MutexLock lock(mu_);
  ++generation_;
  states_.erase(versionPath);
}

void InstallStates::RefreshGame(const std::string& gamePath) {
  std::string prefix = gamePath;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  base::MutexLock lock(mu_);
  ++generation_;
  std::erase_if(states_, [&](const auto& entry) { return entry.first.compare(0, prefix.size(), prefix) == 0; });
}

void InstallStates::RefreshAll() {
  base::MutexLock lock(mu_);
  ++generation_;
  states_.clear();
}

base::Result<steam::AppManifest> AppManifests::Read(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    base::MutexLock lock(mu_);
    entries_.erase(path);
    return steam::ReadAppManifest(path);
  }
  const auto same = [&](const struct stat& a) {
    return a.st_ino == st.st_ino && a.st_dev == st.st_dev && a.st_size == st.st_size &&
           a.st_mtim.tv_sec == st.st_mtim.tv_sec && a.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == st.st_ctim.tv_sec && a.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
  };
  {
    base::MutexLock lock(mu_);
    if (auto it = entries_.find(path); it != entries_.end() && same(it->second.st)) return it->second.manifest;
  }
  auto read = steam::ReadAppManifest(path);
  const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_ctim.tv_sec) +
                                                             std::chrono::nanoseconds(st.st_ctim.tv_nsec));
  base::MutexLock lock(mu_);
  if (read && changed + settle_ < std::chrono::system_clock::now()) {
    entries_.insert_or_assign(path, Entry{st, *read});
  } else {
    entries_.erase(path);
  }
  return read;
}

}  // namespace app
