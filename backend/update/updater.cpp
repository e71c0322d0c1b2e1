/*
 * Checks a version endpoint for a different release and replaces the running Linux executable in
 * place with a signed download, then restarts it. CheckForUpdates fetches and parses the JSON
 * record; ApplyUpdate streams the download into a fresh file beside the executable, fetches the
 * detached ".sig", verifies it with the built-in Ed25519 key over the mapped file, then swaps
 * files with two renames that keep the previous executable as ".old". RunUpdateTask chains these
 * after canReplace rules out unwritable or package-managed installs. Both HTTP clients share one
 * settings copy and differ only in body cap; the Restarter receives control last.
 */
#include "update/updater.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/syserror.h"
#include "utils/process.h"
#include "version.h"

namespace update {

// Defined in the generated update_key.cpp.
extern const char* const kBuiltInPublicKey;

namespace {

namespace fs = std::filesystem;
using base::fail;
using base::failf;
using base::Result;

// Appends to the whole path text rather than replacing an extension: "/opt/app" plus ".old" gives
// "/opt/app.old".
std::string withSuffix(const fs::path& p, std::string_view suffix) {
  return p.string() + std::string(suffix);
}

// Strips at most one leading 'v', so "v1.2" and "1.2" compare equal while "vv1" becomes "v1".
std::string_view withoutV(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return v;
}

std::string renameError(const std::string& from, const std::string& to, int err) {
  return fmt::format("rename {} {}: {}", from, to, base::sysErrorText(err));
}

// Takes the settings by value and returns a modified copy: overall timeout zero and the given body
// cap, leaving the caller's settings untouched.
utils::HttpSettings unlimited(utils::HttpSettings http, std::size_t maxBody) {
  http.overallTimeout = std::chrono::milliseconds(0);
  http.maxBodyBytes = maxBody;
  return http;
}

// A read-only view of a whole open file.
class Mapping {
 public:
  // Unmaps only when Open made a mapping; an empty file is never mapped.
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  // The size is taken from fstat at call time. A zero-length file returns success with an empty
  // view, because mmap refuses a zero length.
  Result<void> Open(int fd, const std::string& name) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failf("{}: {}", name, base::sysError(errno));
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ == 0) return {};
    // A private read-only mapping shows the file's content without copying it into memory, however
    // large the download.
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return failf("{}: {}", name, base::sysError(errno));
    data_ = p;
    return {};
  }
  // Returns an empty view when nothing was mapped, so callers need not check for a null pointer.
  std::string_view bytes() const { return {static_cast<const char*>(data_), data_ ? size_ : 0}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Whether a package file list ("/usr/bin/kavrimonde", one path a line) names the file.
bool listed(const fs::path& list, const fs::path& file) {
  std::ifstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    if (line == file.string()) return true;
  }
  return false;
}

class ProcessRestarter final : public Restarter {
 public:
  void Restart(const fs::path& executable) override {
    utils::Command command;
    command.program = executable.string();
    // A failure to start is not reported: this process ends either way, and the next start of the
    // program is the new file.
    (void)utils::Start(command);
    // _exit ends the process without destructors or atexit handlers, so flushing every stdio
    // stream here is the only cleanup buffered output gets.
    std::fflush(nullptr);
    ::_exit(0);
  }
};

}  // namespace

std::string_view currentVersion() { return kavrimonde::kAppVersion; }
std::string_view builtInPublicKey() { return kBuiltInPublicKey; }

std::shared_ptr<Restarter> processRestarter() { return std::make_shared<ProcessRestarter>(); }

