/*
 * Shows the built-in page in a GTK window holding a WebKit view, serves it from a custom scheme
 * out of the built-in page files, and runs each page message through the operation table on a
 * thread of its own. Replies, events, chooser requests and notifications all reach the main loop
 * through Window::Post; WindowContext, handed to the startup hook, holds only a weak reference, so
 * work posted after the window is gone does nothing. Events wait until the page reports its
 * listeners ready, and every new load resets that. Create prepares everything and starts the first
 * load; Run installs signal handlers, shows the window, starts the hook and enters gtk_main.
 */
#include "shell/window.h"
#include "shell/window_size.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/log.h"
#include "shell/bridge_protocol.h"
#include "shell/page_files.h"

#ifndef KV_WINDOW_ICON_FILE
#error "KV_WINDOW_ICON_FILE must name the PNG of the application icon"
#endif

// The application icon, for a program that runs without being installed (its theme lacks the icon).
__asm__(".section .rodata\n"
        ".balign 16\n.globl kv_window_icon_begin\n.hidden kv_window_icon_begin\nkv_window_icon_begin:\n"
        ".incbin \"" KV_WINDOW_ICON_FILE "\"\n"
        ".globl kv_window_icon_end\n.hidden kv_window_icon_end\nkv_window_icon_end:\n"
        ".previous\n");
// Bounds of the icon PNG embedded by the assembler block above; their difference is its size in
// bytes.
extern "C" const unsigned char kv_window_icon_begin[];
extern "C" const unsigned char kv_window_icon_end[];

namespace shell {
namespace {

// Must match the detail of the "script-message-with-reply-received::kv" signal connected in
// Create.
constexpr char kHandlerName[] = "kv";
// The underscores mark GTK mnemonics, the access keys of the chooser's buttons.
constexpr char kPickerAccept[] = "_Select";
constexpr char kPickerCancel[] = "_Cancel";

// Runs a function queued by Window::Post once on the main loop, then frees it; G_SOURCE_REMOVE
// keeps the idle source from repeating.
gboolean runPosted(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  (*fn)();
  return G_SOURCE_REMOVE;
}

// Frees the error it is given, so the caller must not use it afterwards.
std::string gerrorText(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The page's own origin only: kavrimonde://app.
bool isPageUri(const char* uri) {
  if (!uri) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  // The scheme matches in any case, the host must be exactly "app", and a port of -1 means the URI
  // names none.
  bool ok = scheme && host && g_ascii_strcasecmp(scheme, kPageScheme) == 0 && g_strcmp0(host, "app") == 0 &&
            g_uri_get_port(parsed) == -1;
  g_uri_unref(parsed);
  return ok;
}

// Answers a page-scheme request from the built-in files; a null path is treated as "", which
// FindPageFile maps to the document.
void servePageFile(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const PageFile* file = FindPageFile(path ? path : "");
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes are static: the stream borrows them.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(),
                                                             static_cast<gssize>(file->bytes.size()), nullptr);
  // The length is known in advance, so WebKit gets it with the response.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, std::string(MimeTypeFor(file->path)).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Decodes the embedded PNG; returns a new reference the caller must unref, or null when it cannot
// be decoded.
GdkPixbuf* builtInIcon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  const auto size = static_cast<gsize>(kv_window_icon_end - kv_window_icon_begin);
  GdkPixbuf* icon = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, kv_window_icon_begin, size, nullptr);
  // close is called even after a failed write, because it finishes the loader; the icon is taken
  // only when both steps succeeded.
  if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns its pixbuf and is unreffed below, so a reference of its own is taken first.
    if (icon) g_object_ref(icon);
  }
  g_object_unref(loader);
  return icon;
}

}  // namespace

// Shared so that WindowContext and posted work can hold weak references and skip their work once
// the window is gone.
struct Window::Impl : std::enable_shared_from_this<Window::Impl> {
  WindowOptions options;
  std::shared_ptr<const app::OperationTable> operations;
  StartupHook startup;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool started = false;
  // The signal sources Run added, removed with the window.
  std::vector<guint> signalSources;

