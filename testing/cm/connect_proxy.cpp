/*
 * Runs a loopback HTTP CONNECT proxy for tests on an io_context served by one thread of its own.
 * Each accepted connection becomes a ProxyTunnel, which reads the request head and records it.
 * Then, by the options, it stalls, refuses with 405, 407, 400 or 502, or connects upstream and
 * copies bytes both ways. The recorded requests and the tunnel count sit under the mutex for the
 * test thread to read. The list of open tunnels is touched only on the I/O thread, and the
 * destructor also closes things on that thread before it joins.
 */
#include <utility>  // first: Boost 1.74 asio/awaitable.hpp uses std::exchange without it (GCC 12, C++20)

#include "testing/cm/connect_proxy.h"

#include <fmt/core.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <mutex>
#include <sstream>
#include <thread>

namespace kvtest {
namespace {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Casting through unsigned char keeps `tolower` defined for bytes above 127; header names are
// matched without regard to case.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

struct ProxyTunnel;

struct ConnectProxy::State {
  ConnectProxyOptions options;
  net::io_context ioc;
  // The guard keeps `ioc.run()` from returning for lack of work until the destructor resets it.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  // Holds every accepted tunnel so that the destructor can close its sockets.
  std::vector<std::shared_ptr<ProxyTunnel>> tunnelsOpen;  // I/O thread only

  mutable std::mutex mutex;
  std::vector<ConnectRequest> requests;
  int tunnels = 0;

  std::thread thread;

  void accept();
};

struct ProxyTunnel : std::enable_shared_from_this<ProxyTunnel> {
  // The 16 KiB cap on `request` makes a head that never reaches "\r\n\r\n" fail the read, and the
  // tunnel then closes.
  ProxyTunnel(ConnectProxy::State& s, tcp::socket socket)
      : state(s), client(std::move(socket)), upstream(s.ioc), resolver(s.ioc), request(16 * 1024) {}

  ConnectProxy::State& state;
  tcp::socket client;
  tcp::socket upstream;
  tcp::resolver resolver;
  net::streambuf request;
  // The reply is a member because `async_write` needs its buffer to live until the write
  // completes.
  std::string reply;

  void closeBoth() {
    error_code ignored;
    client.close(ignored);
    upstream.close(ignored);
    resolver.cancel();
  }

  void start() {
    // `async_read_until` may read past the blank line; those extra bytes stay in `request` and
    // `startPumps` sends them on.
    net::async_read_until(client, request, "\r\n\r\n",
                          [self = shared_from_this()](const error_code& ec, std::size_t n) {
                            if (ec) return self->closeBoth();
                            self->handleRequest(n);
                          });
  }

  void handleRequest(std::size_t headerBytes) {
    std::string head(static_cast<const char*>(request.data().data()), headerBytes);
    request.consume(headerBytes);
    std::istringstream lines(head);
    ConnectRequest record;
    std::getline(lines, record.requestLine);
    if (!record.requestLine.empty() && record.requestLine.back() == '\r') record.requestLine.pop_back();
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      // Lines without a colon, such as the empty last line, are skipped; if the header repeats,
      // the last Proxy-Authorization wins.
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (lower(line.substr(0, colon)) == "proxy-authorization") record.authorization = value;
    }
    std::istringstream words(record.requestLine);
    std::string method, version;
    words >> method >> record.target >> version;
    {
      std::lock_guard lock(state.mutex);
      // Requests are recorded before any check, so tests also see the ones that were stalled or
      // refused.
      state.requests.push_back(record);
    }
    if (state.options.stall) return;  // the client waits for an answer that never comes
    if (method != "CONNECT")
      return answer("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n", false);
    if (!state.options.requiredAuthorization.empty() &&
        record.authorization != state.options.requiredAuthorization) {
      return answer(
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\nContent-Length: "
          "0\r\n\r\n",
          false);
    }
    std::string destination = record.target;
    // `rewrite` maps the requested target to where the tunnel really goes, for instance a public
    // host:port to a loopback port.
    if (auto it = state.options.rewrite.find(destination); it != state.options.rewrite.end())
      destination = it->second;
    // Splitting at the last colon handles IPv6: "[::1]:8443" gives the host "[::1]", with its
    // brackets stripped to "::1", and the port "8443".
    auto colon = destination.rfind(':');
    if (colon == std::string::npos)
      return answer("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false);
    std::string host = destination.substr(0, colon);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    resolver.async_resolve(
        host, destination.substr(colon + 1),
        [self = shared_from_this()](const error_code& ec, tcp::resolver::results_type results) {
          if (ec) return self->answer("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", false);
          net::async_connect(self->upstream, results, [self](const error_code& e, const tcp::endpoint&) {
            if (e) {
              return self->answer("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", false);
            }
            {
              std::lock_guard lock(self->state.mutex);
              // A tunnel is counted only once the upstream connection is up, before the 200 is
              // written.
              ++self->state.tunnels;
            }
            self->answer("HTTP/1.1 200 Connection established\r\n\r\n", true);
          });
        });
  }

