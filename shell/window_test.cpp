// The real window with the built-in page on a virtual display (run by run_under_xvfb.sh): the page
// answers calls through the native bridge, receives an event, and the window has its title, size
// and background. The snapshot is kept at the path given as the first argument.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include "shell/window.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Counted by check and turned into the exit code at the end; only the driver thread and main touch
// it, and main reads it only after the join.
int failures = 0;

void check(bool ok, const std::string& what) {
  fmt::print("{} {}\n", ok ? "ok:  " : "FAIL:", what);
  if (!ok) ++failures;
}

// Runs fn on the main loop and blocks the caller for its value. It must be called only from the
// driver thread: from the main loop, get() would wait on a task that the loop can never reach.
template <class F>
auto onMain(F fn) {
  auto promise = std::make_shared<std::promise<decltype(fn())>>();
  auto done = promise->get_future();
  shell::Window::Post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
  return done.get();
}

// RunScript is started on the main loop, while its callback may come later. The promise is shared
// so that it outlives this frame's lambda until that callback sets it.
base::Result<Json> script(shell::Window& w, const std::string& body) {
  auto promise = std::make_shared<std::promise<base::Result<Json>>>();
  auto done = promise->get_future();
  shell::Window::Post([&w, body, promise] { w.RunScript(body, [promise](base::Result<Json> r) { promise->set_value(std::move(r)); }); });
  return done.get();
}

// Compares only the red, green and blue bytes; alpha is ignored. For example, 0xff0c0d13 is near
// (11, 13, 20) with tolerance 2.
bool near(std::uint32_t argb, int r, int g, int b, int tolerance) {
  int pr = (argb >> 16) & 0xff, pg = (argb >> 8) & 0xff, pb = argb & 0xff;
  return std::abs(pr - r) <= tolerance && std::abs(pg - g) <= tolerance && std::abs(pb - b) <= tolerance;
}

// The desktop's notification service on the test's own session bus: records what it is asked to show.
class FakeNotifications {
 public:
  // What one Notify call carried; app is the first argument, the name the sender gives.
  struct Shown {
    std::string app, summary, body;
  };

  // Main loop; false without a session bus.
  bool Start() {
    // Introspection for the Notify method of the freedesktop notification interface. Only the
    // arguments matter: the handler must unpack the same eight and return one uint32.
    static const char kXml[] =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method></interface></node>";
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      g_clear_error(&error);
      return false;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // The handler runs on the main loop, while shown() is read from the driver thread, hence the
    // mutex.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeNotifications*>(data);
          const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
          guint32 replaces = 0;
          // The & prefixes borrow strings from params, which live only until the handler returns,
          // so they are copied into std::string at once below. Actions, hints and timeout are
          // skipped with null pointers.
          g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                        nullptr);
          {
            std::lock_guard lock(self->mutex_);
            self->shown_.push_back({app, summary, body});
          }
          // Any id does; the window does not use the reply beyond the call completing.
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        },
        nullptr, nullptr, {}};
    // Registered with this as user data and never unregistered, so the object must outlive the bus
    // traffic; it lives in main until _Exit.
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // Flag 4 is the D-Bus do-not-queue flag: if another service owns the name, no queued ownership
    // is taken. A failed call returns null and makes Start report false.
    GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!owned) {
      g_clear_error(&error);
      return false;
    }
    g_variant_unref(owned);
    return true;
  }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
};

// Tells the window it gained or lost the focus, as a window manager would.
void setFocus(bool in) {
  // Sends a synthetic focus-in or focus-out event to every realized toplevel. Unrealized ones have
  // no GdkWindow to put in the event.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t; t = t->next) {
    GtkWidget* widget = GTK_WIDGET(t->data);
    if (!gtk_widget_get_realized(widget)) continue;
    GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
    // Referenced because gdk_event_free releases the event's window.
    event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->focus_change.send_event = TRUE;
    event->focus_change.in = in ? TRUE : FALSE;
    gtk_widget_send_focus_change(widget, event);
    gdk_event_free(event);
  }
  g_list_free(toplevels);
}

}  // namespace

