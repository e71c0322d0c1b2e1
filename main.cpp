#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/core.h>

#include "app/app.h"
#include "app/play_session.h"
#include "shell/window.h"

int main() {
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
