#include "utils/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "testing/http/fake_https_server.h"
#include "testing/support/patience.h"

namespace {

using namespace std::chrono_literals;
using kvtest::FakeHttpsServer;
using utils::HttpClient;
using utils::HttpRequest;
using utils::HttpSettings;

HttpSettings trustingTestCa() {
  HttpSettings s;
  s.caFile = kvtest::testPki().caCertFile;
  return s;
}

void answer(FakeHttpsServer& server, const std::string& path, int status, const std::string& body) {
  server.Handle("GET", path, [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "text/plain");
  });
}

std::filesystem::path freshDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("kv-http-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(HttpClient, ReportsStatusReasonHeadersAndBodyForEveryStatus) {
  FakeHttpsServer server;
  struct Case {
    int status;
    const char* statusText;
  } cases[] = {{200, "200 OK"},
               {201, "201 Created"},
               {404, "404 Not Found"},
               {500, "500 Internal Server Error"},
               {503, "503 Service Unavailable"}};
  HttpClient client(trustingTestCa());
  for (const auto& c : cases) {
    std::string path = "/s" + std::to_string(c.status);
    server.Handle("GET", path, [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_header("X-Answer", "yes");
      res.set_content("body of " + std::to_string(c.status), "text/plain");
    });
    auto response = client.Get(server.url(path), {{"X-Asked", "please"}});
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->statusText(), c.statusText);
    EXPECT_EQ(response->body, "body of " + std::to_string(c.status));
    EXPECT_EQ(response->header("x-answer").value_or(""), "yes");
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].header("X-Asked"), "please");
  EXPECT_EQ(seen[0].header("User-Agent"), "Kavrimonde");
}

TEST(HttpClient, QueryEscapeAndFormEncoding) {
  EXPECT_EQ(utils::QueryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(utils::QueryEscape("a b&c=d+e/f"), "a+b%26c%3Dd%2Be%2Ff");
  EXPECT_EQ(utils::QueryEscape("\xC3\xA9\x01"), "%C3%A9%01");
  EXPECT_EQ(utils::QueryEscape(""), "");
  EXPECT_EQ(utils::EncodeForm({{"b", "2"}, {"a", "x y"}, {"B", "+/="}, {"empty", ""}}),
            "B=%2B%2F%3D&a=x+y&b=2&empty=");
  EXPECT_EQ(utils::EncodeForm({}), "");
}

TEST(HttpClient, PostFormSendsEncodedBodyWithContentType) {
  FakeHttpsServer server;
  server.Handle("POST", "/form",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  HttpClient client(trustingTestCa());
  auto response =
      client.PostForm(server.url("/form"), {{"z", "last"}, {"a", "1+1=2"}}, {{"Origin", "https://o"}});
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 200);
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.body, "a=1%2B1%3D2&z=last");
  EXPECT_EQ(seen.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.header("Origin"), "https://o");
  EXPECT_EQ(seen.header("Expect"), "");
}

TEST(HttpClient, RefusesCertificatesItDoesNotTrust) {
  FakeHttpsServer untrusted(kvtest::untrustedPki());
  answer(untrusted, "/", 200, "should not arrive");
  auto response = HttpClient(trustingTestCa()).Get(untrusted.url("/"));
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().text().find("GET https://127.0.0.1:"), std::string::npos)
      << response.error().text();

  // The system store does not know the test CA either.
  FakeHttpsServer server;
  answer(server, "/", 200, "should not arrive");
  EXPECT_FALSE(HttpClient().Get(server.url("/")));
  EXPECT_EQ(untrusted.requestCount() + server.requestCount(), 0u);
}

TEST(HttpClient, OverallTimeLimitEndsAHeldRequest) {
  FakeHttpsServer server;
  server.Handle("GET", "/held", [&](const httplib::Request&, httplib::Response& res) {
    server.HoldUntilStopped(10s);
    res.set_content("late", "text/plain");
  });
  auto settings = trustingTestCa();
  settings.overallTimeout = 300ms;
  HttpClient client(settings);
  for (auto timeout : {std::optional<std::chrono::milliseconds>(), std::optional(200ms)}) {
    HttpRequest request;
    request.url = server.url("/held");
    request.overallTimeout = timeout;
    auto start = std::chrono::steady_clock::now();
    auto response = client.Do(request);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().text().find("timed out"), std::string::npos) << response.error().text();
    EXPECT_LT(took, kvtest::patient(3s));
  }
}

