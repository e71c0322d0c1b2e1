// The only translation unit of the library that includes Beast (about 35 s to compile at -O2).
#include <utility>  // first: Boost 1.74 asio/awaitable.hpp uses std::exchange without it (GCC 12, C++20)

#include "vapormesh/ws_connection.h"

#include <fmt/core.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <mutex>
#include <optional>
#include <thread>

#include "base/mutex.h"

namespace vapormesh {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

constexpr const char* kClosedText = "use of closed network connection";

// Hands one result from the I/O thread to the waiting caller.
template <class T>
class Slot {
 public:
  void set(T value) {
    {
      base::MutexLock lock(mutex_);
      value_ = std::move(value);
    }
    ready_.notify_all();
  }
  T take() {
    base::MutexLock lock(mutex_);
    ready_.wait(mutex_, [&]() REQUIRES(mutex_) { return value_.has_value(); });
    return std::move(*value_);
  }
  std::optional<T> takeFor(std::chrono::milliseconds limit) {
    base::MutexLock lock(mutex_);
    if (!ready_.wait_for(mutex_, limit, [&]() REQUIRES(mutex_) { return value_.has_value(); })) {
      return std::nullopt;
    }
    return std::move(*value_);
  }

 private:
  base::Mutex mutex_;
  base::CondVar ready_;
  std::optional<T> value_ GUARDED_BY(mutex_);
};

template <class T>
using SlotPtr = std::shared_ptr<Slot<T>>;

// Library messages start with a capital ("End of file"); ours are lower case.
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string hostPort(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

struct wsConnection::Impl {
  using Stream = websocket::stream<ssl::stream<tcp::socket>>;

  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  ssl::context tls{ssl::context::tls_client};
  tcp::resolver resolver{ioc};
  net::steady_timer deadline{ioc};
  std::optional<Stream> ws;
  beast::flat_buffer readBuffer{kMaxMessageSize + 1};  // I/O thread only
  std::string remote;  // set while dialling, before the connection is handed out
  std::atomic<bool> closed{false};
  std::atomic<bool> timedOut{false};
  bool dialDone = false;  // I/O thread only: a deadline that fires late must not close a handed-out stream
  // One reader and one writer at a time; they order the calls and guard no member.
  base::Mutex readMutex;
  base::Mutex writeMutex;
  std::thread thread;

  Impl() {
    thread = std::thread([this] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (...) {
          // Handlers do not throw; keep the loop alive if a library one ever does.
        }
      }
    });
  }

  ~Impl() {
    closed = true;
    net::post(ioc, [this] { shutdownOnIo(); });
    work.reset();
    thread.join();
  }

  // Runs start(slot) on the I/O thread and waits for the slot to be filled.
  template <class T, class Start>
  T onIo(Start start) {
    auto slot = std::make_shared<Slot<T>>();
    net::post(ioc, [start = std::move(start), slot]() mutable { start(slot); });
    return slot->take();
  }

  void shutdownOnIo() {
    deadline.cancel();
    resolver.cancel();
    if (ws) {
      error_code ignored;
      beast::get_lowest_layer(*ws).close(ignored);
    }
  }

  struct ReadOutcome {
    std::string failure;  // empty on success
    bool text = false;
    Bytes data;
  };

  // Reads one message piece by piece so that the size bound is ours: Beast's own limit ends in a
  // closing handshake whose errors would hide the reason.
  void readPiece(const SlotPtr<ReadOutcome>& slot) {
    constexpr std::size_t kPiece = 1024 * 1024;
    const std::size_t room = kMaxMessageSize + 1 - readBuffer.size();
    ws->async_read_some(readBuffer, std::min(room, kPiece), [this, slot](const error_code& ec, std::size_t) {
      ReadOutcome out;
      if (ec) {
        out.failure = describe(ec);
      } else if (readBuffer.size() > kMaxMessageSize) {
        out.failure = fmt::format("websocket message larger than the limit of {} bytes", kMaxMessageSize);
        error_code ignored;
        beast::get_lowest_layer(*ws).close(ignored);  // the rest of the message is never read
      } else if (!ws->is_message_done()) {
        return readPiece(slot);
      } else {
        out.text = ws->got_text();
        auto data = readBuffer.cdata();
        const auto* begin = static_cast<const std::uint8_t*>(data.data());
        out.data.assign(begin, begin + data.size());
      }
      readBuffer.clear();
      // Do not keep a large message's room for the rest of the connection.
      if (readBuffer.capacity() > kPiece) readBuffer.shrink_to_fit();
      slot->set(std::move(out));
    });
  }

  Result<void> dial(const WebSocketUrl& url, const std::optional<HttpProxy>& proxy,
                    std::chrono::milliseconds limit);
  Result<void> write(std::span<const std::uint8_t> message, std::optional<std::chrono::milliseconds> limit);
  void close() {
    closed = true;
    onIo<bool>([this](const SlotPtr<bool>& slot) {
      shutdownOnIo();
      slot->set(true);
    });
  }
  // The text of a failed read or write; on the I/O thread, where the close reason lives.
  std::string describe(const error_code& ec) const {
    if (ec == websocket::error::closed) {
      const auto& reason = ws->reason();
      if (reason.reason.empty()) return fmt::format("websocket: close {}", static_cast<int>(reason.code));
      return fmt::format("websocket: close {}: {}", static_cast<int>(reason.code),
                         std::string(reason.reason.c_str()));
    }
    return lowerFirst(ec.message());
  }
  Unexpected<Error> ioError(std::string text) const {
    return fail(closed ? std::string(kClosedText) : std::move(text));
  }
};

