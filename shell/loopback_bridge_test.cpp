/*
 * Starts a real bridge on loopback with three operations and one test route, then drives it over
 * HTTP from the tests below. Together they cover answers and typed errors, gzip chosen by
 * Accept-Encoding, refusals that reach no operation, the page files, the event stream with events
 * held before a listener, the picker queue, and Stop ending an open stream. Each test builds its
 * own Bridge, and its calls counter shows whether any operation ran at all.
 */
#include "shell/loopback_bridge.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace shell {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Fixture owning one started bridge; the operations and the route capture this, so a Bridge must
// stay where it was built while the server runs.
struct Bridge {
  Bridge() {
    auto ops = std::make_shared<app::OperationTable>();
    // Each operation counts itself first, so a test can prove that a refused request never got as
    // far as the table.
    ops->Register("Echo", [this](const Json& args) -> base::Result<Json> {
      ++calls;
      return args;
    });
    ops->Register("Fail", [this](const Json&) -> base::Result<Json> {
      ++calls;
      return base::failInvalid("folder", "failed to uninstall version: no such folder");
    });
    // Emits one download-progress event per argument through the bridge's own shell context,
    // exactly as the application would; bridge is assigned below, before Start, so it is set by
    // the time any call arrives.
    ops->Register("Emit", [this](const Json& args) -> base::Result<Json> {
      ++calls;
      for (const auto& a : args) bridge->context()->EmitEvent("download-progress", a);
      return Json();
    });
    bridge = std::make_unique<LoopbackBridge>(ops);
    // Mirrors the owner's test-only scripting: a POST body {"answer": "<folder>"} queues one
    // chooser answer, and anything else is a 400 with this text.
    bridge->AddRoute("POST", "/test/picker", [this](const Json& in) -> base::Result<Json> {
      if (!in.contains("answer") || !in["answer"].is_string()) return base::fail("answer must be a text");
      bridge->QueuePickerAnswer(in["answer"].get<std::string>());
      return Json::object();
    });
    // EXPECT rather than ASSERT, since gtest's ASSERT cannot return from a constructor; a failed
    // start shows its text and the test then fails on its first request.
    auto started = bridge->Start();
    EXPECT_TRUE(started) << started.error().text();
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", bridge->port());
    // A generous read timeout, so a slow answer or a held-open event stream fails the test instead
    // of hanging it.
    c.set_read_timeout(30, 0);
    return c;
  }
  // Adds the run's token to the given headers; extra holds the headers a case adds, such as a
  // foreign Host or Origin.
  httplib::Headers auth(httplib::Headers extra = {}) const {
    extra.emplace("X-Kv-Token", bridge->token());
    return extra;
  }
  // Raw form: the body is sent as given, which lets cases send malformed JSON or leave the token
  // out.
  httplib::Result call(const std::string& body, httplib::Headers headers) const {
    return client().Post("/bridge/call", headers, body, "application/json");
  }
  httplib::Result call(const Json& body) const { return call(body.dump(), auth()); }

  // Atomic because the operations run on the server's threads while the test thread reads the
  // count.
  std::atomic<int> calls{0};
  std::unique_ptr<LoopbackBridge> bridge;
};

// Non-throwing parse: a body that is not JSON becomes a discarded value and the comparisons fail
// instead of throwing.
Json bodyOf(const httplib::Result& r) { return Json::parse(r->body, nullptr, false); }

