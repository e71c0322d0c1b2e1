#include "app/install_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/core.h>

#include "app/version_trust.h"
#include "base/path.h"
#include "base/syserror.h"
#include "utils/paths.h"

namespace app {
namespace fs = std::filesystem;

namespace {

// The folder a path names, links resolved as far as they exist; spelled out when that fails.
std::string canonical(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) p = fs::absolute(path, ec);
  return base::cleanPath(p.string());
}

}  // namespace

InstallFolder::InstallFolder(InstallFolderParts parts) : parts_(std::move(parts)) {}

Config InstallFolder::GetSettings() const { return parts_.config->Load(); }

base::Result<void> InstallFolder::SaveSettings(const Config& config) {
  if (auto ok = checkSettings(config); !ok) return ok;
  const bool folderChanged = config.installDir != parts_.config->Load().installDir;
  if (folderChanged) {
    if (auto ok = ownInstallFolder(config.installDir); !ok) {
      return base::failf("the install folder stays {}: {}", parts_.config->Load().installDir, ok.error());
    }
  }
  auto saved = parts_.config->Save(config);
  // Another install folder holds other versions.
  if (folderChanged) parts_.states->RefreshAll();
  if (saved && parts_.saved) parts_.saved(config);
  return saved;
}

std::string InstallFolder::PromptDirectoryPicker() {
  auto ctx = parts_.context();
  if (!ctx) return "";
  return ctx->PickFolder("Select New Install Directory");
}

namespace {

// The new install folder made and fit to take the versions, before anything moves.
base::Result<void> prepareFolder(const std::string& dir) {
  if (auto made = utils::MakeFolders(dir); !made) return base::failf("cannot create {}: {}", dir, made.error());
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::failInvalidf("newDir", "{} is not a folder", dir);
  // access(2) says yes to root whatever the file system; a real file says what a move would meet.
  const std::string probe = base::joinPath(dir, ".kavrimonde-write-test");
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::failf("cannot write into {}: {}", dir, base::sysError(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < 5; ++i) out += fmt::format("{}{}", i ? ", " : "", names[i]);
  if (names.size() > 5) out += fmt::format(" and {} more", names.size() - 5);
  return out;
}

}  // namespace

base::Result<void> InstallFolder::MigrateDirectory(const std::string& newDir) {
  if (newDir.empty()) return base::failInvalid("newDir", "no directory specified");
  // A relative folder would land under whatever folder the program was started in.
  if (newDir.front() != '/')
    return base::failInvalidf("newDir", "the install folder must be an absolute path: {}", newDir);
  auto busy = parts_.activity->Begin(Work::kMigration);
  if (!busy) return base::failf("cannot move the install folder now: {}", busy.error());
  Config config = parts_.config->Load();
  if (newDir == config.installDir) return {};
  const std::string from = canonical(config.installDir);
  const std::string to = canonical(newDir);
  if (from == to) return {};
  if (base::isSameOrInside(to, from)) {
    return base::failInvalidf("newDir", "cannot move the install folder into itself: {} is inside {}", newDir,
                              config.installDir);
  }
  if (base::isSameOrInside(from, to)) {
    return base::failInvalidf("newDir",
                              "cannot move the install folder into {}: the install folder {} is inside it",
                              newDir, config.installDir);
  }
  if (auto ready = prepareFolder(newDir); !ready) {
    return base::failf("the install folder stays {}: {}", config.installDir, ready.error());
  }
  if (auto ok = ownInstallFolder(newDir); !ok) {
    return base::failf("the install folder stays {}: {}", config.installDir, ok.error());
  }

  struct stat st;
  const bool oldMissing = ::stat(config.installDir.c_str(), &st) != 0 && errno == ENOENT;
  std::vector<std::string> before;
  std::vector<MoveFailure> failures;
  // Moved, half moved or not: what the list read of either folder is read again.
  struct RefreshAtEnd {
    InstallStates& states;
    ~RefreshAtEnd() { states.RefreshAll(); }
  } refreshAtEnd{*parts_.states};
  if (!oldMissing) {
    std::error_code ec;
    for (fs::directory_iterator it(config.installDir, ec), end; !ec && it != end; it.increment(ec)) {
      before.push_back(it->path().filename().string());
    }
    std::sort(before.begin(), before.end());
    failures = moveFolderContents(config.installDir, newDir, rename_);
  }
  if (failures.empty()) {
    const std::string oldDir = config.installDir;
    config.installDir = newDir;
    if (auto saved = parts_.config->Save(config); !saved) {
      return base::failf("the files moved to {}, but the setting still names {}: {}", newDir, oldDir, saved.error());
    }
    return {};
  }

  // The setting keeps naming the old folder; the person learns where each entry is now.
  std::vector<std::string> moved;
  for (const auto& name : before) {
    struct stat entry;
    if (::lstat(base::joinPath(config.installDir, name).c_str(), &entry) != 0 && errno == ENOENT) moved.push_back(name);
  }
  std::string detail;
  for (std::size_t i = 0; i < failures.size() && i < 5; ++i) {
    detail += fmt::format("{}{}: {}", i ? "; " : "", failures[i].path, failures[i].cause);
  }
  if (failures.size() > 5) detail += fmt::format("; and {} more", failures.size() - 5);
  // Of the first entry's kind, as a wrap of one failure would be: a full disk reads as no_space.
  return base::failf(
      failures.front().cause.kind(), "the install folder stays {}: {} entries could not be moved to {}: {}{}",
      config.installDir, failures.size(), newDir, detail,
      moved.empty() ? std::string() : fmt::format(" (moved there already: {})", listed(moved)));
}

}  // namespace app
