/*
 * Works out the per-user data folder from XDG_CONFIG_HOME and HOME, and creates folders one path
 * step at a time with mkdir. MakePrivateFolder runs MakeFolders and then narrows the last folder's
 * mode to 0700 when the process owns it.
 */
#include "utils/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/path.h"
#include "base/syserror.h"

namespace utils {
namespace {

constexpr const char* kAppFolder = "Kavrimonde";
constexpr const char* kFallback = "KavrimondeData";

// A null pointer or an empty string is never absolute, because an empty string's first character
// is the terminating NUL.
bool absolute(const char* value) { return value != nullptr && value[0] == '/'; }

}  // namespace

std::string dataDirFrom(const char* xdgConfigHome, const char* home) {
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored; a relative HOME would
  // make the folder depend on the working folder, which is what the fallback already does.
  if (absolute(xdgConfigHome)) return base::joinPath(xdgConfigHome, kAppFolder);
  if (absolute(home)) return base::joinPath(home, std::string(".config/") + kAppFolder);
  return kFallback;
}

std::string GetDataDir() { return dataDirFrom(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")); }

base::Result<void> MakeFolders(const std::filesystem::path& folder) {
  std::filesystem::path prefix;
  // For an absolute path the first step is "/", which fails with EEXIST and passes as an existing
  // directory. A relative path is created below the working folder.
  for (const auto& part : folder) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    const int err = errno;
    std::error_code ec;
    // The error_code form keeps is_directory from throwing. EEXIST on something that is not a
    // directory is reported as ENOTDIR, so the message reads "not a directory".
    if (err == EEXIST && std::filesystem::is_directory(prefix, ec)) continue;
    return base::failf("mkdir {}: {}", prefix.string(), base::sysError(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

base::Result<void> MakePrivateFolder(const std::filesystem::path& folder) {
  if (auto made = MakeFolders(folder); !made) return made;
  struct stat st {};
  // lstat describes the last entry itself, not the target of a symbolic link there.
  if (::lstat(folder.c_str(), &st) != 0) return base::failf("stat {}: {}", folder.string(), base::sysError(errno));
  // The mask 07777 also takes in the setuid, setgid and sticky bits, so any of them triggers a
  // chmod. A folder owned by someone else is left as it is, and that counts as success.
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return base::failf("chmod {}: {}", folder.string(), base::sysError(errno));
  }
  return {};
}

}  // namespace utils