int main(int argc, char** argv) {
  // The second snapshot's name is derived from this path.
  const std::string pngPath = argc > 1 ? argv[1] : "window_snapshot.png";
  const auto mainThread = std::this_thread::get_id();

  // Three operations: one that the page calls at start, one that echoes its arguments and thread,
  // and one that always fails with kBusy.
  auto ops = std::make_shared<app::OperationTable>();
  std::atomic<int> savedUsernameCalls{0};
  ops->Register("GetSavedUsername", [&](const Json&) -> base::Result<Json> {
    ++savedUsernameCalls;
    return Json("");
  });
  ops->Register("Probe", [&](const Json& args) -> base::Result<Json> {
    return Json{{"args", args}, {"onMainThread", std::this_thread::get_id() == mainThread}};
  });
  ops->Register("Broken", [](const Json&) -> base::Result<Json> { return base::fail(base::ErrorKind::kBusy, "probe failed: on purpose"); });

  FakeNotifications notifications;
  std::promise<std::shared_ptr<app::ShellContext>> contextPromise;
  // Starts true so the check fails unless the hook itself records that it ran off the main thread.
  std::atomic<bool> startupOnMain{true};
  auto window = shell::Window::Create({}, ops, [&](std::shared_ptr<app::ShellContext> ctx) {
    startupOnMain = std::this_thread::get_id() == mainThread;
    contextPromise.set_value(std::move(ctx));
  });
  // Create fails without a display, which is why the test runs under a virtual one.
  if (!window) {
    fmt::print(stderr, "Error: {}\n", window.error().text());
    return 1;
  }
  shell::Window& w = **window;

  // All checks run here, because the main thread is inside Run for the whole test. Every window
  // call goes through onMain, script or Post.
  std::thread driver([&] {
    // Blocks until the startup hook hands over the context used to emit events.
    auto ctx = contextPromise.get_future().get();
    check(!startupOnMain, "startup runs on a thread of its own");

    // Polls pageReady every 50 ms for up to 90 s; a slow first WebKit start is tolerated.
    auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!onMain([&] { return w.pageReady(); }) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    check(onMain([&] { return w.pageReady(); }), "the page said it is ready");

    // Mixed argument types, including null, check that the bridge sends them as a JSON array in
    // order.
    auto probe = script(w, "const b = await import('/bridge.js'); return await b.call('Probe', 'x', 2, null);");
    check(probe && probe->is_object() && (*probe)["args"] == Json::array({"x", 2, nullptr}),
          "a call resolves with its result: " + (probe ? probe->dump() : probe.error().text()));
    check(probe && (*probe)["onMainThread"] == false, "the call ran off the main loop");

    auto broken = script(w,
                         "const b = await import('/bridge.js');"
                         "try { await b.call('Broken'); return 'resolved'; }"
                         "catch (e) { return e; }");
    // The conversion to nlohmann::json sorts keys, so the comparison ignores the order of text and
    // kind.
    check(broken && nlohmann::json(*broken) == nlohmann::json{{"text", "probe failed: on purpose"}, {"kind", "busy"}},
          "a failed call rejects with its text and kind: " + (broken ? broken->dump() : broken.error().text()));
    auto unknown = script(w,
                          "const b = await import('/bridge.js');"
                          "try { await b.call('NoSuchOperation'); return 'resolved'; } catch (e) { return e; }");
    check(unknown && nlohmann::json(*unknown) ==
                         nlohmann::json{{"text", "unknown method NoSuchOperation"}, {"kind", "not_found"}},
          "an unknown method is refused: " + (unknown ? unknown->dump() : unknown.error().text()));

    auto listening = script(w,
                            "const b = await import('/bridge.js'); window.__got = [];"
                            "b.on('kv-probe', (d) => window.__got.push(d)); return true;");
    check(listening && *listening == Json(true), "listener registered");
    // Events travel as plain (sorted) JSON objects.
    const nlohmann::json sent = {{"text", "</script>\"'); alert(1); //"}, {"n", 1}};
    // The text holds a script end tag, quotes and a parenthesis, so any event passed by splicing
    // its text into script unescaped would arrive damaged or not at all.
    ctx->EmitEvent("kv-probe", sent);
    Json got;
    deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Delivery is asynchronous, so the page's array is polled until it holds something.
      auto r = script(w, "return window.__got;");
      if (r && r->is_array() && !r->empty()) {
        got = *r;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    // Compared with a one-element array: a doubled delivery fails as surely as a damaged one.
    check(nlohmann::json(got) == nlohmann::json::array({sent}), "the event arrived once, intact: " + got.dump());
    // At least once, because the page's own start call is not synchronised with this point.
    check(savedUsernameCalls.load() >= 1, "the page made its start call (GetSavedUsername)");

    // Waits a second so that a navigation, if allowed, would have replaced the page before
    // location is read.
    auto stay = script(w,
                       "location.href = 'https://example.com/';"
                       "await new Promise((r) => setTimeout(r, 1000));"
                       "return {href: location.href, popup: window.open('https://example.com/') === null};");
    check(stay && (*stay)["href"] == "kavrimonde://app/" && (*stay)["popup"] == true,
          "navigation away and new windows are refused: " + (stay ? stay->dump() : stay.error().text()));

    check(onMain([&] { return w.title(); }) == "Kavrimonde", "title");
    auto [width, height] = onMain([&] {
      int x = 0, y = 0;
      w.size(x, y);
      return std::pair{x, y};
    });
    check(width == 360 && height == 550, fmt::format("size {}x{}", width, height));
    check(onMain([&] { return w.resizable(); }), "resizable");
    // The desktop entry "kavrimonde.desktop" says StartupWMClass=kavrimonde and Icon=kavrimonde.
    const auto wmClass = onMain([&] { return w.wmClass(); });
    // Instance and class both come from applicationId.
    check(wmClass == "kavrimonde.kavrimonde", "WM_CLASS (instance.class) " + wmClass);
    check(onMain([&] { return w.hasIcon(); }), "the window has an icon (themed: '" + onMain([&] { return w.iconName(); }) + "')");

    auto shotPromise = std::make_shared<std::promise<base::Result<shell::Snapshot>>>();
    shell::Window::Post([&w, pngPath, shotPromise] {
      w.TakeSnapshot(pngPath, [shotPromise](base::Result<shell::Snapshot> s) { shotPromise->set_value(std::move(s)); });
    });
    auto shot = shotPromise->get_future().get();
    check(bool(shot), "snapshot " + (shot ? pngPath : shot.error().text()));
    if (shot) {
      check(shot->width == 360 && shot->height == 550, fmt::format("snapshot {}x{}", shot->width, shot->height));
      // The page's background colour is the one most of the window shows (its glows are faint).
      std::map<std::uint32_t, int> counts;
      // The alpha byte is masked off so that colours are counted by RGB alone.
      for (auto px : shot->argb) ++counts[px & 0xffffff];
      auto most = std::max_element(counts.begin(), counts.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
      // A tolerance of 2 allows for rounding in rendering and capture.
      check(near(most->first, 11, 13, 20, 2),
            fmt::format("the window's main colour is #{:06x} ({} of {} pixels)", most->first, most->second,
                        shot->argb.size()));
    }
    // Exact here, unlike the snapshot: this is the view's set colour, not rendered pixels.
    check(onMain([&] { return w.viewBackground(); }) == 0xff0b0d14u, "the web view's own background is #0b0d14");

    // Notifications only while the window is not the active one.
    if (!onMain([&] { return notifications.Start(); })) {
      fmt::print("skip: no session bus for the notification checks\n");
    } else {
      // Polls for at least n recorded notifications for up to 30 s and returns whatever is there
      // by then.
      auto waitFor = [&](std::size_t n) {
        auto until = std::chrono::steady_clock::now() + 30s;
        while (notifications.shown().size() < n && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(20ms);
        return notifications.shown();
      };
      // Returns 0 only because onMain needs a value to wait on.
      onMain([] {
        setFocus(false);
        return 0;
      });
      // Called straight from the driver thread. The expected body shows that the markup characters
      // <, > and & arrive escaped.
      w.Notify("Download complete", "Trailmakers 1.9 is ready <to> play & more");
      auto shown = waitFor(1);
      check(shown.size() == 1 && shown[0].app == "Kavrimonde" && shown[0].summary == "Download complete" &&
                shown[0].body == "Trailmakers 1.9 is ready &lt;to&gt; play &amp; more",
            fmt::format("a notification while the window is not active ({} shown)", shown.size()));
      // The focus change and the isActive read are two separate main-loop tasks, so the event has
      // been handled before the read.
      check(onMain([] {
              setFocus(true);
              return 0;
            }) == 0 && onMain([&] { return w.isActive(); }),
            "the window is active after it got the focus");
      // Must be dropped. No count is awaited here; the next, inactive notification proves it by
      // arriving second.
      w.Notify("Download failed", "seen on the page instead");
      onMain([] {
        setFocus(false);
        return 0;
      });
      w.Notify("Download failed", "Trailmakers 1.8: failed to get manifest");
      shown = waitFor(2);
      // Sent in order over one connection: had the second gone out, it would be second here.
      check(shown.size() == 2 && shown[1].body == "Trailmakers 1.8: failed to get manifest",
            fmt::format("no notification while the window is active ({} shown)", shown.size()));
    }
    // Grown to a desktop's or a handheld's 1280 x 800, the page lays the games out in a grid.
    onMain([&] {
      w.Resize(1280, 800);
      return 0;
    });
    deadline = std::chrono::steady_clock::now() + 30s;
    std::pair<int, int> grown;
    // The resize goes through the window manager, so the size is polled until it matches or 30 s
    // pass.
    do {
      std::this_thread::sleep_for(50ms);
      grown = onMain([&] {
        int x = 0, y = 0;
        w.size(x, y);
        return std::pair{x, y};
      });
    } while (grown != std::pair{1280, 800} && std::chrono::steady_clock::now() < deadline);
    check(grown == std::pair{1280, 800}, fmt::format("resized to {}x{}", grown.first, grown.second));
    // Builds a bare dashboard with twelve games and waits a frame plus 800 ms for layout. It then
    // counts the grid's columns from the computed template.
    auto grid = script(w,
                       "const { el } = await import('/dom.js');"
                       "const { renderGames } = await import('/render.js');"
                       "document.getElementById('app').replaceChildren(el('div', { class: 'panel dashboard' },"
                       "  el('div', { class: 'dash-body' }, el('nav', { id: 'alphabet-container', class: 'scrubber' }),"
                       "  el('div', { id: 'main-content', class: 'game-list' }))));"
                       "const names = ['Astro', 'Bolt', 'Cinder', 'Drift', 'Echo', 'Frost', 'Glass', 'Hollow', 'Iron', 'Jade', 'Kite', 'Lumen'];"
                       "renderGames(names.map((n, i) => ({ id: `g${i}`, name: n, folderName: n, versions: [] })), {});"
                       "await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 800)));"
                       "const list = document.getElementById('main-content');"
                       "return { width: innerWidth, columns: getComputedStyle(list).gridTemplateColumns.split(' ').length };");
    check(grid && (*grid)["width"] == 1280 && (*grid)["columns"].get<int>() >= 3,
          "the page uses the room: " + (grid ? grid->dump() : grid.error().text()));
    // If pngPath has no dot, rfind gives npos and substr keeps the whole path before the suffix.
    const std::string grownPng = pngPath.substr(0, pngPath.rfind('.')) + "-1280x800.png";
    auto grownShot = std::make_shared<std::promise<base::Result<shell::Snapshot>>>();
    shell::Window::Post([&w, grownPng, grownShot] {
      w.TakeSnapshot(grownPng, [grownShot](base::Result<shell::Snapshot> s) { grownShot->set_value(std::move(s)); });
    });
    auto big = grownShot->get_future().get();
    check(big && big->width == 1280 && big->height == 800,
          big ? fmt::format("snapshot {} at {}x{}", grownPng, big->width, big->height) : big.error().text());
    // SIGTERM ends the main loop as a closed window does (the program's end then runs), rather
    // than the process.
    ::kill(::getpid(), SIGTERM);
  });

  // Returns when SIGTERM from the driver ends the main loop.
  w.Run();
  check(true, "SIGTERM ended the main loop, not the process");
  driver.join();
  fmt::print("{}\n", failures == 0 ? "window test passed" : fmt::format("{} checks failed", failures));
  // Call threads are detached and the process ends with the window.
  std::fflush(stdout);
  // _Exit skips destructors and static teardown, which would otherwise meet still-running detached
  // call threads. The fflush before it matters because _Exit does not flush stdio.
  std::_Exit(failures == 0 ? 0 : 1);
}
