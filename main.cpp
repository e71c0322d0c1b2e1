#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "app/app.h"
#include "app/instance_lock.h"
#include "app/play_session.h"
#include "cli/cli.h"
#include "shell/window.h"
#include "version.h"

int main(int argc, char** argv) {
  // Answered before anything else, so neither needs a display. Other options are ignored.
  if (argc > 1) {
    const std::string_view option = argv[1];
    if (option == "--version") {
      fmt::print("Kavrimonde {}\n", kavrimonde::kAppVersion);
      return 0;
    }
    if (option == "--help") {
      fmt::print("{}", cli::UsageText());
      return 0;
    }
  }
  const app::AppSettings settings = app::DefaultAppSettings();
  if (argc > 1 && cli::IsCommand(argv[1])) {
    cli::Host host;
    host.dataDir = settings.dataDir;
    host.makeApp = [&settings](app::AppServices services) {
      return std::shared_ptr<app::App>(app::NewApp(settings, std::move(services)));
    };
    // The common convention for turning colour off (no-color.org), read here with the rest.
    const char* noColour = std::getenv("NO_COLOR");
    host.streams.noColour = noColour != nullptr && *noColour != '\0';
    const int code = cli::Run(std::vector<std::string>(argv + 1, argv + argc), host);
    // Work still running on other threads ends with the process, as when the window closes.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  auto lock = app::InstanceLock::Take(settings.dataDir, "the window");
  // A window that updated itself starts this one and ends a moment later: give it that moment.
  for (int i = 0; i < 10 && !lock && lock.error().is(base::ErrorKind::kBusy); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    lock = app::InstanceLock::Take(settings.dataDir, "the window");
  }
  if (!lock) {
    fmt::print(stderr, "Error: {}\n", lock.error().text());
    return 1;
  }
  // With the play session, the updater and its start-up task.
  std::shared_ptr<app::App> app = app::NewApp(settings, app::ProgramServices());
  // Page calls run on threads of their own; each co-owns the App through the table it calls.
  std::shared_ptr<const app::OperationTable> operations(app, &app->operations());
  shell::WindowOptions windowOptions;
  windowOptions.sizeFile = (std::filesystem::path(settings.dataDir) / "window.json").string();
  auto window = shell::Window::Create(std::move(windowOptions), operations,
                                      [app](std::shared_ptr<app::ShellContext> ctx) { app->startup(std::move(ctx)); });
  if (!window) {
    fmt::print(stderr, "Error: {}\n", window.error().text());
    return 1;
  }
  (*window)->Run();
  // A play session still running ends as End session ends it, so the installed game and its saves
  // are back before the process goes; other work still running on other threads ends with it.
  (void)app->shutdown(app::kShutdownLimit);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