  // Main loop only: events wait here until the page has said its listeners exist.
  bool ready = false;
  std::deque<std::string> held;

  // Main loop only: before the page is ready the script is queued, in emission order, for
  // markReady.
  void deliver(std::string script) {
    if (!ready) {
      held.push_back(std::move(script));
      return;
    }
    // No callback: an event is sent without waiting for or reading any result.
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void keepSize() {
    // Nothing to keep without a size file, for a window of fixed size, or before the window
    // exists.
    if (options.sizeFile.empty() || !options.resizable || !window) return;
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (gdk && (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))) return;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    // A failed save only logs a warning; closing goes on.
    if (auto saved = SaveWindowSize(options.sizeFile, WindowSize{width, height}); !saved)
      base::logf("Warning: {}", saved.error().text());
  }

  // Runs held scripts oldest first, so listeners see events in the order they were emitted.
  void markReady() {
    ready = true;
    while (!held.empty()) {
      auto script = std::move(held.front());
      held.pop_front();
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }

  // Main loop only.
  void notify(const std::string& title, const std::string& body);

  std::string pickFolder(const std::string& title);
  gboolean onMessage(JSCValue* value, WebKitScriptMessageReply* reply);
};

namespace {

// What the application holds: events, the chooser and notifications, all handed to the main loop.
class WindowContext : public app::ShellContext {
 public:
  explicit WindowContext(std::weak_ptr<Window::Impl> impl) : impl_(std::move(impl)) {}

  // For a download that ended or failed while the user looked elsewhere.
  void Notify(const std::string& title, const std::string& body) override {
    // The texts are copied into the posted work, which runs later on the main loop.
    Window::Post([impl = impl_, title, body] {
      if (auto self = impl.lock()) self->notify(title, body);
    });
  }

  void EmitEvent(const std::string& name, const nlohmann::json& data) override {
    auto script = EventScript(name, data);
    // The script is built on the calling thread; only the WebKit call happens on the main loop.
    Window::Post([impl = impl_, script = std::move(script)]() mutable {
      if (auto self = impl.lock()) self->deliver(std::move(script));
    });
  }

  // Blocks its caller until the chooser answers, so it must not be called on the main loop: the
  // posted work could never run and the wait would never end.
  std::string PickFolder(const std::string& title) override {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto answer = promise->get_future();
    Window::Post([impl = impl_, title, promise] {
      auto self = impl.lock();
      if (!self) {
        // With the window gone there is no chooser to show; the empty text answers as a cancel.
        promise->set_value("");
        return;
      }
      // Owns the promise for as long as the signal handler lives; the destroy notifier below
      // deletes it when the handler is dropped.
      struct Pending {
        std::shared_ptr<std::promise<std::string>> promise;
      };
      GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
          title.c_str(), GTK_WINDOW(self->window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, kPickerAccept,
          kPickerCancel);
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
      g_signal_connect_data(
          chooser, "response",
          G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
            auto* pending = static_cast<Pending*>(data);
            std::string folder;
            // Any response other than Accept, or no file name, leaves the answer "" like a cancel.
            if (response == GTK_RESPONSE_ACCEPT) {
              if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                folder = name;
                g_free(name);
              }
            }
            pending->promise->set_value(folder);
            // The promise is answered exactly once and released right away.
            pending->promise.reset();
            // Drops the reference gtk_file_chooser_native_new returned, ending the chooser once it
            // has answered.
            g_object_unref(dialog);
          }),
          new Pending{promise},
          +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags{});
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
    // The chooser runs on the main loop; this page-call thread waits for the answer.
    return answer.get();
  }

