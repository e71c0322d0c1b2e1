// The fake's only Beast translation unit.
#include <utility>  // first: Boost 1.74 asio/awaitable.hpp uses std::exchange without it (GCC 12, C++20)

#include "testing/cm/fake_cm.h"

#include "testing/cm/cm_crypto.h"

#include <fmt/core.h>
#include <openssl/ssl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace kvtest {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// The largest incoming message: it is the WebSocket read_message_max, and a TCP frame header
// announcing more than this drops the connection.
constexpr std::size_t kServerMessageMax = 64u * 1024 * 1024;

// One queued WebSocket write; a close entry makes writeNext send a close frame instead of data.
struct Outgoing {
  enum Kind { binary, text, close } kind = binary;
  Bytes data;
};

}  // namespace

struct FakeCmSession;
struct FakeCmTcpSession;

// Shared by both session kinds. Fields marked I/O thread only are touched solely from handlers run
// on ioc's thread. The rest are guarded by mutex, and each change a waiter checks is followed by
// changed.notify_all().
struct FakeCm::State {
  FakeCmOptions options;
  net::io_context ioc;
  // Keeps ioc.run() from returning while no handler is pending; the destructor resets it so the
  // thread can end once the closed sessions' handlers have finished.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  // Holding the sessions here keeps them alive between handlers, so forEachOpen and the destructor
  // can still reach them.
  std::vector<std::shared_ptr<FakeCmSession>> sessions;  // I/O thread only
  std::vector<std::shared_ptr<FakeCmTcpSession>> tcpSessions;  // I/O thread only
  // Pre-incremented, so the first numbered connection is 1.
  int nextNumber = 0;                                    // I/O thread only

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::uint32_t, CmScript> scripts;
  CmScript fallback;
  CmDecoder decoder;
  std::vector<CmMessage> messages;
  std::vector<CmHandshake> handshakes;
  std::vector<CmTcpHandshake> tcpHandshakes;
  // Counts finished WebSocket upgrades, and for the TCP transport every accepted socket that was
  // not refused.
  int upgraded = 0;
  int accepted = 0;
  bool readingStopped = false;  // I/O thread only
  // Atomic because setRefusing writes it from the test thread while the accept handler reads it.
  std::atomic<bool> refusing{false};

  std::thread thread;

  void accept();
  // Posted rather than run at once, so action runs on the I/O thread against the sessions that are
  // open at that moment.
  void forEachOpen(const std::function<void(CmPeer&)>& action);
  // Records the message and runs its script (both transports).
  void deliver(CmMessage message, CmPeer& peer);
};

struct FakeCmSession : std::enable_shared_from_this<FakeCmSession>, CmPeer {
  // Each session keeps its lifetime through the shared_from_this captured by every pending
  // handler: start, then readUpgrade, then the readNext loop.
  FakeCmSession(FakeCm::State& s, tcp::socket socket) : state(s), ws(std::move(socket), s.tls) {}

  FakeCm::State& state;
  websocket::stream<ssl::stream<tcp::socket>> ws;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  std::deque<Outgoing> outbox;
  bool writing = false;
  bool open = false;
  int number = 0;
  CmHandshake handshake;

  int id() const override { return number; }
  void send(Bytes message) override { queue({Outgoing::binary, std::move(message)}); }
  void sendText(std::string text) override { queue({Outgoing::text, Bytes(text.begin(), text.end())}); }
  void close() override { queue({Outgoing::close, {}}); }
  // Closes the bare TCP socket under the TLS and WebSocket layers, so neither a close_notify nor a
  // close frame is sent; pending reads and writes then finish with an error.
  void drop() override {
    open = false;
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }

  void start() {
    ws.next_layer().async_handshake(ssl::stream_base::server, [self =
                                                                   shared_from_this()](const error_code& ec) {
      if (ec) return;
      // The SNI is read from the OpenSSL handle after the handshake; a null pointer means no name
      // was sent and is recorded as an empty string.
      const char* name = SSL_get_servername(self->ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
      self->handshake.serverName = name != nullptr ? name : "";
      // With CmStall::upgrade the TLS session stays up but the upgrade request is never read, so
      // the client waits for a reply that never comes.
      if (self->state.options.stall == CmStall::upgrade) return;
      self->readUpgrade();
    });
  }

  void readUpgrade() {
    // The HTTP request is read separately so that its target, Host and User-Agent can be recorded
    // before async_accept answers it.
    http::async_read(ws.next_layer(), buffer, request,
                     [self = shared_from_this()](const error_code& ec, std::size_t) {
                       if (ec) return;
                       self->handshake.target = std::string(self->request.target());
                       self->handshake.host = std::string(self->request[http::field::host]);
                       self->handshake.userAgent = std::string(self->request[http::field::user_agent]);
                       self->ws.read_message_max(kServerMessageMax);
                       self->ws.async_accept(self->request, [self](const error_code& e) {
                         if (e) return;
                         self->open = true;
                         // A number is given only after a successful accept, so a connection whose
                         // upgrade fails takes none.
                         self->number = ++self->state.nextNumber;
                         {
                           std::lock_guard lock(self->state.mutex);
                           self->state.handshakes.push_back(self->handshake);
                           ++self->state.upgraded;
                         }
                         self->state.changed.notify_all();
                         self->readNext();
                       });
                     });
  }

  void readNext() {
    // After stopReading the loop ends once the message in flight is done; the socket stays open,
    // so the client's writes pile up.
    if (state.readingStopped) return;
    // The previous message's bytes are dropped so that deliver's cdata() covers exactly one
    // message.
    buffer.clear();
    ws.async_read(buffer, [self = shared_from_this()](const error_code& ec, std::size_t) {
      // Any read error, including the one after drop, marks the session closed, so later sends and
      // forEachOpen skip it and no further read is issued.
      if (ec) {
        self->open = false;
        return;
      }
      self->deliver();
      self->readNext();
    });
  }

  void deliver() {
    CmMessage message;
    message.connection = number;
    auto data = buffer.cdata();
    const auto* begin = static_cast<const std::uint8_t*>(data.data());
    message.data.assign(begin, begin + data.size());
    message.text = ws.got_text();
    state.deliver(std::move(message), *this);
  }

  // Only one write or close is in flight at a time; later entries wait in outbox until the
  // completion handler calls writeNext again.
  void queue(Outgoing out) {
    if (!open) return;
    outbox.push_back(std::move(out));
    if (!writing) writeNext();
  }

  void writeNext() {
    if (outbox.empty() || !open) {
      writing = false;
      return;
    }
    writing = true;
    Outgoing& out = outbox.front();
    // The entry is popped only on completion, so out.data stays alive for the pending write. On
    // error, whatever is left in outbox is never sent.
    auto done = [self = shared_from_this()](const error_code& ec, auto&&...) {
      self->outbox.pop_front();
      if (ec) {
        self->open = false;
        self->writing = false;
        return;
      }
      self->writeNext();
    };
    if (out.kind == Outgoing::close) {
      ws.async_close(websocket::close_code::normal, done);
      return;
    }
    // The text flag applies to the stream's next write, so it is set for each entry just before
    // writing it.
    ws.text(out.kind == Outgoing::text);
    ws.async_write(net::buffer(out.data), done);
  }
};

namespace {

// Reads four bytes low byte first; for example 01 02 00 00 gives 0x201, which is 513.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Appends v low byte first, the inverse of le32.
void putLe32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A message with the 20-byte header (type, target job, source job; no jobs), then the body words.
Bytes shortMessage(std::uint32_t type, std::initializer_list<std::uint32_t> body) {
  Bytes out;
  putLe32(out, type);
  // The 16 bytes of 0xFF fill the target and source job words after the 4-byte type, so
  // shortMessage(1303, {1, 1}) is 28 bytes.
  out.insert(out.end(), 16, 0xFF);
  for (auto word : body) putLe32(out, word);
  return out;
}

// The second word of every frame header in both directions; an incoming frame with any other value
// drops the connection.
constexpr std::uint32_t kTcpMagicValue = 0x31305456;
constexpr std::uint32_t kEncryptRequest = 1303;
constexpr std::uint32_t kEncryptResponse = 1304;
constexpr std::uint32_t kEncryptResult = 1305;

}  // namespace

struct FakeCmTcpSession : std::enable_shared_from_this<FakeCmTcpSession>, CmPeer {
  FakeCmTcpSession(FakeCm::State& s, tcp::socket sock) : state(s), socket(std::move(sock)) {}