// Reads only the first JSON value and ignores whatever follows. A JSON null yields an all-empty
// record, which isOtherVersion then treats as no update; any other non-object is refused. Each of
// the four keys may be absent or null, unknown keys are ignored, and a non-string value fails
// naming its key.
Result<VersionResponse> parseVersionResponse(std::string_view body) {
  nlohmann::json j;
  try {
    // Stream extraction reads the first value and leaves whatever follows it.
    std::istringstream in{std::string(body)};
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return failf("invalid version record: {}", e.what());
  }
  VersionResponse r;
  if (j.is_null()) return r;
  if (!j.is_object()) return fail("invalid version record: not a JSON object");
  struct Field {
    const char* key;
    std::string* into;
  } fields[] = {{"version", &r.version},
                {"downloadUrlWindows", &r.downloadUrlWindows},
                {"downloadUrlLinux", &r.downloadUrlLinux},
                {"releaseNotes", &r.releaseNotes}};
  for (const auto& f : fields) {
    auto it = j.find(f.key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return failf("invalid version record: {} is not a string", f.key);
    *f.into = it->get<std::string>();
  }
  return r;
}

// Any difference counts, not only a newer version, so "1.3" against current "1.4" is true; "v1.4"
// against "1.4" is false, and an empty latest is never an update.
bool isOtherVersion(std::string_view latest, std::string_view current) {
  latest = withoutV(latest);
  return !latest.empty() && latest != withoutV(current);
}

// Checks in order: a key is present, it parses as an Ed25519 PEM public key, the signature has
// exactly kSignatureBytes, then one one-shot verification over all the data. Ed25519 in OpenSSL
// needs the one-shot EVP_DigestVerify with no digest named. Every failure has kind kRefused.
Result<void> verifySignature(std::string_view publicKeyPem, std::string_view data,
                             std::string_view signature) {
  if (publicKeyPem.empty())
    return fail(base::ErrorKind::kRefused, "update refused: no update key is built into this program");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return fail(base::ErrorKind::kRefused,
                "update refused: the update key of this program is not an Ed25519 public key");
  }
  if (signature.size() != kSignatureBytes) {
    return failf(base::ErrorKind::kRefused, "update refused: the signature has {} bytes, not {}",
                 signature.size(), kSignatureBytes);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return fail(base::ErrorKind::kRefused, "update refused: the signature check could not be set up");
  }
  const int ok =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // Any result other than 1 is refused, covering both a mismatched signature and an internal
  // error.
  if (ok != 1)
    return fail(base::ErrorKind::kRefused,
                "update refused: the download is not signed by the maker of this program");
  return {};
}

// Needs write and search rights on the folder, where the temporary file and both renames happen,
// and write rights on the executable itself; an executable named in any package list is left to
// the package manager. An empty parent path means the current folder.
bool canReplace(const fs::path& executable, const std::vector<fs::path>& packageLists) {
  const fs::path folder = executable.parent_path().empty() ? fs::path(".") : executable.parent_path();
  // The effective user's rights; a read-only file system fails both for root too.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
  if (::faccessat(AT_FDCWD, executable.c_str(), W_OK, AT_EACCESS) != 0) return false;
  for (const auto& list : packageLists) {
    if (listed(list, executable)) return false;
  }
  return true;
}

// The version record is capped at 1 << 20 = 1,048,576 bytes.
Updater::Updater(Settings settings, std::shared_ptr<Restarter> restarter)
    : settings_(std::move(settings)),
      restarter_(std::move(restarter)),
      checkClient_(unlimited(settings_.http, std::size_t{1} << 20)),
      downloadClient_(unlimited(settings_.http, 4096)) {}

// A configured executable path takes precedence; otherwise the target of /proc/self/exe, the
// running binary's path.
Result<fs::path> Updater::runningExecutable() const {
  if (!settings_.executable.empty()) return settings_.executable;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return failf("failed to locate running executable: {}", base::sysError(ec));
  return exe;
}

// Only the Linux download URL is taken. Fails early when the build has no version host, without
// any request.
Result<UpdateInfo> Updater::CheckForUpdates(std::stop_token stop) const {
  if (settings_.versionHost.empty()) return fail("no version endpoint is set in this build");
  auto response = checkClient_.Get("https://" + settings_.versionHost + std::string(kVersionPath), {}, stop);
  // The status is not looked at while the body is a record; when it is not, the status says why.
  if (!response) return fail(response.error());
  auto record = parseVersionResponse(response->body);
  // A body that parses is used whatever the status; only a body that fails to parse under a
  // non-200 status takes its error kind from the status, so a 404 HTML page reports not-found with
  // the parse text.
  if (!record && response->status != 200)
    return fail(base::Error(response->statusKind(), record.error().text()));
  if (!record) return fail(record.error());
  UpdateInfo info;
  info.currentVersion = settings_.currentVersion;
  info.latestVersion = record->version;
  // This build runs on Linux: the Windows file could not replace it.
  info.downloadUrl = record->downloadUrlLinux;
  info.releaseNotes = record->releaseNotes;
  info.updateAvailable = isOtherVersion(record->version, settings_.currentVersion);
  return info;
}