 private:
  std::weak_ptr<Window::Impl> impl_;
};

// A reply kept until the call's thread has finished; answered on the main loop.
struct PendingReply {
  // Holds its own references on the reply and the page's JavaScript context, so the answer can be
  // sent after onMessage has returned.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // A failure is an answer too, {"error": {...}}: an error message would carry its text only.
  void answer(const base::Result<std::string>& result) {
    // Both outcomes are sent as a normal return value, so the page tells success from failure by
    // the record's shape.
    send(result ? EncodeResultText(*result) : EncodeError(result.error()));
  }
  void send(const std::string& text) {
    // Parses the encoded text into a value of the page's context and returns it as the reply.
    JSCValue* value = jsc_value_new_from_json(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

}  // namespace

// Main loop only. Nothing is shown while the window has focus, or once it is gone.
void Window::Impl::notify(const std::string& title, const std::string& body) {
  if (!window || gtk_window_is_active(GTK_WINDOW(window))) return;
  GError* error = nullptr;
  // Cached by GIO after the first call; no bus (a bare session) only costs a warning.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    base::logf("Warning: notification not shown: {}", gerrorText(error));
    return;
  }
  // Servers may read the body as markup; the texts can hold a peer's error message.
  gchar* escaped = g_markup_escape_text(body.c_str(), -1);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Urgency 1 is the notification spec's "normal".
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  // The Notify arguments: application name, replaces id 0 for a new notification, no icon,
  // summary, escaped body, no actions, the hints, and expiry -1 for the server's default.
  GVariant* args = g_variant_new("(susssasa{sv}i)", options.applicationName.c_str(), 0u, "", title.c_str(), escaped,
                                 nullptr, &hints, -1);
  g_free(escaped);
  // Asynchronous: the main loop never waits for the notification server, and its reply is only
  // checked for failure.
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         +[](GObject* source, GAsyncResult* result, gpointer) {
                           GError* failed = nullptr;
                           GVariant* id = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failed);
                           if (!id) {
                             base::logf("Warning: notification not shown: {}", gerrorText(failed));
                             return;
                           }
                           g_variant_unref(id);
                         },
                         nullptr);
  g_object_unref(bus);
}

// Main loop. Reads the message into JSON, answers ready and malformed messages at once, and hands
// real calls to a thread of their own.
gboolean Window::Impl::onMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
  // JavaScriptCore values are for this thread only: read everything out here.
  nlohmann::ordered_json message;
  std::optional<base::Error> refused;
  // When the value cannot be turned into JSON, message stays null and is left for ParsePageCall to
  // refuse.
  if (char* text = jsc_value_to_json(value, 0)) {
    auto parsed = ParseMessageText(text);
    g_free(text);
    if (parsed) {
      message = std::move(*parsed);
    } else {
      refused = parsed.error();
    }
  }
  // Made before the branches, so each path below answers the page exactly once through it.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // The page's ready message flushes held events; it is answered with a null result and never
  // reaches the table.
  if (message.is_object() && message.value("ready", false) == true) {
    markReady();
    pending->send(EncodeResult(nullptr));
    return TRUE;
  }
  // A message that failed to parse becomes the call's error, so both kinds of failure are answered
  // the same way.
  auto call = refused ? base::Result<PageCall>(base::fail(*refused)) : ParsePageCall(message);
  if (!call) {
    pending->send(EncodeError(call.error()));
    return TRUE;
  }
  // Calls overlap freely and some block for minutes: each has a thread of its own. The thread
  // co-owns the table, and the reply travels back to the main loop.
  std::thread([ops = operations, call = std::move(*call), pending]() mutable {
    auto result = ops->CallText(call.method, call.args);
    Window::Post([pending = std::move(pending), result = std::move(result)] { pending->answer(result); });
  }).detach();
  // TRUE tells WebKit the message was taken and its reply comes through the kept reply object.
  return TRUE;
}

