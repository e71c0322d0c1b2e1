/*
 * Turns an install folder and a relative program path into a running process. StartGame checks the
 * path one component at a time, resolves it with links followed and refuses any result outside the
 * folder, then reads the first four bytes to classify the file. A native program runs directly
 * with the install folder as its working folder. For a Windows program, Steam is asked to launch
 * the numeric app id, either directly or through flatpak or snap, and the command is looked up on
 * PATH. The child gets its own process group, and `ended` goes to utils::Start to run when the
 * child exits.
 */
#include "game/launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "base/fd.h"
#include "base/path.h"
#include "base/syserror.h"
#include "game/manager.h"
#include "utils/process.h"

namespace game {
namespace {

using base::fail;
using base::failf;

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // True only for an existing regular file (links followed) that access() reports as executable.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool allDigits(std::string_view text) {
  // An empty text is refused, so an empty app id never passes as digits.
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

base::Result<std::string> readHead(const std::string& path) {
  // fstat runs on the descriptor that is read, so the type check and the read apply to the same
  // file; O_CLOEXEC keeps the descriptor from passing to started children.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failf("{}: {}", path, base::sysError(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failf("{}: {}", path, base::sysError(errno));
  if (!S_ISREG(st.st_mode)) return failf("{} is not a file", path);
  char buf[4];
  ssize_t got;
  // A single read of up to four bytes, repeated only on EINTR; a shorter file yields a shorter
  // head, e.g. a two-byte "MZ" file still classifies as Windows.
  do {
    got = ::read(fd.get(), buf, sizeof buf);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return failf("{}: {}", path, base::sysError(errno));
  return std::string(buf, static_cast<std::size_t>(got));
}

}  // namespace

SteamCommand steamLaunchCommand(SteamKind kind, std::string_view appId, std::string_view steamProgram) {
  const std::string id(appId);
  switch (kind) {
    // The id always comes last, right after -applaunch.
    case SteamKind::kFlatpak: return {"flatpak", {"run", "com.valvesoftware.Steam", "-applaunch", id}};
    case SteamKind::kSnap: return {"snap", {"run", "steam", "-applaunch", id}};
    case SteamKind::kNative: break;
  }
  // kNative and any unlisted value run steamProgram itself.
  return {std::string(steamProgram), {"-applaunch", id}};
}

ProgramKind classifyProgram(std::string_view head) {
  // substr of a shorter head yields a shorter string, so nothing is read past the end: "\x7fEL"
  // matches neither prefix and is kUnknown.
  if (head.substr(0, 4) ==
          "\x7f"
          "ELF" ||
      head.substr(0, 2) == "#!")
    return ProgramKind::kNative;
  if (head.substr(0, 2) == "MZ") return ProgramKind::kWindows;
  return ProgramKind::kUnknown;
}

std::string findInPath(std::string_view program, std::string_view pathVariable) {
  if (program.empty()) return {};
  // A name containing '/' is checked as given, relative or absolute, and PATH is not searched.
  if (program.find('/') != std::string_view::npos) {
    std::string p(program);
    return isExecutableFile(p) ? p : std::string();
  }
  std::size_t start = 0;
  // The "<=" visits the entry after the last colon: "a:b" checks "a" (0..1), then "b" (2..3), and
  // stops at start 4; an empty PATH yields a single empty entry, which is skipped.
  while (start <= pathVariable.size()) {
    auto end = pathVariable.find(':', start);
    if (end == std::string_view::npos) end = pathVariable.size();
    std::string_view dir = pathVariable.substr(start, end - start);
    // An empty entry means the working folder, which a program started for the user never searches.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(program);
      if (isExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

base::Result<void> checkProgramPath(std::string_view relative) {
  if (relative.empty()) return fail("invalid program path: it is empty");
  std::size_t start = 0;
  while (true) {
    // min turns npos into the end of the text; "bin/win64/game.exe" checks "bin", then "win64",
    // then "game.exe", while "bin//x" yields an empty component that checkName refuses.
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    if (auto ok = checkName(relative.substr(start, end - start)); !ok) {
      return failf("invalid program path \"{}\": {}", relative, ok.error());
    }
    if (end == relative.size()) return {};
    start = end + 1;
  }
}

base::Result<StartedGame> StartGame(const std::string& installDir, const std::string& executable,
                                    const std::string& appId, const LaunchSettings& settings,
                                    std::function<void()> ended) {
  if (auto ok = checkProgramPath(executable); !ok) return fail(ok.error());
  const std::string path = (std::filesystem::path(installDir) / executable).string();
  {
    // A file or subfolder of the version's files may be a link: the program must still lie inside.
    std::error_code ec;
    // weakly_canonical resolves the links in the part that exists; the result must lie inside the
    // resolved root and must not be the root itself.
    const auto root = std::filesystem::weakly_canonical(installDir, ec);
    const auto real = ec ? std::filesystem::path() : std::filesystem::weakly_canonical(path, ec);
    if (ec || !base::isSameOrInside(real.string(), root.string()) || real == root) {
      return failf("{} lies outside the install folder {}", path, installDir);
    }
  }
  auto head = readHead(path);
  if (!head) return fail(head.error());

  utils::Command command;
  const ProgramKind kind = classifyProgram(*head);
  switch (kind) {
    case ProgramKind::kNative:
      // Only a native program needs its executable bit; a Windows file is read, never run.
      if (::access(path.c_str(), X_OK) != 0) return failf("{} is not executable", path);
      command.program = path;
      // Only the native command gets a working folder; the Steam command runs without one set.
      command.dir = installDir;
      break;
    case ProgramKind::kWindows: {
      // The id becomes an argument of the Steam client: digits only, so it can never read as an option.
      if (!allDigits(appId)) return failf("{} is a Windows program and the game has no Steam app id", path);
      const SteamCommand steam = steamLaunchCommand(settings.steamKind, appId, settings.steamProgram);
      // With PATH unset, nothing is searched and the launch is refused with the "not found"
      // message.
      const char* pathVariable = std::getenv("PATH");
      std::string program = findInPath(steam.program, pathVariable ? pathVariable : "");
      if (program.empty()) {
        return failf(
            "{} is a Windows program, which runs through the Steam client, and no {} was found on PATH", path,
            steam.program);
      }
      command.program = program;
      command.args = steam.args;
      break;
    }
    case ProgramKind::kUnknown:
      return failf("{} is neither a native program nor a Windows program", path);
  }
  // Ending the session is ours to decide (a Ctrl-C at the command line ends it and restores), never
  // the game's sudden death with unsaved progress.
  command.ownProcessGroup = true;
  command.onExit = std::move(ended);
  // The returned pid belongs to the child started here: the game itself, or the Steam command.
  auto pid = utils::Start(command);
  if (!pid) return fail(pid.error());
  // native is true only when the child is the game, so its exit is the game's end.
  return StartedGame{.pid = *pid, .native = kind == ProgramKind::kNative};
}

}  // namespace game
