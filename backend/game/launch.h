#pragma once

// Starting a game's executable out of its Steam install folder. A native program runs directly; a
// Windows program goes through the local Steam client, which runs the files in the install folder
// with the compatibility tool the user chose for the game.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "game/manager.h"

namespace game {

enum class ProgramKind {
  kNative,   // ELF, or a "#!" script
  kWindows,  // "MZ"
  kUnknown,
};

// By the first bytes of the file.
ProgramKind classifyProgram(std::string_view head);

struct LaunchSettings {
  // The native Steam client: a bare name is looked up in PATH.
  std::string steamProgram = "steam";
  // The Steam that was found: a Flatpak or Snap Steam has no `steam` on PATH.
  SteamKind steamKind = SteamKind::kNative;
};

struct SteamCommand {
  std::string program;  // a bare name is looked up in PATH
  std::vector<std::string> args;
};

// What starts app appId through that kind of Steam: `steam -applaunch <id>`,
// `flatpak run com.valvesoftware.Steam -applaunch <id>`, `snap run steam -applaunch <id>`. The id
// must be digits (StartGame checks), so it can never read as an option.
SteamCommand steamLaunchCommand(SteamKind kind, std::string_view appId, std::string_view steamProgram = "steam");

// A program path inside an install folder: "/"-separated, every component obeying the name rule
// (so no empty component, "." or ".."). Launch entries often name a subfolder (bin/win64/game.exe).
base::Result<void> checkProgramPath(std::string_view relative);

struct StartedGame {
  int pid = 0;
  // The game itself is our child (a native program); else the child is the Steam command, which
  // hands the game over to the Steam client and may end long before the game.
  bool native = false;
};

// Starts executable (a checkProgramPath path inside installDir, which it must not leave through a link) and does not wait for it; the child is reaped when
// it ends, and then `ended` runs on the reaper's thread (it must own what it touches). A native
// program gets no arguments and installDir as its working folder, and needs its executable bit; a
// Windows program goes through the Steam of settings.steamKind (steamLaunchCommand).
base::Result<StartedGame> StartGame(const std::string& installDir, const std::string& executable,
                                    const std::string& appId, const LaunchSettings& settings = {},
                                    std::function<void()> ended = {});

// The file that a bare program name runs from PATH, or empty when none.
std::string findInPath(std::string_view program, std::string_view pathVariable);

}  // namespace game