// Downloads address plus ".sig" into memory, then verifies it against the whole file behind fd.
// Refusals raised by the size check pass through unchanged; other transport failures are wrapped
// as a refused update.
Result<void> Updater::checkSignature(const std::string& address, int fd, const std::string& name,
                                     std::stop_token stop) const {
  std::string signature;
  utils::HttpRequest request;
  request.url = address + ".sig";
  request.stop = stop;
  auto response = downloadClient_.Stream(request, [&](std::string_view bytes) -> Result<void> {
    // The cap applies to the running total across chunks, checked before appending, so at most
    // 4096 bytes are ever held.
    if (signature.size() + bytes.size() > 4096)
      return fail(base::ErrorKind::kRefused, "update refused: the signature file is too large");
    signature.append(bytes);
    return {};
  });
  if (!response) {
    if (response.error().is(base::ErrorKind::kRefused)) return fail(response.error());
    return failf("update refused: failed to fetch the signature: {}", response.error());
  }
  if (response->status != 200) {
    return failf(response->statusKind(), "update refused: failed to fetch the signature: HTTP status {}",
                 response->status);
  }
  Mapping mapped;
  if (auto ok = mapped.Open(fd, name); !ok) return failf("update refused: {}", ok.error());
  // Verifies against the bytes of this descriptor, which stay this process's file even if its name
  // is replaced meanwhile.
  return verifySignature(settings_.publicKeyPem, mapped.bytes(), signature);
}

