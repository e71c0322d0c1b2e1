#pragma once

// Child processes: an argument vector handed straight to the program (never a shell), an optional
// working folder, output captured through pipes, and every child reaped.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace utils {

// Settings of how the child is started. Only `hideWindow` exists; on Windows it keeps a console
// tool's window from showing, here there is no console window to hide.
struct ProcessAttributes {
  bool hideWindow = false;
};

struct Command {
  std::string program;            // a path, or a bare name looked up in PATH
  std::vector<std::string> args;  // arguments after the program name
  std::string dir;                // working folder of the child; empty keeps ours
  std::optional<ProcessAttributes> attributes;
  // Run() kills the child and fails when it has not ended by then; zero waits without limit.
  std::chrono::milliseconds timeout{0};
  // The child leads a process group of its own, so a Ctrl-C typed at our terminal does not reach
  // it (a game, or a Steam client that a launch starts, outlives the command that started it).
  bool ownProcessGroup = false;
  // Start only: called on the reaper's thread once the child has ended and been reaped. The reaper
  // outlives every object of ours, so this must own whatever it touches.
  std::function<void()> onExit;
};

// Marks a prepared, not yet started command to run without a visible console window; keeps every
// other attribute as it is.
void HideWindow(Command& command);

struct CommandOutput {
  int exitCode = -1;  // the exit status, or -1 when a signal ended the child
  int signal = 0;     // the signal that ended the child, else 0
  std::string out;
  std::string err;
  bool succeeded() const { return signal == 0 && exitCode == 0; }
};

// Runs the command to its end with standard input from /dev/null and returns what it wrote. An error
// means it could not be started (or outlived its time limit); a failing exit status is not an error.
base::Result<CommandOutput> Run(const Command& command);

// Starts the command with our standard streams and does not wait for it; a background reaper
// collects its exit status so that it never lingers as a zombie. Returns the process id.
base::Result<int> Start(const Command& command);

}  // namespace utils