namespace {

Result<void> configureTls(ssl::context& tls, const WebSocketSettings& settings) {
  error_code ec;
  // The system store may be missing; an extra CA or a refused handshake says the rest.
  tls.set_default_verify_paths(ec);
  if (!settings.extraCaFile.empty()) {
    tls.load_verify_file(settings.extraCaFile.string(), ec);
    if (ec) return failf("cannot load trusted ca file {}: {}", settings.extraCaFile.string(), ec.message());
  }
  tls.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  return {};
}

Result<void> configurePeerCheck(SSL* ssl, const WebSocketUrl& url) {
  if (url.hostIsIp) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) != 1) {
      return fail("tls: cannot set the expected peer address");
    }
    return {};
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, url.host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1) {
    return fail("tls: cannot set the expected peer name");
  }
  return {};
}

}  // namespace

Result<void> wsConnection::Impl::dial(const WebSocketUrl& url, const std::optional<HttpProxy>& proxy,
                                      std::chrono::milliseconds limit) {
  auto timedOutError = [&] { return failf(base::ErrorKind::kTimedOut, "websocket handshake timed out after {} ms", limit.count()); };

  // One deadline for every step; when it passes the socket is closed under the pending step.
  onIo<bool>([&](const SlotPtr<bool>& slot) {
    deadline.expires_after(limit);
    deadline.async_wait([this](const error_code& ec) {
      if (ec || dialDone) return;
      timedOut = true;
      resolver.cancel();
      error_code ignored;
      beast::get_lowest_layer(*ws).close(ignored);
    });
    slot->set(true);
  });

  const std::string& connectHost = proxy ? proxy->host : url.host;
  const std::uint16_t connectPort = proxy ? proxy->port : url.port;
  tcp::resolver::results_type endpoints;
  error_code ec = onIo<error_code>([&](const SlotPtr<error_code>& slot) {
    if (timedOut) return slot->set(net::error::timed_out);
    resolver.async_resolve(connectHost, std::to_string(connectPort), tcp::resolver::numeric_service,
                           [&, slot](const error_code& e, tcp::resolver::results_type results) {
                             endpoints = std::move(results);
                             slot->set(e);
                           });
  });
  if (timedOut) return timedOutError();
  if (ec) return failf("dial tcp {}: {}", hostPort(connectHost, connectPort), lowerFirst(ec.message()));

  ec = onIo<error_code>([&](const SlotPtr<error_code>& slot) {
    if (timedOut) return slot->set(net::error::timed_out);
    net::async_connect(beast::get_lowest_layer(*ws), endpoints,
                       [&, slot](const error_code& e, const tcp::endpoint& endpoint) {
                         if (!e) remote = hostPort(endpoint.address().to_string(), endpoint.port());
                         slot->set(e);
                       });
  });
  if (timedOut) return timedOutError();
  if (ec) return failf("dial tcp {}: {}", hostPort(connectHost, connectPort), lowerFirst(ec.message()));

  if (proxy) {
    const std::string authority = hostPort(url.host, url.port);
    http::request<http::empty_body> request{http::verb::connect, authority, 11};
    request.set(http::field::host, authority);
    if (!proxy->authorization.empty()) request.set(http::field::proxy_authorization, proxy->authorization);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body
    ec = onIo<error_code>([&](const SlotPtr<error_code>& slot) {
      if (timedOut) return slot->set(net::error::timed_out);
      auto& socket = beast::get_lowest_layer(*ws);
      http::async_write(socket, request, [&, slot](const error_code& e, std::size_t) {
        if (e) return slot->set(e);
        http::async_read(socket, buffer, parser,
                         [slot](const error_code& e2, std::size_t) { slot->set(e2); });
      });
    });
    if (timedOut) return timedOutError();
    if (ec)
      return failf("proxy connect {}: {}", hostPort(proxy->host, proxy->port), lowerFirst(ec.message()));
    const auto& response = parser.get();
    if (response.result_int() / 100 != 2) {
      return failf("proxy refused the tunnel: {} {}", response.result_int(), std::string(response.reason()));
    }
    if (buffer.size() != 0) return fail("proxy sent data before the tunnel opened");
  }

  long verify = X509_V_OK;
  ec = onIo<error_code>([&](const SlotPtr<error_code>& slot) {
    if (timedOut) return slot->set(net::error::timed_out);
    ws->next_layer().async_handshake(ssl::stream_base::client, [&, slot](const error_code& e) {
      if (e) verify = SSL_get_verify_result(ws->next_layer().native_handle());
      slot->set(e);
    });
  });
  if (timedOut) return timedOutError();
  if (ec) {
    if (verify != X509_V_OK) {
      return failf("tls handshake: certificate verify failed: {}", X509_verify_cert_error_string(verify));
    }
    return failf("tls handshake: {}", lowerFirst(ec.message()));
  }

  websocket::response_type response;
  ec = onIo<error_code>([&](const SlotPtr<error_code>& slot) {
    if (timedOut) return slot->set(net::error::timed_out);
    ws->async_handshake(response, url.hostHeader, url.target, [slot](const error_code& e) { slot->set(e); });
  });
  if (timedOut) return timedOutError();
  if (ec) {
    if (response.result_int() != 0 && response.result_int() != 101) {
      return failf("websocket handshake: bad status {}", response.result_int());
    }
    return failf("websocket handshake: {}", lowerFirst(ec.message()));
  }

  bool late = onIo<bool>([&](const SlotPtr<bool>& slot) {
    dialDone = true;
    deadline.cancel();
    slot->set(timedOut.load());
  });
  if (late) return timedOutError();
  return {};
}

