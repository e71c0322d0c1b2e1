#pragma once

// A fake Steam connection manager on loopback: a WebSocket server over TLS (certificates from
// testing/tls), or a plain TCP one with Steam's framing and key exchange, that records every message it receives and answers through per-type scripts.
// Scripts see each message's raw type (the first little-endian word without the protobuf flag);
// a decoder hook lets the packet layer attach its decoded header to every recorded message.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/support/patience.h"
#include "testing/tls/test_pki.h"

namespace kvtest {

using Bytes = std::vector<std::uint8_t>;

struct CmMessage {
  int connection = 0;         // 1 for the first upgraded connection, 2 for the next, ...
  Bytes data;                 // the whole message as received
  std::uint32_t rawType = 0;  // first word with 0x80000000 removed; 0 when shorter than 4 bytes
  bool proto = false;         // the first word had 0x80000000 set
  bool text = false;          // arrived as a text message
  std::any decoded;           // what the decoder made of it, empty without a decoder
};

// What the client sent while opening a connection.
struct CmHandshake {
  std::string serverName;  // SNI, empty when none was sent
  std::string target;      // request target of the upgrade ("/cmsocket/")
  std::string host;        // Host header
  std::string userAgent;   // User-Agent header, empty when absent
};

// The connection a script answers on; only valid during the script call.
class CmPeer {
 public:
  virtual ~CmPeer() = default;
  virtual int id() const = 0;
  virtual void send(Bytes message) = 0;         // one binary message
  virtual void sendText(std::string text) = 0;  // one text message
  virtual void close() = 0;                     // WebSocket close frame (1000)
  virtual void drop() = 0;                      // TCP closed at once, no close frame
  // TCP only: bytes written to the stream as they are, outside any frame.
  virtual void sendRaw(Bytes) {}
};

// Runs on the fake's I/O thread, one message at a time, in arrival order.
using CmScript = std::function<void(const CmMessage& message, CmPeer& peer)>;
using CmDecoder = std::function<std::any(const Bytes& message)>;

// Where a connection stops answering: after the TCP accept (the TLS handshake never completes)
// or after TLS (the upgrade request is never answered).
enum class CmStall { none, tls, upgrade };

// The plain TCP transport: VT01 frames, with Steam's key exchange before anything else.
enum class CmTransport { websocket, tcp };

struct CmTcpOptions {
  // Send the encryption request (1303) on accept, answer the client's response (1304) with the
  // result (1305) and encrypt every frame after it. When false the fake sends nothing by itself and
  // never encrypts; scripts then drive the exchange.
  bool keyExchange = true;
  std::uint32_t universe = 1;  // in the request
  std::uint32_t result = 1;    // in the result; a key is installed only for 1
};

// What the fake made of a client's encryption response.
struct CmTcpHandshake {
  int connection = 0;
  bool ok = false;      // the key decrypted, the CRC-32 matched and the 4 bytes after it were zero
  std::string failure;  // why not
  Bytes sessionKey;
};

struct FakeCmOptions {
  std::string bindAddress = "127.0.0.1";
  const TestPki* pki = nullptr;  // testPki() when none
  CmStall stall = CmStall::none;
  CmTransport transport = CmTransport::websocket;
  CmTcpOptions tcp{};
};

class FakeCm {
 public:
  explicit FakeCm(FakeCmOptions options = {});
  ~FakeCm();
  FakeCm(const FakeCm&) = delete;
  FakeCm& operator=(const FakeCm&) = delete;

  std::uint16_t port() const;
  // "wss://HOST:PORT/cmsocket/", HOST being the bind address unless given.
  std::string url(std::string_view host = {}) const;

  // Scripts by raw type; `onAny` answers the types that have none. Without a script a message is
  // only recorded.
  void on(std::uint32_t rawType, CmScript script);
  void onAny(CmScript script);
  // A script that sends every message back unchanged.
  static CmScript echo();
  void setDecoder(CmDecoder decoder);

  std::vector<CmMessage> received() const;
  bool waitForMessages(std::size_t count, std::chrono::milliseconds limit = patient(std::chrono::seconds(30))) const;
  int connections() const;  // connections that completed the upgrade
  bool waitForConnections(int count, std::chrono::milliseconds limit = patient(std::chrono::seconds(30))) const;
  int acceptedSockets() const;  // TCP connections accepted, including stalled ones
  // While refusing, every new TCP connection is closed as soon as it is accepted: the server is
  // out of reach for the client (open connections stay).
  void setRefusing(bool refusing);
  std::vector<CmHandshake> handshakes() const;
  // TCP: the key exchanges seen so far.
  std::vector<CmTcpHandshake> tcpHandshakes() const;
  bool waitForTcpHandshakes(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // TCP: the DER public key whose private half the fake decrypts with (the same every run).
  static Bytes tcpPublicKey();

  // To every open connection.
  void send(Bytes message);
  void sendText(std::string text);
  void closeAll();
  void dropAll();
  // TCP: raw bytes on every open connection.
  void sendRaw(Bytes bytes);
  // Stop reading on every connection (after the message being read), so that the client's writes
  // back up once the socket buffers are full.
  void stopReading();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kvtest