TEST(LoopbackBridge, RoundTripAndErrorWithItsKind) {
  Bridge b;
  EXPECT_EQ(b.bridge->url(), "http://127.0.0.1:" + std::to_string(b.bridge->port()) + "/?token=" + b.bridge->token());
  // A token of at least 32 characters, made at random since the options give none.
  EXPECT_GE(b.bridge->token().size(), 32u);

  // A non-ASCII UTF-8 text, a number and a nested list must come back unchanged inside "result".
  auto ok = b.call(Json{{"method", "Echo"}, {"args", {"caf\xc3\xa9", 7, Json::array({1, 2})}}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(bodyOf(ok), (Json{{"result", {"caf\xc3\xa9", 7, Json::array({1, 2})}}}));

  // Records keep their key order (the page's settings record is written installDir first).
  auto ordered = b.call(R"({"method":"Echo","args":[{"zeta":1,"alpha":2}]})", b.auth());
  ASSERT_TRUE(ordered);
  // Compared as raw text, not as parsed JSON, so a reordering of the record's keys would show.
  EXPECT_EQ(ordered->body, R"({"result":[{"zeta":1,"alpha":2}]})");

  // A failing operation still answers 200; its kind and the field it names travel in the error
  // record.
  auto failed = b.call(Json{{"method", "Fail"}, {"args", Json::array()}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 200);
  EXPECT_EQ(bodyOf(failed), (Json{{"error",
                                   {{"text", "failed to uninstall version: no such folder"},
                                    {"kind", "invalid_argument"},
                                    {"field", "folder"}}}}));
}

// Inflates one gzip member into a 1 MiB buffer; 15 + 16 tells zlib to take a gzip header and
// trailer. A single inflate with Z_FINISH must reach Z_STREAM_END, so a truncated or multi-member
// body returns the marker text instead of a partial result.
std::string gunzip(const std::string& packed) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "(inflateInit2 failed)";
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return status == Z_STREAM_END ? out : "(not one whole gzip member)";
}

TEST(LoopbackBridge, LargeAnswersAreGzippedQuicklyForClientsThatTakeIt) {
  Bridge b;
  // About 100 kB of one letter compresses to well under 2000 bytes, which separates a gzipped
  // answer from a plain one.
  const Json large = Json{{"method", "Echo"}, {"args", {std::string(100000, 'a') + "caf\xc3\xa9"}}};
  const Json small = Json{{"method", "Echo"}, {"args", {"short"}}};
  const std::string largeText = R"({"result":[")" + std::string(100000, 'a') + R"(caf\u00e9"]})";
  const struct {
    const Json* call;
    const char* accept;  // null: no Accept-Encoding at all
    bool gzipped;
  } cases[] = {
      {&large, "gzip, deflate, br", true},  // what Chromium offers: never the library's slow Brotli
      {&large, "br", false},
      {&large, "identity", false},
      {&large, nullptr, false},
      {&large, "deflate, gzip;q=0", false},
      {&large, "gzip;q=0.5", true},
      {&large, "*", true},
      {&small, "gzip", false},  // too small to be worth it
  };
  for (const auto& c : cases) {
    auto client = b.client();
    // Keeps the client from inflating the body itself, so the test sees the bytes exactly as sent.
    client.set_decompress(false);
    httplib::Headers headers = b.auth();
    if (c.accept) headers.emplace("Accept-Encoding", c.accept);
    auto res = client.Post("/bridge/call", headers, c.call->dump(), "application/json");
    ASSERT_TRUE(res) << (c.accept ? c.accept : "none");
    EXPECT_EQ(res->status, 200);
    const std::string encoding = res->get_header_value("Content-Encoding");
    const std::string expected = c.call == &large ? largeText : R"({"result":["short"]})";
    const char* accept = c.accept ? c.accept : "(none)";
    if (c.gzipped) {
      EXPECT_EQ(encoding, "gzip") << accept;
      EXPECT_LT(res->body.size(), 2000u) << accept;
      const std::string unpacked = gunzip(res->body);
      EXPECT_TRUE(unpacked == expected) << accept << ": " << unpacked.substr(0, 80);
    } else {
      EXPECT_EQ(encoding, "") << accept;  // nor the library's own compression
      EXPECT_TRUE(res->body == expected) << accept << ": " << res->body.size() << " bytes";
    }
    EXPECT_TRUE(res->get_header_value("Content-Type").starts_with("application/json"));
  }
}

// Every case must be refused before the table: the token (wrong, shortened to a prefix, extended),
// Host and Origin checks, the method name, the body's shape, its nesting depth and its size.
TEST(LoopbackBridge, BadCallsReachNoOperation) {
  Bridge b;
  const std::string port = std::to_string(b.bridge->port());
  const std::string echo = R"({"method":"Echo","args":[]})";
  const struct {
    const char* what;
    std::string body;
    httplib::Headers headers;
    int status;
    const char* error;
    const char* kind = "access_denied";
  } cases[] = {
      {"no token", echo, {}, 403, "missing or wrong token"},
      {"wrong token", echo, {{"X-Kv-Token", std::string(b.bridge->token().size(), 'a')}}, 403, "missing or wrong token"},
      {"prefix of the token", echo, {{"X-Kv-Token", b.bridge->token().substr(0, b.bridge->token().size() - 1)}}, 403,
       "missing or wrong token"},
      {"first byte of the token", echo, {{"X-Kv-Token", b.bridge->token().substr(0, 1)}}, 403, "missing or wrong token"},
      {"token with more after it", echo, {{"X-Kv-Token", b.bridge->token() + "0"}}, 403, "missing or wrong token"},
      {"foreign host", echo, b.auth({{"Host", "evil.example:" + port}}), 403, "foreign host"},
      {"foreign origin", echo, b.auth({{"Origin", "http://evil.example:" + port}}), 403, "foreign origin"},
      {"origin on another port", echo, b.auth({{"Origin", "http://127.0.0.1:1"}}), 403, "foreign origin"},
      {"unknown method", R"({"method":"Nope","args":[]})", b.auth(), 404, "unknown method Nope", "not_found"},
      {"malformed body", R"({"method":)", b.auth(), 400, "call is not valid JSON", "invalid_argument"},
      {"args not a list", R"({"method":"Echo","args":5})", b.auth(), 400, "call arguments must be a list",
       "invalid_argument"},
      // Nested far deeper than any call: refused before the parser recurses into it.
      {"400000 levels deep", R"({"method":"Echo","args":)" + std::string(400000, '[') + std::string(400000, ']') + "}",
       b.auth(), 400, "call is nested deeper than 64 levels", "invalid_argument"},
      {"body over 1 MiB", R"({"method":"Echo","args":[")" + std::string(1 << 20, 'x') + R"("]})", b.auth(), 413,
       "request body too large", "invalid_argument"},
  };
  // Every refusal, whatever its status, has the JSON shape {"error": {"text", "kind"}}, and kind
  // defaults to access_denied for the 403 cases.
  for (const auto& c : cases) {
    auto r = b.call(c.body, c.headers);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    const Json error = bodyOf(r)["error"];
    EXPECT_EQ(error["text"], c.error) << c.what << ": " << r->body;
    EXPECT_EQ(error["kind"], c.kind) << c.what << ": " << r->body;
  }
  // Zero proves that none of the refused requests reached an operation.
  EXPECT_EQ(b.calls.load(), 0);

  // The page's own origin (either loopback name) is fine.
  auto own = b.call(echo, b.auth({{"Origin", "http://127.0.0.1:" + port}}));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  // localhost works only when Host names it too; each of these two calls reaches Echo, bringing
  // the count to 2.
  auto named = b.call(echo, b.auth({{"Origin", "http://localhost:" + port}, {"Host", "localhost:" + port}}));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->status, 200);
  EXPECT_EQ(b.calls.load(), 2);
}

TEST(LoopbackBridge, ServesThePageWithTypes) {
  Bridge b;
  auto c = b.client();
  // The token in the query is arbitrary: page files are served without checking it.
  auto root = c.Get("/?token=x");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);
  EXPECT_EQ(root->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // Proves the body is the built-in document, found by its title element.
  EXPECT_NE(root->body.find("<title>Kavrimonde</title>"), std::string::npos);
  auto js = c.Get("/bridge.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // A name not built in is a 404, not the document.
  auto missing = c.Get("/nothing.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // DNS rebinding: the page itself is not served to a foreign host name either.
  auto rebound = c.Get("/", {{"Host", "evil.example"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
}

// One parsed Server-Sent Event; id stays 0 when no id line arrived.
struct SseEvent {
  std::string name;
  Json data;
  long id = 0;
};

// Reads the stream until count events have arrived (or it ends).
std::vector<SseEvent> readEvents(const Bridge& b, std::size_t count, const std::string& target,
                                 std::function<void()> onOpen = {}) {
  // Lines may be split across chunks, so text waits in buffer until a newline ends it; a blank
  // line closes the current event, and events without a name are dropped.
  std::vector<SseEvent> events;
  std::string buffer;
  SseEvent current;
  bool opened = false;
  auto c = b.client();
  c.Get(target.c_str(), httplib::Headers{}, [&](const char* data, std::size_t len) {
    // onOpen runs on the first chunk, once the stream is open; the events test starts its later
    // emitter there, so those events cannot be emitted before the listener exists.
    if (!opened && onOpen) {
      opened = true;
      onOpen();
    }
    buffer.append(data, len);
    std::size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (line.empty()) {
        if (!current.name.empty()) events.push_back(current);
        current = {};
      } else if (line.starts_with("event: ")) {
        current.name = line.substr(7);
      } else if (line.starts_with("data: ")) {
        current.data = Json::parse(line.substr(6));
      } else if (line.starts_with("id: ")) {
        current.id = std::stol(line.substr(4));
      }
    }
    // Returning false stops the request once count events are in; otherwise reading goes on until
    // the stream ends.
    return events.size() < count;
  });
  return events;
}

TEST(LoopbackBridge, EventsArriveInOrderIncludingThoseHeldBeforeTheListener) {
  Bridge b;
  // Emitted before any page listens: held, not lost.
  Json first = Json::array({Json{{"progress", 0.1}}, Json{{"progress", 0.2}}});
  // No one listens yet, so these two events must be held by the bridge and delivered first to the
  // next listener.
  auto early = b.call(Json{{"method", "Emit"}, {"args", first}});
  ASSERT_TRUE(early);
  ASSERT_EQ(early->status, 200);

  std::thread emitter;
  auto events = readEvents(b, 5, "/bridge/events?token=" + b.bridge->token(), [&] {
    emitter = std::thread([&] {
      // The "a\nb" filename checks that a newline inside the data stays within one data line once
      // it is encoded as JSON.
      Json later = Json::array({Json{{"progress", 0.3}}, Json{{"filename", "a\nb"}}, Json{{"filename", "Done!"}}});
      auto r = b.call(Json{{"method", "Emit"}, {"args", later}});
      EXPECT_TRUE(r && r->status == 200);
    });
  });
  emitter.join();
  ASSERT_EQ(events.size(), 5u);
  const Json expected[] = {{{"progress", 0.1}}, {{"progress", 0.2}}, {{"progress", 0.3}}, {{"filename", "a\nb"}},
                           {{"filename", "Done!"}}};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "download-progress");
    EXPECT_EQ(events[i].data, expected[i]) << i;
    if (i > 0) {
      // Ids only have to increase, so they are compared pairwise and never against fixed numbers.
      EXPECT_GT(events[i].id, events[i - 1].id);
    }
  }

  // The stream needs the token too (as a header or a query parameter).
  auto refused = b.client().Get("/bridge/events");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
}

TEST(LoopbackBridge, TestRoutesNeedTheTokenAndScriptThePicker) {
  Bridge b;
  auto c = b.client();
  auto refused = c.Post("/test/picker", R"({"answer":"/tmp/x"})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto bad = c.Post("/test/picker", b.auth(), R"({"answer":5})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bodyOf(bad)["error"]["text"], "answer must be a text");
  auto ok = c.Post("/test/picker", b.auth(), R"({"answer":"/tmp/new place"})", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  auto ctx = b.bridge->context();
  // The queued answer is consumed once; the second pick finds the queue empty and gets "" like a
  // cancelled chooser, while both titles are recorded.
  EXPECT_EQ(ctx->PickFolder("Select New Install Directory"), "/tmp/new place");
  EXPECT_EQ(ctx->PickFolder("Select New Install Directory"), "");  // nothing queued: cancelled
  EXPECT_EQ(b.bridge->pickerTitles(), (std::vector<std::string>(2, "Select New Install Directory")));
}

TEST(LoopbackBridge, StopEndsAnOpenEventStream) {
  Bridge b;
  // Waits for one event that never comes, so the join below returns only if Stop closes the open
  // stream.
  std::thread reader([&] { readEvents(b, 1, "/bridge/events?token=" + b.bridge->token()); });
  // Stop must not wait for the listener's keep-alive.
  std::this_thread::sleep_for(200ms);
  b.bridge->Stop();
  reader.join();
}

}  // namespace
}  // namespace shell