  FakeCm::State& state;
  tcp::socket socket;
  std::uint8_t header[8] = {};
  Bytes payload;
  std::deque<Bytes> outbox;
  bool writing = false;
  // Starts open, unlike the WebSocket session, since no handshake precedes the first frame.
  bool open = true;
  int number = 0;
  Bytes key;  // empty until the exchange succeeded

  int id() const override { return number; }
  void send(Bytes message) override {
    Bytes frame;
    // Until a key is installed, bodies go out as they are. After that each body is encrypted, and
    // the length word counts the encrypted bytes.
    Bytes body = key.empty() ? std::move(message) : cmFrameEncrypt(key, message);
    putLe32(frame, static_cast<std::uint32_t>(body.size()));
    putLe32(frame, kTcpMagicValue);
    frame.insert(frame.end(), body.begin(), body.end());
    sendRaw(std::move(frame));
  }
  // This framing has no text messages, so the call does nothing.
  void sendText(std::string) override {}
  void close() override { drop(); }
  void drop() override {
    open = false;
    error_code ignored;
    socket.close(ignored);
  }
  void sendRaw(Bytes bytes) override {
    if (!open) return;
    outbox.push_back(std::move(bytes));
    if (!writing) writeNext();
  }

  void start() {
    // The server speaks first: a request with version 1 and the configured universe is queued
    // before the first read.
    if (state.options.tcp.keyExchange)
      send(shortMessage(kEncryptRequest, {1, state.options.tcp.universe}));
    readHeader();
  }

  void readHeader() {
    if (state.readingStopped || !open) return;
    // Reads exactly the 8-byte header, then exactly length bytes. A read error, a wrong magic
    // value or a length over the limit drops the socket, and a zero length yields an empty
    // message, which deliver records with rawType 0.
    net::async_read(socket, net::buffer(header), [self = shared_from_this()](const error_code& ec, std::size_t) {
      if (ec) return self->drop();
      std::uint32_t length = le32(self->header);
      if (le32(self->header + 4) != kTcpMagicValue || length > kServerMessageMax) return self->drop();
      self->payload.resize(length);
      net::async_read(self->socket, net::buffer(self->payload), [self](const error_code& e, std::size_t) {
        if (e) return self->drop();
        self->frameArrived();
        self->readHeader();
      });
    });
  }

  void frameArrived() {
    CmMessage message;
    message.connection = number;
    if (key.empty()) {
      message.data = std::move(payload);
    } else {
      auto plain = cmFrameDecrypt(key, payload);
      // Once a key is installed, a frame that fails to decrypt drops the connection and is not
      // recorded.
      if (!plain) return drop();
      message.data = std::move(*plain);
    }
    // payload was moved from, so it is reset to a known empty state before the next read resizes
    // it.
    payload = Bytes();
    const bool isResponse = message.data.size() >= 4 && le32(message.data.data()) == kEncryptResponse;
    // The exchange is answered before deliver, so the result is already queued when a script for
    // 1304 runs. With a result other than 1 the key stays empty, and a second 1304 would be
    // answered again.
    if (state.options.tcp.keyExchange && key.empty() && isResponse) {
      answerEncryptResponse(message.data);
    }
    state.deliver(std::move(message), *this);
  }