  void answer(std::string text, bool tunnel) {
    reply = std::move(text);
    net::async_write(client, net::buffer(reply),
                     [self = shared_from_this(), tunnel](const error_code& ec, std::size_t) {
                       // Answers that open no tunnel close both sockets once they are written.
                       if (ec || !tunnel) return self->closeBoth();
                       self->startPumps();
                     });
  }

  void startPumps() {
    // Bytes the client sent after its request go first.
    auto early =
        std::make_shared<std::string>(static_cast<const char*>(request.data().data()), request.size());
    request.consume(request.size());
    net::async_write(upstream, net::buffer(*early),
                     [self = shared_from_this(), early](const error_code& ec, std::size_t) {
                       if (ec) return self->closeBoth();
                       // Both directions start only after the early bytes are out, so the upstream
                       // gets the client's bytes in order.
                       pump(self, self->client, self->upstream);
                       pump(self, self->upstream, self->client);
                     });
  }

  // Each step reads once and writes what it read, then calls itself again. The shared buffer and
  // `self` keep the memory and the tunnel alive across the handlers. An error in either direction
  // closes both sockets, which also ends the other direction's pending operation.
  static void pump(const std::shared_ptr<ProxyTunnel>& self, tcp::socket& from, tcp::socket& to) {
    auto buffer = std::make_shared<std::array<char, 16 * 1024>>();
    from.async_read_some(net::buffer(*buffer),
                         [self, &from, &to, buffer](const error_code& ec, std::size_t n) {
                           if (ec) return self->closeBoth();
                           net::async_write(to, net::buffer(buffer->data(), n),
                                            [self, &from, &to, buffer](const error_code& e, std::size_t) {
                                              if (e) return self->closeBoth();
                                              pump(self, from, to);
                                            });
                         });
  }
};

void ConnectProxy::State::accept() {
  acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
    // An accept error, for instance after the destructor closes the acceptor, ends the loop
    // without accepting again.
    if (ec) return;
    auto tunnel = std::make_shared<ProxyTunnel>(*this, std::move(socket));
    tunnelsOpen.push_back(tunnel);
    tunnel->start();
    accept();
  });
}

ConnectProxy::ConnectProxy(ConnectProxyOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  // Port 0 lets the system choose a free port, which is read back after the bind.
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.accept();
  // Capturing `s` by reference holds because State lives on the heap behind `state_` and outlives
  // the join.
  s.thread = std::thread([&s] { s.ioc.run(); });
}

ConnectProxy::~ConnectProxy() {
  State& s = *state_;
  // Closing is posted to the I/O thread, which owns the sockets and `tunnelsOpen`; the closes make
  // pending handlers fail, so `run` can return once the guard is reset.
  net::post(s.ioc, [&s] {
    error_code ignored;
    s.acceptor.close(ignored);
    for (auto& tunnel : s.tunnelsOpen) tunnel->closeBoth();
  });
  s.work.reset();
  s.thread.join();
}

std::uint16_t ConnectProxy::port() const { return state_->port; }

std::string ConnectProxy::url() const { return fmt::format("http://127.0.0.1:{}", state_->port); }

// Returns a copy, so the caller holds no lock while it reads.
std::vector<ConnectRequest> ConnectProxy::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

int ConnectProxy::tunnels() const {
  std::lock_guard lock(state_->mutex);
  return state_->tunnels;
}

}  // namespace kvtest
