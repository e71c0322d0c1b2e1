// Window start-up benchmark (a plain program, run by hand on a display, e.g. under Xvfb):
//
//   xvfb-run -a build/bench/shell/window_startup_bench [--shell-only] [runs]
//
// Each run starts a fresh process that builds the real App (over a temporary data folder) and opens
// the real window with the built-in page, as main does (--shell-only: a stub operation table instead
// of the App, to tell the shell's share from the application's). The process reports the page's first
// contentful paint (from the page's own paint timing, in wall-clock time) and its peak resident
// size, with and without the web engine's helper processes; this parent measures from just before
// the start of the process and prints each run and the median.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "app/app.h"
#include "shell/window.h"

// Passed to posix_spawn so each child inherits the environment, including the variables set below.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Wall-clock milliseconds since the epoch, which can be compared across processes and with the
// page's performance.timeOrigin-based times.
double nowEpochMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// VmHWM of a process in kB; 0 when unknown.
long peakKb(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The text after "VmHWM:" is like " 12345 kB"; stol skips the leading spaces and stops at the
    // unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Our descendants (the web engine's web and network processes).
std::vector<std::string> descendants(pid_t root) {
  // A single pass over /proc records each process's parent; processes that start after it are not
  // seen.
  std::vector<std::pair<std::string, pid_t>> all;  // pid, parent
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The last ')' is used because the command name inside the parentheses may itself contain ')'
    // or spaces; skipping ") " leaves the state letter and then the parent pid.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    all.emplace_back(name, parent);
  }
  std::vector<std::string> out;
  // A walk down from root over the recorded pairs, collecting children, grandchildren and so on.
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    pid_t p = frontier.back();
    frontier.pop_back();
    for (const auto& [pid, parent] : all) {
      if (parent == p) {
        out.push_back(pid);
        frontier.push_back(std::stoi(pid));
      }
    }
  }
  return out;
}

// Waits up to 10 s for the first-contentful-paint entry (buffered, so one already recorded is
// found); without one, it waits two animation frames and reports that time instead.
constexpr char kFirstPaintScript[] = R"JS(
const find = () => performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
let entry = find();
if (!entry) {
  entry = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), 10000);
    new PerformanceObserver((list, observer) => {
      const e = list.getEntries().find((x) => x.name === 'first-contentful-paint');
      if (e) { clearTimeout(timer); observer.disconnect(); resolve(e); }
    }).observe({type: 'paint', buffered: true});
  });
}
// Where the page's time went, in wall-clock milliseconds: the navigation's start, the document,
// its module scripts and the styles, fonts and images fetched before the paint.
const at = (t) => performance.timeOrigin + t;
const nav = performance.getEntriesByType('navigation')[0];
const before = (e) => e.startTime <= (entry ? entry.startTime : performance.now());
const fetched = performance.getEntriesByType('resource').filter(before);
const phases = {
  navigation: at(0),
  document: nav ? at(nav.responseEnd) : 0,
  interactive: nav ? at(nav.domInteractive) : 0,
  contentLoaded: nav ? at(nav.domContentLoadedEventEnd) : 0,
  lastFetch: fetched.length ? at(Math.max(...fetched.map((e) => e.responseEnd))) : 0,
  fetches: fetched.length,
};
if (entry) return {paint: at(entry.startTime), kind: 'first-contentful-paint', phases};
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
return {paint: at(performance.now()), kind: 'second animation frame', phases};
)JS";