  // 20-byte header, ProtocolVersion, KeySize, then 128 bytes of RSA, their CRC-32 and 4 zero bytes.
  void answerEncryptResponse(const Bytes& data) {
    CmTcpHandshake handshake;
    handshake.connection = number;
    // 20 header bytes plus ProtocolVersion and KeySize; the full message must be 28 + 136 = 164
    // bytes.
    constexpr std::size_t kBody = 20 + 8;
    if (data.size() != kBody + 136) {
      handshake.failure = "response of " + std::to_string(data.size()) + " bytes";
    } else {
      std::span<const std::uint8_t> blob(data.data() + kBody, 136);
      // Decrypted before the checks but looked at only in the last branch, so the recorded failure
      // is the first field check that fails.
      auto sessionKey = cmRsaDecrypt(cmTestKey(), blob.first(128));
      if (le32(data.data() + 20) != 1 || le32(data.data() + 24) != 128) {
        handshake.failure = "wrong protocol version or key size";
      } else if (cmCrc32(blob.first(128)) != le32(blob.data() + 128)) {
        handshake.failure = "crc mismatch";
      } else if (le32(blob.data() + 132) != 0) {
        handshake.failure = "trailing bytes not zero";
      } else if (!sessionKey || sessionKey->size() != 32) {
        handshake.failure = "session key does not decrypt";
      } else {
        handshake.ok = true;
        handshake.sessionKey = *sessionKey;
      }
    }
    {
      std::lock_guard lock(state.mutex);
      state.tcpHandshakes.push_back(handshake);
    }
    state.changed.notify_all();
    // The handshake is recorded before the drop, so waitForTcpHandshakes also sees failures; a
    // failed exchange gets no result message.
    if (!handshake.ok) return drop();
    // The result goes out unencrypted because the key is set only after it is queued; with result
    // 1, every later frame in both directions uses the key.
    send(shortMessage(kEncryptResult, {state.options.tcp.result}));
    if (state.options.tcp.result == 1) key = handshake.sessionKey;
  }

  // The same one-write-at-a-time queue as the WebSocket session.
  void writeNext() {
    if (outbox.empty() || !open) {
      writing = false;
      return;
    }
    writing = true;
    net::async_write(socket, net::buffer(outbox.front()), [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->outbox.pop_front();
      if (ec) {
        self->open = false;
        self->writing = false;
        return;
      }
      self->writeNext();
    });
  }
};

void FakeCm::State::deliver(CmMessage message, CmPeer& peer) {
  if (message.data.size() >= 4) {
    std::uint32_t word = 0;
    // Little-endian first word: bytes 17 03 00 80 give 0x80000317, so proto is true and rawType is
    // 0x317. A message shorter than 4 bytes keeps rawType 0 and is matched against scripts[0] or
    // the fallback.
    for (int i = 3; i >= 0; --i) word = (word << 8) | message.data[static_cast<std::size_t>(i)];
    message.proto = (word & 0x80000000u) != 0;
    message.rawType = word & ~0x80000000u;
  }
  // The script and decoder are copied under the lock and called outside it, so a script can call
  // on, received or other locked members without a deadlock. The message is recorded and waiters
  // are woken before the script runs.
  CmScript script;
  CmDecoder hook;
  {
    std::lock_guard lock(mutex);
    auto it = scripts.find(message.rawType);
    script = it != scripts.end() ? it->second : fallback;
    hook = decoder;
  }
  if (hook) message.decoded = hook(message.data);
  {
    std::lock_guard lock(mutex);
    messages.push_back(message);
  }
  changed.notify_all();
  if (script) script(message, peer);
}

void FakeCm::State::accept() {
  // Each handler arms the next accept, so one accept stays pending until the acceptor is closed.
  acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
    if (ec) return;  // the acceptor was closed
    {
      std::lock_guard lock(mutex);
      // Counted before the refusing check, so refused and stalled sockets show up in
      // acceptedSockets.
      ++accepted;
    }
    changed.notify_all();
    if (refusing) {
      error_code ignored;
      socket.close(ignored);
      return accept();
    }
    // With no upgrade step, a TCP session counts as upgraded at accept and gets its number before
    // start sends anything.
    if (options.transport == CmTransport::tcp) {
      auto session = std::make_shared<FakeCmTcpSession>(*this, std::move(socket));
      session->number = ++nextNumber;
      {
        std::lock_guard lock(mutex);
        ++upgraded;
      }
      changed.notify_all();
      tcpSessions.push_back(session);
      session->start();
      return accept();
    }
    auto session = std::make_shared<FakeCmSession>(*this, std::move(socket));
    sessions.push_back(session);
    // With CmStall::tls the socket is kept but no handshake starts, so the client's TLS hello goes
    // unanswered.
    if (options.stall != CmStall::tls) session->start();
    accept();
  });
}

void FakeCm::State::forEachOpen(const std::function<void(CmPeer&)>& action) {
  net::post(ioc, [this, action] {
    for (auto& session : sessions) {
      if (session->open) action(*session);
    }
    for (auto& session : tcpSessions) {
      if (session->open) action(*session);
    }
  });
}