Result<void> wsConnection::Impl::write(std::span<const std::uint8_t> message,
                                       std::optional<std::chrono::milliseconds> limit) {
  if (message.size() > kMaxMessageSize) {
    return failf("message of {} bytes exceeds the limit of {} bytes", message.size(), kMaxMessageSize);
  }
  base::MutexLock lock(writeMutex);
  if (closed) return fail(kClosedText);
  // The outcome is the failure text, empty on success.
  auto slot = std::make_shared<Slot<std::string>>();
  net::post(ioc, [this, slot, message] {
    if (closed) return slot->set(kClosedText);
    ws->async_write(
        net::buffer(message.data(), message.size()),
        [this, slot](const error_code& e, std::size_t) { slot->set(e ? describe(e) : std::string()); });
  });
  std::string failure;
  if (limit) {
    auto done = slot->takeFor(*limit);
    if (!done) {
      close();
      slot->take();  // the stream lets go of the caller's bytes
      return failf(base::ErrorKind::kTimedOut, "write timed out after {} ms", limit->count());
    }
    failure = std::move(*done);
  } else {
    failure = slot->take();
  }
  if (!failure.empty()) return ioError(std::move(failure));
  return {};
}

wsConnection::wsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
wsConnection::~wsConnection() = default;

Result<void> wsConnection::Close() {
  impl_->close();
  return {};
}

Result<Bytes> wsConnection::ReadMessage() {
  Impl& impl = *impl_;
  base::MutexLock lock(impl.readMutex);
  if (impl.closed) return fail(kClosedText);
  auto out = impl.onIo<Impl::ReadOutcome>([&impl](const SlotPtr<Impl::ReadOutcome>& slot) {
    if (impl.closed) {
      Impl::ReadOutcome closed;
      closed.failure = kClosedText;
      return slot->set(std::move(closed));
    }
    impl.readPiece(slot);
  });
  if (!out.failure.empty()) return impl.ioError(std::move(out.failure));
  if (out.text) return fail("expected binary websocket message");
  return std::move(out.data);
}

Result<void> wsConnection::Write(std::span<const std::uint8_t> message) {
  return impl_->write(message, std::nullopt);
}

Result<void> wsConnection::WriteWithin(std::span<const std::uint8_t> message,
                                       std::chrono::milliseconds limit) {
  return impl_->write(message, limit);
}

std::string wsConnection::RemoteAddress() const { return impl_->remote; }

Result<std::unique_ptr<wsConnection>> dialWebSocket(std::string_view url, const WebSocketSettings& settings) {
  try {
    auto parsed = parseWebSocketUrl(url);
    if (!parsed) return fail(parsed.error());
    std::optional<HttpProxy> proxy;
    if (!settings.proxy.empty()) {
      auto explicitProxy = parseProxyUrl(settings.proxy);
      if (!explicitProxy) return fail(explicitProxy.error());
      proxy = std::move(*explicitProxy);
    } else {
      auto fromEnvironment = proxyFromEnvironment(
          parsed->host, parsed->port,
          settings.environment ? settings.environment : EnvironmentLookup(systemEnvironment));
      if (!fromEnvironment) return fail(fromEnvironment.error());
      proxy = std::move(*fromEnvironment);
    }

    auto impl = std::make_unique<wsConnection::Impl>();
    if (auto ok = configureTls(impl->tls, settings); !ok) return fail(ok.error());
    impl->ws.emplace(impl->ioc, impl->tls);
    if (auto ok = configurePeerCheck(impl->ws->next_layer().native_handle(), *parsed); !ok)
      return fail(ok.error());

    auto& ws = *impl->ws;
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = settings.handshakeLimit;  // also bounds the closing handshake
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(http::field::user_agent); }));
    ws.read_message_max(0);  // bounded by readPiece
    ws.binary(true);

    if (auto ok = impl->dial(*parsed, proxy, settings.handshakeLimit); !ok) return fail(ok.error());
    return std::make_unique<wsConnection>(std::move(impl));
  } catch (const std::exception& e) {
    return failf("websocket dial: {}", e.what());
  }
}

}  // namespace vapormesh
