#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/core.h>

#include "app/app.h"
#include "app/play_session.h"
#include "shell/window.h"
#include "version.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: kavrimonde [--version | --help]\n"
    "\n"
    "Plays earlier versions of your Steam games: sign in, download a version from Steam and play it\n"
    "in place of the current install, which comes back afterwards with its saves.\n"
    "\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n"
    "\n"
    "Without an option it opens its window. Its settings and state are kept in the folder\n"
    "\"Kavrimonde\" of the user's configuration folder (~/.config).\n";

}  // namespace

int main(int argc, char** argv) {
  // Answered before anything else, so neither needs a display. Other arguments are ignored.
  if (argc > 1) {
    const std::string_view option = argv[1];
    if (option == "--version") {
      fmt::print("Kavrimonde {}\n", kavrimonde::kAppVersion);
      return 0;
    }
    if (option == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    }
  }
  // With the play session, the updater and its start-up task.
  std::shared_ptr<app::App> app = app::NewApp(app::DefaultAppSettings(), app::ProgramServices());
  // Page calls run on threads of their own; each co-owns the App through the table it calls.
  std::shared_ptr<const app::OperationTable> operations(app, &app->operations());
  auto window = shell::Window::Create(shell::WindowOptions{}, operations,
                                      [app](std::shared_ptr<app::ShellContext> ctx) { app->startup(std::move(ctx)); });
  if (!window) {
    fmt::print(stderr, "Error: {}\n", window.error().text());
    return 1;
  }
  (*window)->Run();
  // Closing the window ends the process; work still running on other threads ends with it.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