int child(bool shellOnly) {
  const double entered = nowEpochMs();
  // A data folder per process id, so runs never share state; it is removed before exit.
  const fs::path data = fs::temp_directory_path() / fmt::format("kv-startup-bench-{}", ::getpid());
  std::shared_ptr<app::App> application;
  std::shared_ptr<const app::OperationTable> table;
  if (shellOnly) {
    // The shell and the page alone: the page's start call answers "no saved login".
    auto stub = std::make_shared<app::OperationTable>();
    (void)stub->Register("GetSavedUsername", [](const app::Json&) -> base::Result<app::Json> { return app::Json(""); });
    table = stub;
  } else {
    auto settings = app::DefaultAppSettings();
    settings.dataDir = data.string();
    settings.session.credentials.dataDir = data;
    settings.resolver.dataDir = data.string();
    application = app::NewApp(std::move(settings));
    // This aliasing pointer points at the App's operation table but keeps the whole App alive for
    // as long as the window holds the table.
    table = std::shared_ptr<const app::OperationTable>(application, &application->operations());
  }
  const double appMade = nowEpochMs();
  // Captures application by value; in shell-only mode it is null, so startup is skipped.
  auto window = shell::Window::Create({}, table, [application](std::shared_ptr<app::ShellContext> ctx) {
    if (application) application->startup(std::move(ctx));
  });
  if (!window) {
    fmt::print(stderr, "Error: {}\n", window.error().text());
    return 1;
  }
  shell::Window& w = **window;
  const double windowMade = nowEpochMs();
  std::thread probe([&] {
    // Poll until the page's script is up, then ask it when it painted.
    for (int i = 0; i < 600; ++i) {
      auto ready = std::make_shared<std::promise<bool>>();
      // pageReady is read on the window's thread; the promise is shared so it outlives the posted
      // task.
      shell::Window::Post([&w, ready] { ready->set_value(w.pageReady()); });
      if (ready->get_future().get()) {
        fmt::print("PHASE main {:.3f} NewApp {:.3f} window {:.3f} page-ready {:.3f}\n", entered, appMade, windowMade,
                   nowEpochMs());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto done = std::make_shared<std::promise<base::Result<nlohmann::ordered_json>>>();
    shell::Window::Post([&w, done] {
      w.RunScript(kFirstPaintScript, [done](base::Result<nlohmann::ordered_json> r) { done->set_value(std::move(r)); });
    });
    auto result = done->get_future().get();
    // The sum of each process's own peak, which can be more than the peak they ever held at the
    // same time.
    long self = peakKb("self");
    long all = self;
    for (const auto& pid : descendants(::getpid())) all += peakKb(pid);
    if (result && result->contains("paint")) {
      const auto& p = (*result)["phases"];
      fmt::print("PHASE navigation {:.3f} document {:.3f} interactive {:.3f} content-loaded {:.3f} last-fetch {:.3f}\n",
                 p["navigation"].get<double>(), p["document"].get<double>(), p["interactive"].get<double>(),
                 p["contentLoaded"].get<double>(), p["lastFetch"].get<double>());
      // The parent reads the three numbers and takes the rest of the line as the kind.
      fmt::print("PAINT {:.3f} {} {} {} ({} fetches before it)\n", (*result)["paint"].get<double>(), self, all,
                 (*result)["kind"].get<std::string>(), p["fetches"].get<int>());
    } else {
      fmt::print("PAINT-FAILED {}\n", result ? result->dump() : result.error().text());
    }
    std::fflush(stdout);
    // Quit makes w.Run return on the main thread, which then joins this thread.
    w.Quit();
  });
  w.Run();
  probe.join();
  std::error_code ec;
  fs::remove_all(data, ec);
  std::fflush(stdout);
  // _Exit skips static destructors and atexit handlers, so stdout is flushed just before it.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // In child mode, the only other argument read is --shell-only.
  if (argc > 1 && std::string(argv[1]) == "--child") return child(argc > 2 && std::string(argv[2]) == "--shell-only");
  // --shell-only: the window and page with a stub operation table instead of the App.
  bool shellOnly = false;
  if (argc > 1 && std::string(argv[1]) == "--shell-only") {
    shellOnly = true;
    // Drops the flag so that argv[1], if present, is the number of runs.
    --argc;
    ++argv;
  }
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    fmt::print(stderr, "Error: no display; run it as: xvfb-run -a {}\n", argv[0]);
    return 1;
  }
  // Defaults to 5; zero, negative or non-numeric counts become 1.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  ::setenv("GSETTINGS_BACKEND", "memory", 0);

  struct Run {
    double paintMs;
    long selfKb, allKb;
    std::string kind;
  };
  std::vector<Run> results;
  std::map<std::string, std::vector<double>> reached;  // each phase's times after the start
  // runs + 1 processes, because run 0 only warms the caches.
  for (int i = 0; i <= runs; ++i) {  // run 0 warms the caches and is not counted
    int out[2];
    if (::pipe(out) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char childFlag[] = "--child";
    char shellFlag[] = "--shell-only";
    // Without --shell-only, the null at index 2 ends the argument list right after --child.
    char* args[] = {argv[0], childFlag, shellOnly ? shellFlag : nullptr, nullptr};
    pid_t pid = 0;
    // Taken before the spawn, so every time reported below includes process creation.
    const double start = nowEpochMs();
    if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, args, environ) != 0) return 1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::istringstream lines(text);
    std::string line;
    bool found = false;
    while (std::getline(lines, line)) {
      // Every name and time pair is printed; times of 0 (phases the page lacked) are left out of
      // the medians.
      if (i > 0 && line.rfind("PHASE ", 0) == 0) {
        std::istringstream f(line.substr(6));
        std::string name;
        double at;
        std::string phases;
        while (f >> name >> at) {
          phases += fmt::format(" {} {:.0f} ms,", name, at - start);
          if (at > 0) reached[name].push_back(at - start);
        }
        fmt::print("run {} reached:{}\n", i, phases);
      }
      if (line.rfind("PAINT ", 0) != 0) continue;
      std::istringstream f(line.substr(6));
      Run r;
      double paint;
      f >> paint >> r.selfKb >> r.allKb;
      // The rest of the line keeps its leading space and the fetch count, and it is printed as it
      // is.
      std::getline(f, r.kind);
      r.paintMs = paint - start;
      found = true;
      if (i > 0) {
        fmt::print("run {}: first paint {:.0f} ms after the start, peak RSS {:.1f} MB ({:.1f} MB with the web "
                   "engine's processes){}\n",
                   i, r.paintMs, r.selfKb / 1024.0, r.allKb / 1024.0, r.kind);
        results.push_back(r);
      }
    }
    // Any run without a PAINT line, the warm-up included, ends the whole benchmark.
    if (!found) {
      fmt::print(stderr, "run {} reported no paint: {}\n", i, text);
      return 1;
    }
  }
  auto median = [&](auto key) {
    std::vector<double> v;
    for (const auto& r : results) v.push_back(key(r));
    std::sort(v.begin(), v.end());
    // Takes the upper middle for an even count: with 4 runs, the third smallest. The list is never
    // empty because at least one counted run had to report a paint.
    return v[v.size() / 2];
  };
  std::vector<std::pair<double, std::string>> order;
  for (auto& [name, times] : reached) {
    std::sort(times.begin(), times.end());
    // Each phase's median is taken over only the runs that reached it.
    order.emplace_back(times[times.size() / 2], name);
  }
  // Sorted by median time, so the phases print in the order they were reached.
  std::sort(order.begin(), order.end());
  std::string phases;
  for (const auto& [at, name] : order) phases += fmt::format(" {} {:.0f},", name, at);
  fmt::print("median phases (ms after the start):{}\n", phases);
  fmt::print("median of {} runs: first paint {:.0f} ms, peak RSS {:.1f} MB ({:.1f} MB with the web engine's processes)\n",
             results.size(), median([](const Run& r) { return r.paintMs; }),
             median([](const Run& r) { return r.selfKb / 1024.0; }), median([](const Run& r) { return r.allKb / 1024.0; }));
  return 0;
}