TEST(HttpClient, StallLimitEndsATransferThatStopsMoving) {
  FakeHttpsServer server;
  server.Handle("GET", "/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("s", 1);  // libcurl averages speed over a few seconds: keep the start small
      } else {
        server.HoldUntilStopped(10s);
        sink.done();
      }
      return true;
    });
  });
  auto settings = trustingTestCa();
  settings.stallTimeout = 1s;
  auto start = std::chrono::steady_clock::now();
  auto response = HttpClient(settings).Get(server.url("/stall"));
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().text().find("too slow"), std::string::npos) << response.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(HttpClient, StopTokenAbandonsTheExchange) {
  FakeHttpsServer server;
  server.Handle("GET", "/held",
                [&](const httplib::Request&, httplib::Response&) { server.HoldUntilStopped(10s); });
  std::stop_source stop;
  HttpRequest request;
  request.url = server.url("/held");
  request.stop = stop.get_token();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto response = HttpClient(trustingTestCa()).Do(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), "GET " + server.url("/held") + ": cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// libcurl looks at a stop on its own only about once a second while a read waits: the stop must
// wake the wait itself.
TEST(HttpClient, StopEndsATransferWaitingForBytesAtOnce) {
  FakeHttpsServer server;
  server.Handle("GET", "/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("s", 1);
      } else {
        server.HoldUntilStopped(30s);
        sink.done();
      }
      return true;
    });
  });
  std::stop_source stop;
  HttpRequest request;
  request.url = server.url("/stall");
  request.stop = stop.get_token();
  std::atomic<bool> started{false};
  std::atomic<std::int64_t> stoppedAt{0};
  std::jthread stopper([&] {
    if (!kvtest::eventually([&] { return started.load(); })) return;
    // Long enough for libcurl to settle into its once-a-second wait.
    std::this_thread::sleep_for(300ms);
    stoppedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    stop.request_stop();
  });
  utils::BodySink sink = [&](std::string_view) -> base::Result<void> {
    started = true;
    return {};
  };
  auto response = HttpClient(trustingTestCa()).Stream(request, sink);
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), "GET " + server.url("/stall") + ": cancelled");
  ASSERT_NE(stoppedAt.load(), 0);
  const auto took = ended - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(stoppedAt.load()));
  EXPECT_LT(took, kvtest::patient(500ms));
  EXPECT_LT(took, 10s);
}

TEST(HttpClient, BodyInMemoryIsCapped) {
  FakeHttpsServer server;
  answer(server, "/big", 200, std::string(2000, 'x'));
  auto settings = trustingTestCa();
  settings.maxBodyBytes = 1000;
  auto response = HttpClient(settings).Get(server.url("/big"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), "GET " + server.url("/big") + ": response body exceeds 1000 bytes");
  settings.maxBodyBytes = 2000;
  EXPECT_TRUE(HttpClient(settings).Get(server.url("/big")));
}

TEST(HttpClient, DecodesContentUnlessAskedForTheBytesAsSent) {
  // A gzip member of the text "hello\n". Made before the server, so that it outlives the server's
  // threads: nothing ThreadSanitizer can see orders the handler's read before the test's end.
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\xe7\x02\x00"
                       "\x20\x30\x3a\x36\x06\x00\x00\x00",
                       26);
  FakeHttpsServer server;
  server.Handle("GET", "/gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(gz, "application/octet-stream");
  });
  HttpClient client(trustingTestCa());
  HttpRequest request;
  request.url = server.url("/gz");
  auto decoded = client.Do(request);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->body, "hello\n");

  request.decodeContent = false;
  std::string raw;
  auto sent = client.Stream(request, [&](std::string_view bytes) -> base::Result<void> {
    raw.append(bytes);
    return {};
  });
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(raw, gz);
}

TEST(HttpClient, StreamHandsOnlyASuccessfulBodyToTheSink) {
  FakeHttpsServer server;
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  answer(server, "/ok", 200, big);
  answer(server, "/missing", 404, "not here");
  HttpClient client(trustingTestCa());

  std::string received;
  int pieces = 0;
  utils::BodySink sink = [&](std::string_view bytes) -> base::Result<void> {
    received.append(bytes);
    ++pieces;
    return {};
  };
  HttpRequest request;
  request.url = server.url("/ok");
  auto response = client.Stream(request, sink);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(received, big);
  EXPECT_GT(pieces, 1);
  EXPECT_TRUE(response->body.empty());

  received.clear();
  request.url = server.url("/missing");
  response = client.Stream(request, sink);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "not here");
  EXPECT_TRUE(received.empty());

  request.url = server.url("/ok");
  response = client.Stream(
      request, [](std::string_view) -> base::Result<void> { return base::fail("chunk rejected"); });
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), "chunk rejected");
}