base::Result<std::unique_ptr<Window>> Window::Create(WindowOptions options,
                                                     std::shared_ptr<const app::OperationTable> operations,
                                                     StartupHook startup) {
  // X11's WM_CLASS and Wayland's app id come from these. GTK derives the class from the program
  // name when it starts ("Kavrimonde"): set after, it is the entry's name too.
  g_set_prgname(options.applicationId.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = gdk_get_display_arg_name();
    // The display named on the command line, when any, goes into the error text.
    return base::failf("cannot open the display{}", display ? fmt::format(" {}", display) : std::string());
  }
  gdk_set_program_class(options.applicationId.c_str());
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->operations = std::move(operations);
  impl->startup = std::move(startup);
  const auto& o = impl->options;

  if (o.preferDarkTheme) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  // The options hold colour channels from 0 to 255; GdkRGBA takes fractions, so 255 becomes 1.0.
  GdkRGBA background{o.red / 255.0, o.green / 255.0, o.blue / 255.0, o.alpha / 255.0};

  // The page is built in and keeps nothing: an ephemeral context writes no web cache or storage
  // into the user's folders. The scheme is registered before anything loads.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // Page-scheme requests are answered by servePageFile from the built-in files.
  webkit_web_context_register_uri_scheme(context, kPageScheme, servePageFile, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marked secure and CORS-enabled, so the page is treated as a secure origin and may make
  // cross-origin requests from that scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);

  impl->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(impl->content, kHandlerName, nullptr);
  std::weak_ptr<Impl> weak = impl;
  // The raw Impl pointer is the handler data; the destructor disconnects by that pointer before
  // Impl can go away.
  g_signal_connect(impl->content, "script-message-with-reply-received::kv",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     return static_cast<Impl*>(data)->onMessage(value, reply);
                   }),
                   impl.get());

  impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            impl->content, nullptr));
  // The view now holds the context, so this reference is dropped.
  g_object_unref(context);
  webkit_web_view_set_background_color(impl->view, &background);
  gtk_widget_set_size_request(GTK_WIDGET(impl->view), o.width, o.height);

  g_signal_connect(impl->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     // No navigation opens a second window.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     // Other decisions, such as responses, keep WebKit's default; navigation is
                     // allowed only within the page's own origin.
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                     auto* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     if (isPageUri(uri)) return FALSE;
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);
  // Returning null refuses every request for a new web view.
  g_signal_connect(impl->view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  // A new document has no listeners yet: hold events until it says it is ready.
  g_signal_connect(impl->view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     // A fresh document has no listeners: events are held again until it reports
                     // ready.
                     if (event == WEBKIT_LOAD_STARTED) static_cast<Impl*>(data)->ready = false;
                   }),
                   impl.get());
  g_signal_connect(impl->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
                     base::logLine("Warning: the page's process ended; reloading");
                     // A crashed page process is restarted by reloading the page, which also holds
                     // events again through load-changed.
                     webkit_web_view_reload(view);
                   }),
                   nullptr);
  // The web engine starts its processes for the first load, a few hundred milliseconds before the
  // page can paint: started here, they come up while the window itself is built and shown.
  webkit_web_view_load_uri(impl->view, kPageUri);

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl->window), o.title.c_str());
  int startWidth = o.width;
  int startHeight = o.height;
  // A saved size is used only for a resizable window with a size file; otherwise the configured
  // size stands.
  if (!o.sizeFile.empty() && o.resizable) {
    if (auto saved = LoadWindowSize(o.sizeFile, WindowSize{o.width, o.height})) {
      startWidth = saved->width;
      startHeight = saved->height;
    }
  }
  gtk_window_set_default_size(GTK_WINDOW(impl->window), startWidth, startHeight);
  gtk_window_set_resizable(GTK_WINDOW(impl->window), o.resizable ? TRUE : FALSE);
  // The size it had is kept when it closes (not a maximised or full-screen one: the next start
  // would not be maximised, only as large).
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->keepSize();
                     return FALSE;
                   }),
                   impl.get());
  // The theme's icon when one is installed under the application id, else the embedded PNG.
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), o.applicationId.c_str())) {
    gtk_window_set_icon_name(GTK_WINDOW(impl->window), o.applicationId.c_str());
  } else if (GdkPixbuf* icon = builtInIcon()) {
    gtk_window_set_icon(GTK_WINDOW(impl->window), icon);
    g_object_unref(icon);
  }
  GtkCssProvider* css = gtk_css_provider_new();
  // The doubled braces are fmt's literal braces; alpha goes to CSS as a fraction, so 255 becomes
  // 1.
  auto rule = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", o.red, o.green, o.blue,
                          o.alpha / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(impl->window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  g_signal_connect(impl->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     // Quits only if a main loop runs: the destructor can destroy the window when
                     // none does.
                     if (gtk_main_level() > 0) gtk_main_quit();
                   }),
                   nullptr);

  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
  return std::unique_ptr<Window>(new Window(std::move(impl)));
}

