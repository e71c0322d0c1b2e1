/*
 * Serves the page over HTTP on a loopback port: page files, calls into the operation table, a
 * server-sent event stream, and extra routes. Every request first passes a pre-routing check of
 * Host and Origin, and paths under /bridge/ and /test/ also need the token. The Hub is the
 * ShellContext given to the app: EmitEvent turns each event into a numbered frame, queued per
 * listener or held while none listens, and each stream's provider waits on the hub's condition
 * variable. Stop ends the streams before stopping the server and joining its thread.
 */
#include "shell/loopback_bridge.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include <fmt/core.h>

#include "base/mutex.h"
#include "shell/bridge_protocol.h"
#include "shell/page_files.h"

namespace shell {

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// How often an idle event stream is probed, so that a closed page frees its thread.
constexpr auto kKeepAlive = 5s;
// Carries the token on calls. Only /bridge/events may fall back to a token query parameter when
// this header is absent.
constexpr char kTokenHeader[] = "X-Kv-Token";

// 24 random bytes, written as 48 lowercase hex digits. If no random bytes can be had, the result
// is empty and Start then refuses to run.
std::string randomToken() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Compares through CRYPTO_memcmp so the time taken does not depend on where the bytes differ. An
// empty given token never matches, and a length difference is refused before any bytes are
// compared.
bool sameSecret(const std::string& a, const std::string& b) {
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void answer(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(EncodeJson(body), "application/json");
}

void refuse(httplib::Response& res, int status, const base::Error& error) {
  res.status = status;
  res.set_content(EncodeError(error), "application/json");
}

void refuse(httplib::Response& res, int status, base::ErrorKind kind, std::string text) {
  refuse(res, status, base::Error(kind, std::move(text)));
}

// Answers from this size go out gzip-compressed to a client that takes it (the game list is
// megabytes). The library would compress them itself, but with Brotli at its slowest setting when a
// browser offers it, seconds of a core for the list. Ours is zlib's level 3 (on the game list as
// fast as level 1 and half its size), and call answers get a media type the library leaves alone.
constexpr std::size_t kCompressFrom = 8 * 1024;
constexpr char kAnswerType[] = "application/json; charset=utf-8";

// Whether an Accept-Encoding value takes gzip (a q of 0 refuses it).
bool takesGzip(std::string_view accepted) {
  // Walks the comma-separated items. "br, gzip;q=0.5" finds gzip with params "q=0.5" and returns
  // true, while "gzip;q=0" and "gzip; q=0.000" return false, since everything after "q=" is zeros
  // and dots.
  while (!accepted.empty()) {
    const std::size_t comma = accepted.find(',');
    std::string_view item = accepted.substr(0, comma);
    accepted = comma == std::string_view::npos ? std::string_view() : accepted.substr(comma + 1);
    const std::size_t semicolon = item.find(';');
    std::string_view name = item.substr(0, semicolon), params = semicolon == std::string_view::npos ? "" : item.substr(semicolon + 1);
    auto trim = [](std::string_view t) {
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      return t;
    };
    name = trim(name);
    params = trim(params);
    // Items naming other codings are skipped. The first gzip or * item decides, so in "gzip;q=0,
    // *" the later * is never looked at.
    if (name != "gzip" && name != "*") continue;
    return !(params.starts_with("q=0") && params.find_first_not_of("0.", 2) == std::string_view::npos);
  }
  return false;
}

// The text as one gzip member; empty when zlib fails (the answer then goes out as it is).
std::string gzipped(std::string_view text) {
  z_stream z{};
  // Window bits 15 + 16 ask zlib for a gzip header and trailer around a 32 KB window. 3 is the
  // compression level and 8 the memory level.
  if (deflateInit2(&z, 3, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound sizes the buffer for the whole output, so a single deflate call with Z_FINISH can
  // end the stream. Any status other than Z_STREAM_END yields an empty string.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  // total_out is the number of bytes actually written, which trims the bound's spare room.
  out.resize(z.total_out);
  deflateEnd(&z);
  return status == Z_STREAM_END ? out : std::string();
}

// A call's answer, compressed when it is large and the client takes gzip.
void sendAnswer(const httplib::Request& req, httplib::Response& res, std::string text) {
  res.status = 200;
  // Small answers, clients that refuse gzip, and a failed compression all fall through to the
  // plain body below.
  if (text.size() >= kCompressFrom && takesGzip(req.get_header_value("Accept-Encoding"))) {
    if (std::string packed = gzipped(text); !packed.empty()) {
      res.set_header("Content-Encoding", "gzip");
      res.set_header("Vary", "Accept-Encoding");
      res.body = std::move(packed);
      res.set_header("Content-Type", kAnswerType);
      return;
    }
  }
  res.body = std::move(text);
  res.set_header("Content-Type", kAnswerType);
}

// Event names are ours, but a line break would split the frame.
std::string oneLine(std::string text) {
  for (auto& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

// Co-owned through shared_ptr by the bridge, the app and every event-stream callback, so it stays
// alive while a stream's callbacks still hold it. Fields marked GUARDED_BY are read and written
// only under mutex.
struct LoopbackBridge::Hub : app::ShellContext {
  struct Listener {
    std::deque<std::string> frames;  // under the hub's mutex
  };

  // The cap on frames held while no page listens; the oldest are dropped first. The constructor
  // replaces it with the value from the options.
  std::size_t maxHeld = 4096;
  std::function<void(const std::string&)> log;
  mutable base::Mutex mutex;
  base::CondVar changed;
  bool stopping GUARDED_BY(mutex) = false;
  // Ids start at 1 and rise by one per event across all listeners. Each is written as the frame's
  // SSE id line.
  std::uint64_t nextId GUARDED_BY(mutex) = 1;
  std::deque<std::string> held GUARDED_BY(mutex);
  std::vector<std::shared_ptr<Listener>> listeners GUARDED_BY(mutex);
  std::deque<std::string> pickerAnswers GUARDED_BY(mutex);
  std::vector<std::string> pickerTitles GUARDED_BY(mutex);

  // Logs outside the lock, then builds the frame under it, so ids follow the order in which frames
  // enter the queues. With no listener the frame is held; with several listeners each gets its own
  // copy.
  void EmitEvent(const std::string& name, const nlohmann::json& data) override {
    if (log) log(fmt::format("event {}", oneLine(name)));
    base::MutexLock lock(mutex);
    auto frame = fmt::format("id: {}\nevent: {}\ndata: {}\n\n", nextId++, oneLine(name), EncodeJson(data));
    if (listeners.empty()) {
      held.push_back(std::move(frame));
      if (held.size() > maxHeld) held.pop_front();
    } else {
      for (auto& l : listeners) l->frames.push_back(frame);
    }
    changed.notify_all();
  }

  // Answers come from the queue that QueuePickerAnswer fills. Every title is recorded, even one
  // asked when the queue is empty and the answer is an empty string.
  std::string PickFolder(const std::string& title) override {
    base::MutexLock lock(mutex);
    pickerTitles.push_back(title);
    if (pickerAnswers.empty()) return "";
    auto folder = std::move(pickerAnswers.front());
    pickerAnswers.pop_front();
    return folder;
  }

  std::shared_ptr<Listener> subscribe() {
    auto listener = std::make_shared<Listener>();
    base::MutexLock lock(mutex);
    // The new listener takes all held frames, so the first page to connect receives what was
    // emitted before it. Frames are held only while there are no listeners, so a second listener
    // starts empty.
    listener->frames = std::move(held);
    // A moved-from deque is valid but unspecified; clear makes sure it is empty.
    held.clear();
    listeners.push_back(listener);
    return listener;
  }

  void unsubscribe(const std::shared_ptr<Listener>& listener) {
    base::MutexLock lock(mutex);
    std::erase(listeners, listener);
    // A page that reloads must not lose what its previous document had not read yet.
    if (listeners.empty()) {
      // Inserting at the front keeps the unread frames ahead of any held later. Trimming from the
      // front then drops the oldest beyond maxHeld.
      held.insert(held.begin(), listener->frames.begin(), listener->frames.end());
      while (held.size() > maxHeld) held.pop_front();
    }
    // Cleared even when other listeners remain, since each of their queues already holds its own
    // copy of every frame.
    listener->frames.clear();
  }

  // Wakes every waiting provider, which sees stopping, returns false and ends its stream.
  void stop() {
    base::MutexLock lock(mutex);
    stopping = true;
    changed.notify_all();
  }
};

LoopbackBridge::LoopbackBridge(std::shared_ptr<const app::OperationTable> operations, LoopbackBridgeOptions options)
    : operations_(std::move(operations)),
      options_(std::move(options)),
      token_(options_.token.empty() ? randomToken() : options_.token),
      hub_(std::make_shared<Hub>()) {
  hub_->maxHeld = options_.maxHeldEvents;
  hub_->log = options_.log;
}

// Stop returns at once when no server was started.
LoopbackBridge::~LoopbackBridge() { Stop(); }

// installRoutes reads routes_ only during Start, so a route added after Start is never served.
void LoopbackBridge::AddRoute(const std::string& method, const std::string& path, Route route) {
  routes_.push_back({method, path, std::move(route)});
}

std::string LoopbackBridge::url() const { return fmt::format("http://127.0.0.1:{}/?token={}", port_, token_); }

std::shared_ptr<app::ShellContext> LoopbackBridge::context() const { return hub_; }

void LoopbackBridge::QueuePickerAnswer(std::string folder) {
  Hub& hub = *hub_;
  base::MutexLock lock(hub.mutex);
  hub.pickerAnswers.push_back(std::move(folder));
}

std::vector<std::string> LoopbackBridge::pickerTitles() const {
  Hub& hub = *hub_;
  base::MutexLock lock(hub.mutex);
  return hub.pickerTitles;
}

base::Result<void> LoopbackBridge::Start() {
  if (server_) return base::fail("bridge already started");
  if (token_.empty()) return base::fail("cannot make a token: no random bytes");
  server_ = std::make_unique<httplib::Server>();
  // Calls such as a download hold their connection for minutes, and every page keeps an event
  // stream open: more workers than the default handful.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Bodies above maxBodyBytes are refused by the library with 413, which the error handler below
  // turns into a JSON refusal.
  server_->set_payload_max_length(options_.maxBodyBytes);
  // Answers go out at once, not held back for the client's acknowledgement of the headers.
  server_->set_tcp_nodelay(true);
  // Handlers are installed before the port is bound and listening starts, so no request arrives
  // ahead of its route.
  installRoutes();
  if (options_.log) {
    server_->set_logger([log = options_.log](const httplib::Request& req, const httplib::Response& res) {
      log(fmt::format("{} {} {}", req.method, req.path, res.status));
    });
  }
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    server_.reset();
    return base::fail("cannot bind a loopback port");
  }
  // The thread uses the raw pointer. Stop stops the server and joins the thread before resetting
  // server_, so the pointer stays valid for the thread's whole life.
  thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
  return {};
}

void LoopbackBridge::Stop() {
  if (!server_) return;
  hub_->stop();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

void LoopbackBridge::installRoutes() {
  auto& s = *server_;
  // The token is captured by value, while port_ is read through this on each request, so the
  // checks compare against the bound port.
  const std::string token = token_;

  s.set_pre_routing_handler([this, token](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    if (host != fmt::format("127.0.0.1:{}", port_) && host != fmt::format("localhost:{}", port_)) {
      refuse(res, 403, base::ErrorKind::kAccessDenied, "foreign host");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A request without Origin passes this check. A request with one must come from the same
    // loopback address and port, so pages served from any other origin are refused.
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      if (origin != fmt::format("http://127.0.0.1:{}", port_) && origin != fmt::format("http://localhost:{}", port_)) {
        refuse(res, 403, base::ErrorKind::kAccessDenied, "foreign origin");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    // Only bridge and test paths need the token; page files under other paths are served without
    // it.
    if (req.path.starts_with("/bridge/") || req.path.starts_with("/test/")) {
      std::string given = req.get_header_value(kTokenHeader);
      // The query parameter is accepted only for the event stream, and only when the header is
      // missing.
      if (given.empty() && req.path == "/bridge/events") given = req.get_param_value("token");
      if (!sameSecret(given, token)) {
        refuse(res, 403, base::ErrorKind::kAccessDenied, "missing or wrong token");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    // Unhandled lets the request go on to its route.
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Refusals the library makes itself (such as 413) carry no body: give them the JSON shape.
  s.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) -> httplib::Server::HandlerResponse {
    // A refusal that already has a body, such as one made by refuse, is left as it is.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string text = res.status == 413   ? "request body too large"
                       : res.status == 404 ? "not found"
                                           : fmt::format("request refused ({})", res.status);
    const base::ErrorKind kind = res.status == 404 ? base::ErrorKind::kNotFound
                                : res.status == 413 ? base::ErrorKind::kInvalidArgument
                                                    : base::ErrorKind::kRefused;
    refuse(res, res.status, kind, std::move(text));
    return httplib::Server::HandlerResponse::Handled;
  }));

  // The counter lives in a shared_ptr captured by this one handler. Every call on any worker
  // thread draws its number from the same atomic, so concurrent calls get distinct, rising
  // numbers.
  s.Post("/bridge/call", [ops = operations_, log = options_.log, calls = std::make_shared<std::atomic<std::uint64_t>>(0)](
                              const httplib::Request& req, httplib::Response& res) {
    auto call = ParsePageCallText(req.body);
    if (!call) {
      refuse(res, 400, call.error());
      return;
    }
    // An unknown method is refused with 404 before anything is logged or called.
    if (!ops->Has(call->method)) {
      refuse(res, 404, base::ErrorKind::kNotFound, fmt::format("unknown method {}", call->method));
      return;
    }
    // The method and how long it took, never its arguments (a password is one): a call that never
    // ends shows as begun and not answered.
    const std::uint64_t number = ++*calls;
    const auto began = std::chrono::steady_clock::now();
    if (log) log(fmt::format("call {} #{}", oneLine(call->method), number));
    // CallText hands back the result already encoded as JSON text, which EncodeResultText wraps
    // without parsing it again.
    auto result = ops->CallText(call->method, call->args);
    if (log) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      log(fmt::format("call {} #{} {} in {} ms", oneLine(call->method), number,
                      result ? "answered" : "failed (" + std::string(base::kindName(result.error().kind())) + ")", ms.count()));
    }
    if (!result) {
      // A failed operation still answers 200, with an error body. Here HTTP statuses mark only
      // malformed or unknown calls, and the page reads the kind from the body.
      refuse(res, 200, result.error());
      return;
    }
    sendAnswer(req, res, EncodeResultText(*result));
  });

  // Each GET holds one listener for as long as its stream lasts. The provider is called again
  // after each chunk it writes, and the release callback unsubscribes the listener however the
  // stream ends.
  s.Get("/bridge/events", [hub = hub_](const httplib::Request&, httplib::Response& res) {
    auto listener = hub->subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [hub, listener, first = true](std::size_t, httplib::DataSink& sink) mutable {
          if (first) {
            first = false;
            // The first chunk goes out at once: a reconnect delay of 1000 ms and an SSE comment
            // line, so the client sees the stream open before any event arrives.
            const std::string hello = "retry: 1000\n: connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          std::string out;
          {
            Hub& h = *hub;
            base::MutexLock lock(h.mutex);
            // Waits up to kKeepAlive for a frame or for stop. When nothing came, a keep-alive
            // comment is written instead, and a failing write there is how a closed page ends its
            // stream.
            h.changed.wait_for(h.mutex, kKeepAlive, [&]() REQUIRES(h.mutex) { return h.stopping || !listener->frames.empty(); });
            // Returning false ends the chunked response; frames still queued are not sent.
            if (h.stopping) return false;
            // All queued frames are drained under the lock and written after it is released, so a
            // slow client never holds up EmitEvent.
            while (!listener->frames.empty()) {
              out += listener->frames.front();
              listener->frames.pop_front();
            }
          }
          if (out.empty()) out = ": keep-alive\n\n";
          return sink.write(out.data(), out.size());
        },
        [hub, listener](bool) { hub->unsubscribe(listener); });
  });

  for (auto& extra : routes_) {
    // Each extra route captures its own copy of the function. A POST body passes the same depth
    // check as page calls, while GET requests and POSTs without a body take the query parameters
    // instead.
    auto handler = [route = extra.route](const httplib::Request& req, httplib::Response& res) {
      Json input = Json::object();
      if (req.method == "POST" && !req.body.empty()) {
        auto parsed = ParseMessageText(req.body);
        if (!parsed) {
          refuse(res, 400, base::ErrorKind::kInvalidArgument, "body is not valid JSON");
          return;
        }
        input = std::move(*parsed);
      } else {
        // Every value is a string: ?n=5 gives {"n":"5"}. When a name repeats, the last value wins.
        for (const auto& [k, v] : req.params) input[k] = v;
      }
      auto result = route(input);
      if (!result) {
        refuse(res, 400, result.error());
        return;
      }
      // Extra-route answers take the plain path: never gzip, and the application/json type.
      answer(res, 200, *result);
    };
    if (extra.method == "GET") {
      s.Get(extra.path, handler);
    } else {
      s.Post(extra.path, handler);
    }
  }

  // Registered last, so the bridge and extra routes above are matched first; this pattern catches
  // every other GET path.
  s.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
    // Only paths that FindPageFile knows are served; anything else gets a JSON 404.
    const PageFile* file = FindPageFile(req.path);
    if (!file) {
      refuse(res, 404, base::ErrorKind::kNotFound, "not found");
      return;
    }
    // no-store keeps the browser from reusing page files from an earlier run, and nosniff makes it
    // use the given MIME type.
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size(),
                    std::string(MimeTypeFor(file->path)).c_str());
  });
}

}  // namespace shell
