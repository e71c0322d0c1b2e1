#pragma once

// The self-updater: asks the version endpoint for the latest version and, when it is another one,
// downloads that executable beside the running one, checks its Ed25519 signature against the key
// built into the program, keeps the running executable under its ".old" name, puts the new one in
// its place and restarts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "utils/http.h"

namespace update {

// The running version ("v1.1.2").
std::string_view currentVersion();
// The PEM of the update key built into the program; empty when the build has none.
std::string_view builtInPublicKey();

inline constexpr std::string_view kVersionPath = "/kavrimonde/version.json";
inline constexpr std::uint64_t kMinimumUpdateBytes = 1000000;
inline constexpr std::size_t kSignatureBytes = 64;
// What the update task says, once, when it cannot replace the executable.
inline constexpr std::string_view kManagedInstallText = "installed by the package manager: updates come from it";

// The version record; unknown keys are ignored, missing keys are empty.
struct VersionResponse {
  std::string version;
  std::string downloadUrlWindows;
  std::string downloadUrlLinux;
  std::string releaseNotes;
};

// The first JSON value of body as a version record.
base::Result<VersionResponse> parseVersionResponse(std::string_view body);

struct UpdateInfo {
  bool updateAvailable = false;
  std::string currentVersion;
  std::string latestVersion;
  std::string downloadUrl;
  std::string releaseNotes;
};

// Any version text other than the current one (either without one leading "v") is an update; an
// empty text is none. Versions have no order.
bool isOtherVersion(std::string_view latest, std::string_view current);

// Whether an Ed25519 signature made with the key of publicKeyPem covers data exactly.
base::Result<void> verifySignature(std::string_view publicKeyPem, std::string_view data,
                                   std::string_view signature);

// Whether this user can put a new file in the executable's place: the folder and the file are
// writable for it, and no package's file list names the executable (root can write anything, but
// a file the package manager installed must be updated by it).
bool canReplace(const std::filesystem::path& executable, const std::vector<std::filesystem::path>& packageLists);

// Starts the new executable and ends this process; tests put a recorder in its place.
class Restarter {
 public:
  virtual ~Restarter() = default;
  virtual void Restart(const std::filesystem::path& executable) = 0;
};

// Starts the file with no arguments, does not wait for it, and ends the process with status 0.
std::shared_ptr<Restarter> processRestarter();

struct Settings {
  // "host" or "host:port" of the version endpoint; empty: the program has none and never updates.
  std::string versionHost;
  std::string currentVersion = std::string(update::currentVersion());
  // Trust and proxy for both exchanges; neither gets an overall time limit.
  utils::HttpSettings http;
  std::string publicKeyPem = std::string(builtInPublicKey());
  // The running executable; empty: the one this process runs.
  std::filesystem::path executable;
  // File lists of installed packages (one path a line) that may name the executable.
  std::vector<std::filesystem::path> packageLists = {"/var/lib/dpkg/info/kavrimonde.list"};
  // A download beyond this is refused.
  std::uint64_t maxDownloadBytes = std::uint64_t{1} << 30;
  // Called once the download has been checked, before the swap; what it returns is held until the
  // restart (or the failure). The application waits there until no download and no play session runs.
  std::function<std::shared_ptr<void>(std::stop_token)> holdIdle;
  // Where the update task's line goes.
  std::function<void(const std::string&)> print;
};

class Updater {
 public:
  Updater(Settings settings, std::shared_ptr<Restarter> restarter);

  bool HasVersionHost() const { return !settings_.versionHost.empty(); }

  // A stop request abandons the exchanges (and the wait for idleness); nothing is changed then.
  base::Result<UpdateInfo> CheckForUpdates(std::stop_token stop = {}) const;
  // Returns only in tests (when the restarter does not end the process) or on failure. The
  // download goes to a new file beside the executable ("<name>.update.XXXXXX", made exclusively,
  // never through a link) and is checked from that open file.
  base::Result<void> ApplyUpdate(const std::string& address, std::stop_token stop = {}) const;

  // The start-up update task: check, and install what the check found. An executable that this
  // user cannot replace is left alone: the task says so once and asks nothing.
  void RunUpdateTask(std::stop_token stop = {}) const;

 private:
  base::Result<std::filesystem::path> runningExecutable() const;
  // Of the open download fd (named name in errors).
  base::Result<void> checkSignature(const std::string& address, int fd, const std::string& name,
                                    std::stop_token stop) const;

  Settings settings_;
  std::shared_ptr<Restarter> restarter_;
  utils::HttpClient checkClient_;
  utils::HttpClient downloadClient_;
};

}  // namespace update