Window::Window(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Signal sources and handlers carry the raw Impl pointer, so they are removed before the window is
// destroyed, and no destroy-time signal reaches Impl.
Window::~Window() {
  for (guint source : impl_->signalSources) g_source_remove(source);
  if (impl_->window) {
    g_signal_handlers_disconnect_by_data(impl_->content, impl_.get());
    g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
    gtk_widget_destroy(impl_->window);
    impl_->window = nullptr;
  }
  // Releases the reference taken by webkit_user_content_manager_new in Create.
  if (impl_->content) g_object_unref(impl_->content);
}

void Window::Run() {
  // Setup runs once; a later Run only enters the main loop again.
  if (!impl_->started) {
    impl_->started = true;
    // SIGTERM (a logout, `kill`), SIGINT and SIGHUP end the main loop as closing the window does,
    // so that the program's end runs instead of the process just vanishing. Hidden at once: what
    // is left to do runs without the page.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      impl_->signalSources.push_back(g_unix_signal_add(sig, +[](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        impl->keepSize();
        if (impl->window) gtk_widget_hide(impl->window);
        if (gtk_main_level() > 0) gtk_main_quit();
        // G_SOURCE_CONTINUE keeps the handler for further signals; the destructor removes it.
        return G_SOURCE_CONTINUE;
      }, impl_.get()));
    }
    gtk_widget_show_all(impl_->window);
    if (impl_->startup) {
      std::shared_ptr<app::ShellContext> ctx = std::make_shared<WindowContext>(impl_);
      // A thread of its own, so the hook can block, for example in PickFolder, without stopping
      // the main loop.
      std::thread([hook = impl_->startup, ctx] { hook(ctx); }).detach();
    }
  }
  gtk_main();
}

// Callable from any thread: the size is saved and the loop quit on the main loop, as closing does.
void Window::Quit() {
  std::weak_ptr<Impl> weak = impl_;
  Post([weak] {
    if (auto impl = weak.lock()) impl->keepSize();
    gtk_main_quit();
  });
}

void Window::Notify(const std::string& title, const std::string& body) {
  // A temporary context holds a weak reference only, so the posted notification checks that the
  // window still exists.
  WindowContext(impl_).Notify(title, body);
}

void Window::Post(std::function<void()> fn) {
  // Ownership of the heap copy passes to runPosted, which runs and frees it once on the main loop.
  g_idle_add_full(G_PRIORITY_DEFAULT, runPosted, new std::function<void()>(std::move(fn)), nullptr);
}

// Reads a main-loop field without locking, so callers are expected to be on the main loop.
bool Window::pageReady() const { return impl_->ready; }

std::string Window::title() const {
  const char* t = gtk_window_get_title(GTK_WINDOW(impl_->window));
  return t ? t : "";
}

bool Window::isActive() const { return gtk_window_is_active(GTK_WINDOW(impl_->window)); }

bool Window::resizable() const { return gtk_window_get_resizable(GTK_WINDOW(impl_->window)); }

void Window::size(int& width, int& height) const {
  gtk_window_get_size(GTK_WINDOW(impl_->window), &width, &height);
}

void Window::Resize(int width, int height) { gtk_window_resize(GTK_WINDOW(impl_->window), width, height); }

std::string Window::iconName() const {
  const char* name = gtk_window_get_icon_name(GTK_WINDOW(impl_->window));
  return name ? name : "";
}

bool Window::hasIcon() const {
  if (gtk_window_get_icon(GTK_WINDOW(impl_->window)) != nullptr) return true;
  const char* name = gtk_window_get_icon_name(GTK_WINDOW(impl_->window));
  return name && gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name);
}

// Reads the WM_CLASS property of the shown window; "" before the window is realised or when it has
// no such property.
std::string Window::wmClass() const {
  GdkWindow* window = gtk_widget_get_window(impl_->window);
  if (!window) return "";
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(window, gdk_atom_intern_static_string("WM_CLASS"), GDK_NONE, 0, 1024, FALSE, &type,
                        &format, &length, &data)) {
    return "";
  }
  // Two texts, each ended by a zero byte: instance, then class.
  std::string text(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  g_free(data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text) {
    if (c == '\0') c = '.';
  }
  return text;
}

