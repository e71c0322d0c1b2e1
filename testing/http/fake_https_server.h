#pragma once

// A small HTTPS server on 127.0.0.1 for tests: real TLS with the test PKI, handlers registered per
// method and path (also while it runs), every request recorded. Fakes of particular services are
// built on it.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/tls/test_pki.h"

namespace kvtest {

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent, query included
  httplib::Headers headers;
  httplib::Params params;  // query parameters (and form fields, as cpp-httplib decodes them)
  std::string body;
  int remotePort = 0;  // the same port for two requests means one reused connection

  std::string header(const std::string& name) const;
};

class FakeHttpsServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Starts serving at once; returns when the server accepts connections. Each open connection holds
  // one of `threads` workers for as long as it is kept alive (0: cpp-httplib's default, at least 8),
  // so a server that must see more parallel clients than that needs more. A connection serves up
  // to keepAliveRequests requests before the server closes it (cpp-httplib's default: 5).
  explicit FakeHttpsServer(const TestPki& pki = testPki(), std::size_t threads = 0,
                           std::size_t keepAliveRequests = 5);
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT" followed by path.
  std::string url(const std::string& path = "") const;

  // Replaces any handler of the same method and path. Unknown routes answer 404.
  void Handle(const std::string& method, const std::string& path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // TLS handshakes completed: the connections clients opened (a port number may come back for a
  // later connection, so requests' ports undercount them).
  int handshakes() const { return handshakes_; }

  // For handlers that must hang: returns when the server is stopping or after limit.
  void HoldUntilStopped(std::chrono::milliseconds limit) const;

  void Stop();
  // After Stop: serves again on the same port with the same handlers (a server that came back).
  void Restart();

 private:
  // Listens on port (0: any free one) and returns once it accepts connections.
  void start(int port);
  void dispatch(const httplib::Request& req, httplib::Response& res);

  const std::filesystem::path certFile_;
  const std::filesystem::path keyFile_;
  const std::size_t threads_;
  const std::size_t keepAliveRequests_;

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable stopping_;
  bool stopped_ = false;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Handler>> handlers_;
  std::vector<RecordedRequest> requests_;
  std::atomic<int> handshakes_{0};
};

}  // namespace kvtest
