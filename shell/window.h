#pragma once

// The program's one window: a GTK 3 window holding a WebKitGTK view of the built-in page, served
// from memory on the "kavrimonde" scheme, with the page bridge (calls by script message with reply,
// events by script), the native folder chooser and the start-up hook. GTK types stay in window.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/operations.h"
#include "app/shell_context.h"
#include "base/result.h"

namespace shell {

struct WindowOptions {
  std::string title = "Kavrimonde";
  // The first size, also the smallest: the page is laid out for it.
  int width = 360;
  int height = 550;
  bool resizable = true;
  // Where the size the window had when it closed is kept for the next start (empty: nowhere).
  std::string sizeFile;
  bool preferDarkTheme = true;
  // The desktop entry's name ("kavrimonde.desktop"): also the icon's name and the window's WM class
  // (instance and class), so that docks and menus put the window under the entry.
  std::string applicationId = "kavrimonde";
  // #0b0d14, also the web view's, so nothing white shows before the page paints.
  std::uint8_t red = 11, green = 13, blue = 20, alpha = 255;
  // The name notifications carry.
  std::string applicationName = "Kavrimonde";
};

// The page's origin; navigation anywhere else is refused.
inline constexpr char kPageScheme[] = "kavrimonde";
inline constexpr char kPageUri[] = "kavrimonde://app/";

// Runs once, on a thread of its own, as soon as the window exists.
using StartupHook = std::function<void(std::shared_ptr<app::ShellContext>)>;

struct Snapshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;  // row-major, 0xAARRGGBB
  std::uint32_t pixel(int x, int y) const { return argb[static_cast<std::size_t>(y) * width + x]; }
};

class Window {
 public:
  // Initialises GTK and starts loading the page (it is answered once Run turns the main loop);
  // fails with the reason when it cannot (no display).
  static base::Result<std::unique_ptr<Window>> Create(WindowOptions options,
                                                      std::shared_ptr<const app::OperationTable> operations,
                                                      StartupHook startup);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Shows the window, starts the hook, and runs the main loop until the window closes, Quit is
  // called or the process gets SIGTERM, SIGINT or SIGHUP (the window is then hidden, not destroyed).
  void Run();

  // From any thread.
  void Quit();
  // A desktop notification through the session bus's notification service, shown only while the
  // window is not the active one (whoever looks at the window sees the page). From any thread;
  // failures are printed, never returned.
  void Notify(const std::string& title, const std::string& body);
  static void Post(std::function<void()> fn);

  // Main loop only; for tests and the benchmark.
  bool pageReady() const;
  std::string title() const;
  bool resizable() const;
  // Whether the window has the desktop's focus.
  bool isActive() const;
  void size(int& width, int& height) const;
  // Main loop only; for tests: as a user's drag of the window's edge would.
  void Resize(int width, int height);
  // The themed icon's name, whether the window has an icon at all, and its X11 WM_CLASS as
  // "instance.class" (empty where there is no X11 window).
  std::string iconName() const;
  bool hasIcon() const;
  std::string wmClass() const;
  // The web view's own background, what shows before the page paints: 0xAARRGGBB.
  std::uint32_t viewBackground() const;
  // The body of an async JavaScript function in the page; done gets its JSON-encoded result.
  void RunScript(const std::string& body, std::function<void(base::Result<nlohmann::ordered_json>)> done);
  // Of the visible part of the view; also written as PNG to pngPath when not empty.
  void TakeSnapshot(const std::string& pngPath, std::function<void(base::Result<Snapshot>)> done);

  struct Impl;

 private:
  explicit Window(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace shell