// Order matters: locate the executable, require a key, require a replaceable install, download
// into a temporary file, set mode and fsync, check size and signature, close, let holdIdle run,
// then swap by renames and restart. Every failure before the first rename removes the temporary
// file and leaves the executable as it was.
Result<void> Updater::ApplyUpdate(const std::string& address, std::stop_token stop) const {
  auto exe = runningExecutable();
  if (!exe) return fail(exe.error());
  // Without a key no download can be checked, so none is fetched.
  if (settings_.publicKeyPem.empty())
    return fail(base::ErrorKind::kRefused, "update refused: no update key is built into this program");

  if (!canReplace(*exe, settings_.packageLists))
    return fail(base::ErrorKind::kRefused, std::string(kManagedInstallText));

  const std::string oldPath = withSuffix(*exe, ".old");
  std::string updatePath;

  // The file is made lazily on the first body chunk, so a request that fails before any body
  // leaves nothing on disk.
  base::UniqueFd out;
  // Records local file errors separately, because an error returned from the callback comes back
  // only through the transport's result and would otherwise read as a download failure.
  std::optional<base::Error> fileError;
  std::uint64_t written = 0;
  auto create = [&]() -> Result<void> {
    // A fresh name, made exclusively and never through a link: nothing planted beside the
    // executable can redirect the download. The mode is set once the bytes are all there.
    std::string name = withSuffix(*exe, ".update.XXXXXX");
    // mkostemp rewrites the XXXXXX in the buffer of name in place and creates the file exclusively
    // with mode 0600.
    out.reset(::mkostemp(name.data(), O_CLOEXEC | O_NOFOLLOW));
    if (!out) {
      return failf("failed to create update file: mkostemp {}: {}", name, base::sysError(errno));
    }
    updatePath = std::move(name);
    return {};
  };
  utils::HttpRequest request;
  request.url = address;
  request.stop = stop;
  auto response = downloadClient_.Stream(request, [&](std::string_view bytes) -> Result<void> {
    if (!out) {
      if (auto ok = create(); !ok) {
        fileError = ok.error();
        return ok;
      }
    }
    // The cap is checked against the running total before writing, so the file never grows past
    // maxDownloadBytes.
    if (written + bytes.size() > settings_.maxDownloadBytes) {
      fileError = base::Error(base::ErrorKind::kRefused,
                              fmt::format("failed to write update file: the download is larger than {} bytes",
                                          settings_.maxDownloadBytes));
      return fail(*fileError);
    }
    if (auto ok = base::writeAll(out.get(), bytes); !ok) {
      fileError = base::Error(ok.error().kind(), fmt::format("failed to write update file: write {}: {}",
                                                             updatePath, ok.error()));
      return fail(*fileError);
    }
    written += bytes.size();
    return {};
  });
  // Captured before discard resets out, which would otherwise hide whether a file exists to
  // remove.
  const bool created = out.valid();
  auto discard = [&] {
    out.reset();
    if (!updatePath.empty()) ::unlink(updatePath.c_str());
  };
  // Four cases: creation failed (its error), a write or size error after creation (discard, its
  // error), a transport failure midway (discard, write error), or failure before any body
  // (download error).
  if (!response) {
    // No file was made: nothing to discard.
    if (fileError && !created) return fail(*fileError);
    if (created) {
      discard();
      if (fileError) return fail(*fileError);
      return failf("failed to write update file: {}", response.error());
    }
    return failf("failed to download update: {}", response.error());
  }
  if (response->status != 200) {
    discard();
    return failf(response->statusKind(), "failed to download update: HTTP status {}", response->status);
  }
  // A 200 with an empty body still creates the file, so the size check below refuses it as too
  // small.
  if (!created) {
    if (auto ok = create(); !ok) return ok;
  }
  // The mode is set whatever the umask, and the bytes are on disk before anything is renamed.
  if (::fchmod(out.get(), 0755) != 0 || ::fsync(out.get()) != 0) {
    const int err = errno;
    discard();
    return failf("failed to write update file: {}: {}", updatePath, base::sysError(err));
  }
  if (written < kMinimumUpdateBytes) {
    discard();
    return fail(base::ErrorKind::kRefused, "update file is too small, likely corrupted or a 404 page");
  }
  // Checked from the file this process wrote, not from whatever the name may point at by now.
  if (auto ok = checkSignature(address, out.get(), updatePath, stop); !ok) {
    discard();
    return ok;
  }
  // A close error is reported as a write failure, since the data may not have been written
  // completely.
  if (int err = out.close(); err != 0) {
    ::unlink(updatePath.c_str());
    return failf("failed to write update file: close {}: {}", updatePath, base::sysError(err));
  }

  // Whatever holdIdle returns stays alive until this function returns or the restart ends the
  // process; a stop requested while waiting abandons the swap.
  std::shared_ptr<void> idle = settings_.holdIdle ? settings_.holdIdle(stop) : nullptr;
  if (stop.stop_requested()) {
    ::unlink(updatePath.c_str());
    return fail(base::ErrorKind::kCancelled, "update cancelled");
  }
  ::unlink(oldPath.c_str());
  // The running process keeps its already-open executable after the rename, so it carries on until
  // the restart.
  if (::rename(exe->c_str(), oldPath.c_str()) != 0) {
    const int err = errno;
    ::unlink(updatePath.c_str());
    return failf("failed to backup current executable: {}", renameError(exe->string(), oldPath, err));
  }
  // On failure the backup is moved back to the executable's name so the program can still start.
  if (::rename(updatePath.c_str(), exe->c_str()) != 0) {
    const int err = errno;
    (void)::rename(oldPath.c_str(), exe->c_str());
    return failf("failed to install new executable: {}", renameError(updatePath, exe->string(), err));
  }
  (void)base::syncFolder(exe->parent_path().empty() ? fs::path(".") : exe->parent_path());
  // With the process restarter this call does not return; reaching the return happens only with
  // another Restarter.
  restarter_->Restart(*exe);
  return {};
}

// Runs only when a version host is set. A managed or unwritable install is reported and stops the
// task; a failed check, no update or no Linux URL end it silently, and ApplyUpdate's result is
// discarded.
void Updater::RunUpdateTask(std::stop_token stop) const {
  if (settings_.versionHost.empty()) return;
  // Messages go to the configured print callback when set, otherwise to the log.
  auto say = [&](const std::string& line) {
    if (settings_.print) {
      settings_.print(line);
    } else {
      base::logLine(line);
    }
  };
  // When the executable cannot be located the check still runs, and ApplyUpdate then fails on the
  // same lookup.
  if (auto exe = runningExecutable(); exe && !canReplace(*exe, settings_.packageLists)) {
    say(std::string(kManagedInstallText));
    return;
  }
  auto info = CheckForUpdates(stop);
  if (!info || !info->updateAvailable || info->downloadUrl.empty()) return;
  say("Auto-updater: Found new version " + info->latestVersion);
  (void)ApplyUpdate(info->downloadUrl, stop);
}

}  // namespace update