// The TLS context is loaded even for the TCP transport. Binding to port 0 lets the system pick a
// port, which is read back after listen, and the first accept is armed before the I/O thread
// starts.
FakeCm::FakeCm(FakeCmOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  const TestPki& pki = s.options.pki != nullptr ? *s.options.pki : testPki();
  s.tls.use_certificate_chain(net::buffer(pki.serverCertPem));
  s.tls.use_private_key(net::buffer(pki.serverKeyPem), ssl::context::pem);

  tcp::endpoint endpoint(net::ip::make_address(s.options.bindAddress), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.accept();
  s.thread = std::thread([&s] { s.ioc.run(); });
}

// Closing is posted because the acceptor and session lists belong to the I/O thread. Resetting
// work lets run return once the failed handlers drain, and the join comes before state_ is
// destroyed.
FakeCm::~FakeCm() {
  State& s = *state_;
  net::post(s.ioc, [&s] {
    error_code ignored;
    s.acceptor.close(ignored);
    for (auto& session : s.sessions) session->drop();
    for (auto& session : s.tcpSessions) session->drop();
  });
  s.work.reset();
  s.thread.join();
}

std::uint16_t FakeCm::port() const { return state_->port; }

std::string FakeCm::url(std::string_view host) const {
  return fmt::format("wss://{}:{}/cmsocket/", host.empty() ? state_->options.bindAddress : std::string(host),
                     state_->port);
}

// Replaces any earlier script for that type; messages delivered afterwards use the new one.
void FakeCm::on(std::uint32_t rawType, CmScript script) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[rawType] = std::move(script);
}

void FakeCm::onAny(CmScript script) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(script);
}

// Replies through peer.send, so on TCP the copy goes back framed and encrypted with that
// connection's current key.
CmScript FakeCm::echo() {
  return [](const CmMessage& message, CmPeer& peer) { peer.send(message.data); };
}

void FakeCm::setDecoder(CmDecoder decoder) {
  std::lock_guard lock(state_->mutex);
  state_->decoder = std::move(decoder);
}

std::vector<CmMessage> FakeCm::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}

// The count is across all connections; the call returns false if the limit passes first.
bool FakeCm::waitForMessages(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->messages.size() >= count; });
}

int FakeCm::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->upgraded;
}

bool FakeCm::waitForConnections(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->upgraded >= count; });
}

// Only sockets accepted after this call are affected.
void FakeCm::setRefusing(bool refusing) { state_->refusing = refusing; }

int FakeCm::acceptedSockets() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::vector<CmHandshake> FakeCm::handshakes() const {
  std::lock_guard lock(state_->mutex);
  return state_->handshakes;
}

void FakeCm::send(Bytes message) {
  state_->forEachOpen([message = std::move(message)](CmPeer& s) { s.send(message); });
}

void FakeCm::sendText(std::string text) {
  state_->forEachOpen([text = std::move(text)](CmPeer& s) { s.sendText(text); });
}

void FakeCm::closeAll() {
  state_->forEachOpen([](CmPeer& s) { s.close(); });
}

// The flag is set on the I/O thread; each session checks it before starting its next read.
void FakeCm::stopReading() {
  State& s = *state_;
  net::post(s.ioc, [&s] { s.readingStopped = true; });
}

// WebSocket sessions keep CmPeer's empty sendRaw, so only TCP connections write these bytes.
void FakeCm::sendRaw(Bytes bytes) {
  state_->forEachOpen([bytes = std::move(bytes)](CmPeer& s) { s.sendRaw(bytes); });
}

std::vector<CmTcpHandshake> FakeCm::tcpHandshakes() const {
  std::lock_guard lock(state_->mutex);
  return state_->tcpHandshakes;
}

bool FakeCm::waitForTcpHandshakes(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->tcpHandshakes.size() >= count; });
}

// The public half of the same cmTestKey() that answerEncryptResponse decrypts with.
Bytes FakeCm::tcpPublicKey() { return cmTestKey().publicDer; }

void FakeCm::dropAll() {
  state_->forEachOpen([](CmPeer& s) { s.drop(); });
}

}  // namespace kvtest