std::uint32_t Window::viewBackground() const {
  GdkRGBA c{};
  webkit_web_view_get_background_color(impl_->view, &c);
  // Rounds each fraction to a byte, e.g. 0.5 gives 127.5 + 0.5 = 128; the result packs alpha, red,
  // green and blue from the top byte down.
  auto byte = [](double v) { return static_cast<std::uint32_t>(v * 255.0 + 0.5) & 0xff; };
  return byte(c.alpha) << 24 | byte(c.red) << 16 | byte(c.green) << 8 | byte(c.blue);
}

void Window::RunScript(const std::string& body, std::function<void(base::Result<nlohmann::ordered_json>)> done) {
  using Done = std::function<void(base::Result<nlohmann::ordered_json>)>;
  // body is run as the body of an async function in the page; done gets its result as JSON on the
  // main loop.
  webkit_web_view_call_async_javascript_function(
      impl_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          (*done)(base::fail(gerrorText(error)));
          return;
        }
        nlohmann::ordered_json json;
        if (char* text = jsc_value_to_json(value, 0)) {
          // Non-throwing parse; a value with no JSON form leaves json null.
          json = nlohmann::ordered_json::parse(text, nullptr, false);
          g_free(text);
        }
        g_object_unref(value);
        (*done)(std::move(json));
      },
      new Done(std::move(done)));
}

// Captures the visible part of the view; an empty path skips the PNG file, and done always gets
// the pixels or the error.
void Window::TakeSnapshot(const std::string& pngPath, std::function<void(base::Result<Snapshot>)> done) {
  struct Pending {
    std::string path;
    std::function<void(base::Result<Snapshot>)> done;
  };
  webkit_web_view_get_snapshot(
      impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          pending->done(base::fail(gerrorText(error)));
          return;
        }
        // A write failure frees the surface and reports the path; no pixels are returned.
        if (!pending->path.empty() && cairo_surface_write_to_png(surface, pending->path.c_str()) != CAIRO_STATUS_SUCCESS) {
          cairo_surface_destroy(surface);
          pending->done(base::failf("cannot write {}", pending->path));
          return;
        }
        // Draw into a known format to read pixels whatever the surface type.
        Snapshot shot;
        cairo_surface_t* image = nullptr;
        // An image surface is read directly; any other kind is painted, offset by its clip
        // extents, into an ARGB32 image of the same size.
        if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
          image = cairo_surface_reference(surface);
        } else {
          double x1, y1, x2, y2;
          cairo_t* probe = cairo_create(surface);
          cairo_clip_extents(probe, &x1, &y1, &x2, &y2);
          cairo_destroy(probe);
          image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(x2 - x1), static_cast<int>(y2 - y1));
          cairo_t* cr = cairo_create(image);
          cairo_set_source_surface(cr, surface, -x1, -y1);
          cairo_paint(cr);
          cairo_destroy(cr);
        }
        cairo_surface_flush(image);
        shot.width = cairo_image_surface_get_width(image);
        shot.height = cairo_image_surface_get_height(image);
        const int stride = cairo_image_surface_get_stride(image);
        const unsigned char* bytes = cairo_image_surface_get_data(image);
        // Copied row by row, because the stride can exceed width times four bytes.
        shot.argb.resize(static_cast<std::size_t>(shot.width) * shot.height);
        for (int y = 0; y < shot.height; ++y) {
          const auto* row = reinterpret_cast<const std::uint32_t*>(bytes + static_cast<std::ptrdiff_t>(y) * stride);
          std::copy(row, row + shot.width, shot.argb.begin() + static_cast<std::ptrdiff_t>(y) * shot.width);
        }
        cairo_surface_destroy(image);
        cairo_surface_destroy(surface);
        pending->done(std::move(shot));
      },
      new Pending{pngPath, std::move(done)});
}

}  // namespace shell