TEST(HttpClient, DownloadToFileKeepsOnlyACompleteSuccessfulBody) {
  FakeHttpsServer server;
  answer(server, "/file", 200, "file contents");
  answer(server, "/error", 500, "broken");
  auto dir = freshDir("download");
  HttpClient client(trustingTestCa());
  HttpRequest request;

  request.url = server.url("/file");
  {
    auto download = client.DownloadToFile(request, dir, 100);
    ASSERT_TRUE(download) << download.error().text();
    ASSERT_FALSE(download->file.empty());
    EXPECT_EQ(download->file.size(), 13u);
    auto target = dir / "final.bin";
    ASSERT_TRUE(download->file.Commit(target, 0755));
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "file contents");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    std::filesystem::remove(target);
  }
  {
    auto download = client.DownloadToFile(request, dir, 100);
    ASSERT_TRUE(download);
  }  // not committed: the temporary file goes with it

  auto tooBig = client.DownloadToFile(request, dir, 12);
  ASSERT_FALSE(tooBig);
  EXPECT_NE(tooBig.error().text().find("response body exceeds 12 bytes"), std::string::npos);

  request.url = server.url("/error");
  auto failed = client.DownloadToFile(request, dir, 100);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->response.status, 500);
  EXPECT_EQ(failed->response.body, "broken");
  EXPECT_TRUE(failed->file.empty());

  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

TEST(HttpClient, ReusesConnectionsAcrossRequests) {
  FakeHttpsServer server;
  answer(server, "/a", 200, "a");
  HttpClient client(trustingTestCa());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client.Get(server.url("/a")));
  std::set<int> ports;
  for (const auto& r : server.requests()) ports.insert(r.remotePort);
  EXPECT_EQ(ports.size(), 1u);
}

TEST(HttpClient, FollowsHttpsRedirectsAndReportsTheFinalAnswer) {
  FakeHttpsServer server;
  server.Handle("GET", "/old", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server.url("/new"));
    res.set_header("X-Hop", "old");
    res.set_content("redirect body", "text/plain");
  });
  answer(server, "/new", 200, "new body");
  server.Handle("GET", "/plain", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:1/");
  });
  HttpClient client(trustingTestCa());
  auto response = client.Get(server.url("/old"));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "new body");
  EXPECT_FALSE(response->header("X-Hop"));
  EXPECT_FALSE(client.Get(server.url("/plain")));  // never downgraded to plain HTTP
}

// A plain TCP listener standing in for a proxy: it records the first request line and refuses.
class FakeProxy {
 public:
  FakeProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      char buf[512];
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      std::string received(buf, n > 0 ? static_cast<size_t>(n) : 0);
      firstLine_ = received.substr(0, received.find('\r'));
      const char reply[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      (void)::send(conn, reply, sizeof reply - 1, 0);
      ::close(conn);
    });
  }
  ~FakeProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits for the one connection the proxy takes.
  std::string firstLine() {
    if (thread_.joinable()) thread_.join();
    return firstLine_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string firstLine_;
};

TEST(HttpClient, ProxiesOtherHostsButNeverLoopback) {
  FakeHttpsServer server;
  answer(server, "/", 200, "direct");
  FakeProxy proxy;

  ::setenv("https_proxy", proxy.url().c_str(), 1);
  HttpClient fromEnvironment(trustingTestCa());
  auto direct = fromEnvironment.Get(server.url("/"));
  ::unsetenv("https_proxy");
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(direct->body, "direct");

  auto settings = trustingTestCa();
  settings.proxy = proxy.url();
  HttpClient proxied(settings);
  ASSERT_TRUE(proxied.Get(server.url("/")));
  EXPECT_FALSE(proxied.Get("https://kavrimonde.invalid/x"));
  EXPECT_EQ(proxy.firstLine(), "CONNECT kavrimonde.invalid:443 HTTP/1.1");
}

TEST(HttpClient, ErrorTextsCarryNoSecrets) {
  FakeHttpsServer server;
  server.Handle("POST", "/slow",
                [&](const httplib::Request&, httplib::Response&) { server.HoldUntilStopped(10s); });
  auto settings = trustingTestCa();
  settings.overallTimeout = 200ms;
  HttpClient client(settings);
  HttpRequest request;
  request.method = "POST";
  request.body = "password=hunter2secret";
  request.headers = {{"Authorization", "Bearer tokensecret"}};
  for (auto url : {server.url("/slow?token=querysecret"),
                   std::string("https://user:pwsecret@127.0.0.1:1/x#fragsecret")}) {
    request.url = url;
    auto response = client.Do(request);
    ASSERT_FALSE(response);
    const auto& text = response.error().text();
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("POST https://127.0.0.1:", 0), 0u) << text;
  }
}

TEST(HttpClient, ServesManyThreadsAtOnce) {
  FakeHttpsServer server;
  server.Handle("GET", "/n", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("i"), "text/plain");
  });
  auto settings = trustingTestCa();
  settings.maxIdleHandles = 2;  // more threads than pooled handles
  HttpClient client(settings);
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          auto id = std::to_string(t * 100 + i);
          auto response = client.Get(server.url("/n?i=" + id));
          if (response && response->body == id) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 30);
}

}  // namespace
