#pragma once

// Starting a game's executable out of its Steam install folder. A native program runs directly; a
// Windows program goes through the local Steam client, which runs the files in the install folder
// with the compatibility tool the user chose for the game.

#include <string>
#include <string_view>

#include "base/result.h"

namespace game {

enum class ProgramKind {
  kNative,   // ELF, or a "#!" script
  kWindows,  // "MZ"
  kUnknown,
};

// By the first bytes of the file.
ProgramKind classifyProgram(std::string_view head);

struct LaunchSettings {
  // The Steam client: a bare name is looked up in PATH.
  std::string steamProgram = "steam";
};

// Starts executable (one name, inside installDir) and does not wait for it; the child is reaped when
// it ends. A native program gets no arguments and installDir as its working folder, and needs its
// executable bit; a Windows program becomes `steam -applaunch <appId>`. Returns the started process id.
base::Result<int> StartGame(const std::string& installDir, const std::string& executable,
                            const std::string& appId, const LaunchSettings& settings = {});

// The file that a bare program name runs from PATH, or empty when none.
std::string findInPath(std::string_view program, std::string_view pathVariable);

}  // namespace game
