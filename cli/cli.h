#pragma once

// The command line: `kavrimonde <command> [options]` over the same App, data folder, settings and
// Steam folder as the window. Every command calls operations of the App's table (the page's
// operations, with the JSON the page gets) and follows the page's events through a terminal shell
// context: nothing here does an operation's work itself.
//
// Exit codes: 0 done, 1 failed (the reason on standard error), 2 bad usage, 3 needs sign-in,
// 4 cancelled. Results go to standard output (JSON with --json), messages to standard error.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "cli/terminal.h"

namespace cli {

inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;
inline constexpr int kBadUsage = 2;
inline constexpr int kNeedsSignIn = 3;
inline constexpr int kCancelled = 4;

struct Host {
  // The data folder the App will use (its lock is taken before the App is made).
  std::string dataDir;
  // Makes the App with these services (the command's printer and the play session).
  std::function<std::shared_ptr<app::App>(app::AppServices services)> makeApp;
  Streams streams;
};

// Whether the program's first argument asks for a command (then no window opens): any word that is
// not an option; an unknown one is a usage error.
bool IsCommand(std::string_view argument);

// args: the words after the program's name, the command first.
int Run(const std::vector<std::string>& args, const Host& host);

// The program's --help.
std::string UsageText();

}  // namespace cli
