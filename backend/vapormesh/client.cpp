/*
 * Runs at most one CM connection at a time, over TCP or WebSocket, and routes what arrives on it.
 * Dialling ends up in adopt, which installs a shared ConnState as conn_ and spawns a read loop and
 * a write loop for it. The read loop turns bytes into Packets for handlePacket, which gives each
 * packet first to a one-shot job handler keyed by target job id, otherwise to the built-in cases
 * (multi bundles, CM lists, channel encryption) and then to every registered handler. Send only
 * queues; the write loop drains the queue through writeTo, which serializes all writes.
 * closeConnection ends a connection and wakes any CallJob waiting on it, and every event is tagged
 * with the serial of the connection whose thread emitted it.
 */
#include "vapormesh/client.h"

#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <exception>

#include "base/mutex.h"
#include "steammessages_base.pb.h"
#include "steammessages_clientserver.pb.h"
#include "steammessages_clientserver_login.pb.h"
#include "vapormesh/protocol/protobuf/text_form.h"
#include "vapormesh/protocol/steamlang/enums.h"
#include "vapormesh/protocol/steamlang/messages.h"
#include "vapormesh/tcp_connection.h"

namespace vapormesh {

using protocol::IMsg;
using protocol::JobId;
using protocol::Packet;

namespace {

// CallJob's connection-lost error reuses this text, so both ways of losing the connection read the
// same.
constexpr std::string_view kNotConnected = "not connected";
// No connection to send on: nobody is signed in (or the sign-in has not connected yet).
base::Error notConnected() { return base::Error(base::ErrorKind::kNotSignedIn, std::string(kNotConnected)); }

// The connection whose task runs on this thread; events emitted here carry it.
thread_local std::uint64_t tlsConnection = 0;

// Scoped tag for tlsConnection: it saves the previous value and restores it on destruction, so
// nested tags unwind correctly; copying is disabled so the restore happens exactly once.
class EmittingFor {
 public:
  explicit EmittingFor(std::uint64_t connection) : saved_(tlsConnection) { tlsConnection = connection; }
  ~EmittingFor() { tlsConnection = saved_; }
  EmittingFor(const EmittingFor&) = delete;
  EmittingFor& operator=(const EmittingFor&) = delete;

 private:
  std::uint64_t saved_;
};

std::string describe(const IMsg& message) {
  return protobuf::DescribeMessage(message.GetMsgType(), message.IsProto(),
                                   message.GetSourceJobId().ToUint64(), message.GetTargetJobId().ToUint64());
}

// Inflates a whole gzip stream, refusing output beyond `cap` bytes.
Result<Bytes> gunzip(const std::string& input, std::size_t cap) {
  // Zero-initialising leaves zalloc, zfree and opaque null, which makes zlib use its default
  // allocators.
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer rather than a raw
  // zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail("cannot start gzip stream");
  Bytes out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  std::uint8_t chunk[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // With all input supplied up front, Z_BUF_ERROR means inflate could make no more progress
      // before the stream ended, i.e. the input was cut short.
      std::string why = rc == Z_BUF_ERROR ? "unexpected EOF" : (zs.msg ? zs.msg : "corrupt gzip stream");
      inflateEnd(&zs);
      return fail(why);
    }
    std::size_t produced = sizeof chunk - zs.avail_out;
    // Checked before appending, so the result never exceeds cap: with cap 100000 and 65536 bytes
    // already held, a round producing 40000 more fails instead of growing to 105536.
    if (out.size() + produced > cap) {
      inflateEnd(&zs);
      return failf("inflated size exceeds {} bytes", cap);
    }
    out.insert(out.end(), chunk, chunk + produced);
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace

// One connection: its transport, its send queue (closing it is the end signal) and whether it ended.
struct Client::ConnState {
  // Shared by conn_, both loops and any JobWait, so it outlives its removal from conn_ until the
  // last of them lets go.
  ConnState(std::shared_ptr<connection> c, std::uint64_t n) : conn(std::move(c)), serial(n) {}
  std::shared_ptr<connection> conn;
  const std::uint64_t serial;
  // Capacity five; a Push that fails is reported by Send and sendJob as not connected, and
  // closeConnection closes this queue so the write loop can finish.
  BoundedQueue<std::unique_ptr<IMsg>> sendQueue{5};
  // Set once by closeConnection; the write loop checks it before every message and CallJob's wait
  // predicate reads it.
  std::atomic<bool> ended{false};
  // The TCP key exchange's session key between the request and its result.
  base::Mutex keyMutex;
  // Filled by HandleChannelEncryptRequest and taken by HandleChannelEncryptResult, so one request
  // matches at most one result.
  std::optional<Bytes> tempSessionKey GUARDED_BY(keyMutex);
};

// The one-reply slot of a blocking job call.
struct Client::JobWait {
  base::Mutex mutex;
  base::CondVar cv;
  std::optional<Packet> reply GUARDED_BY(mutex);
  // Lets closeConnection wake only the waits whose job was sent on the connection being closed.
  std::shared_ptr<ConnState> state;
  bool ended GUARDED_BY(mutex) = false;
};

// directory_ is built from settings_.directory after settings_ has been moved in, which relies on
// settings_ being declared before directory_.
Client::Client(ClientSettings settings) : settings_(std::move(settings)), directory_(settings_.directory) {}

Client::~Client() {
  // A task waiting for queue room must not hold the destructor up.
  events_.Close();
  Disconnect();
  std::vector<Task> tasks;
  {
    base::MutexLock lock(tasksMutex_);
    tasks.swap(tasks_);
  }
  // Tasks are swapped out under the lock and joined after it is released, so a finishing task that
  // still calls spawn can take tasksMutex_ instead of deadlocking; the read and write loops can
  // end here because Disconnect closed the connection and its queue.
  tasks.clear();  // joins
  // Handlers may run tasks of their own that still use this client (the web logon): they end here,
  // while every member is still alive, not after the members are gone.
  std::vector<std::shared_ptr<PacketHandler>> handlers;
  {
    base::WriterLock lock(handlersMutex_);
    handlers.swap(handlers_);
  }
  handlers.clear();
}

void Client::RegisterPacketHandler(std::shared_ptr<PacketHandler> handler) {
  base::WriterLock lock(handlersMutex_);
  handlers_.push_back(std::move(handler));
}

// Without an EmittingFor in scope on this thread the event carries connection 0.
void Client::Emit(std::any event) { events_.Push(Event{std::move(event), tlsConnection}); }

// Returns a copy of the pointer, so the caller keeps using that ConnState even if conn_ is
// replaced or cleared meanwhile.
std::shared_ptr<Client::ConnState> Client::current() const {
  base::ReaderLock lock(mutex_);
  return conn_;
}

bool Client::Connected() const { return current() != nullptr; }

void Client::spawn(std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  base::MutexLock lock(tasksMutex_);
  // Reap tasks that have finished; a running one is never joined here (it may be the caller).
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  tasks_.push_back(Task{std::jthread([body = std::move(body), done] {
                          body();
                          done->store(true);
                        }),
                        done});
}

Result<void> Client::ConnectWebSocket(std::string_view url) {
  Disconnect();
  WebSocketSettings ws;
  ws.handshakeLimit = settings_.handshakeLimit;
  ws.extraCaFile = settings_.extraCaFile;
  ws.proxy = settings_.proxy;
  ws.environment = settings_.environment;
  // The serial is taken before dialling, so events from a failed dial are tagged with the attempt
  // they belong to.
  const std::uint64_t serial = ++connectionCount_;
  EmittingFor tag(serial);
  auto dialed = dialWebSocket(url, ws);
  if (!dialed) {
    Fatalf("WebSocket Connect failed: {}", dialed.error());
    return fail(dialed.error());
  }
  adopt(std::move(*dialed), serial);
  // Unlike the TCP path, the connection is announced at once, with no channel key exchange to wait
  // for.
  Emit(ConnectedEvent{});
  return {};
}

void Client::adopt(std::unique_ptr<connection> dialed, std::uint64_t serial) {
  auto state = std::make_shared<ConnState>(std::shared_ptr<connection>(std::move(dialed)), serial);
  // A connection another caller made while this one dialled must not be left open unowned.
  closeConnection(nullptr);
  base::WriterLock lock(mutex_);
  conn_ = state;
  spawn([this, state] { readLoop(state); });
  spawn([this, state] { writeLoop(state); });
}

Result<netutil::PortAddr> Client::Connect() {
  std::string directoryError;
  // The steam directory is preferred; only when it cannot be initialised does the choice fall back
  // to settings_.cmServers, and the directory's error is kept for the failure text.
  if (!directory_.Initialized()) {
    if (auto initialized = directory_.Initialize(); !initialized) directoryError = initialized.error().text();
  }
  netutil::PortAddr addr;
  if (directory_.Initialized()) {
    auto picked = directory_.GetRandomCM();
    if (!picked) return fail(picked.error());
    if (!*picked) return fail("steam directory holds an entry that is not an address");
    addr = std::move(**picked);
  } else {
    auto picked = GetRandomCM(settings_.cmServers);
    if (!picked) {
      while (!directoryError.empty() && directoryError.back() == '\n') directoryError.pop_back();
      return failf("no CM to connect to: {} (steam directory: {})", picked.error(), directoryError);
    }
    addr = std::move(*picked);
  }
  if (auto connected = ConnectToBind(addr, std::nullopt); !connected) return fail(connected.error());
  // The chosen address is returned so the caller knows which CM it reached.
  return addr;
}

Result<void> Client::ConnectToBind(const netutil::PortAddr& addr, std::optional<netutil::PortAddr> local) {
  Disconnect();
  TcpSettings tcp;
  tcp.connectLimit = settings_.tcpConnectLimit;
  tcp.proxy = settings_.proxy;
  const std::uint64_t serial = ++connectionCount_;
  EmittingFor tag(serial);
  auto dialed = dialTCP(local, addr, tcp);
  if (!dialed) {
    Fatalf("Connect failed: {}", dialed.error());
    return fail(dialed.error());
  }
  adopt(std::move(*dialed), serial);
  // No ConnectedEvent yet: the channel is not encrypted before the CM's key exchange.
  return {};
}

// Answers the CM's key exchange: a fresh 32-byte session key is RSA-encrypted with the universe's
// 128-byte CM public key, the encrypted blob gets its CRC32 and four zero bytes appended, and the
// key is held in tempSessionKey until the CM's result arrives.
Result<void> Client::HandleChannelEncryptRequest(const Packet& packet) {
  auto request = packet.ReadMsg(steamlang::NewMsgChannelEncryptRequest()).Body;
  if (request.Universe != steamlang::EUniverse_Public)
    return failf("Invalid univserse {}!", steamlang::String(request.Universe));
  auto state = current();
  if (!state) return fail(notConnected());
  // A second exchange would announce the connection twice; TLS needs none.
  if (state->conn->IsEncrypted()) return fail("channel encryption requested on an encrypted connection");
  auto key = GetPublicKey(steamlang::EUniverse_Public, settings_.cmKeys);
  if (!key) return failf("channel encryption: {}", key.error());
  if (key->Size() != 128)
    return failf("channel encryption: the CM public key has {} bytes, not 128", key->Size());

  Bytes sessionKey(32);
  if (RAND_bytes(sessionKey.data(), static_cast<int>(sessionKey.size())) != 1)
    return fail("channel encryption: no random bytes for the session key");
  Bytes payload = cryptoutil::RSAEncrypt(*key, sessionKey);
  const auto crc = static_cast<std::uint32_t>(crc32(0L, payload.data(), static_cast<uInt>(payload.size())));
  // The CRC goes out least significant byte first: 0x11223344 is appended as 44 33 22 11.
  for (int i = 0; i < 4; ++i) payload.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  payload.insert(payload.end(), 4, 0);
  {
    ConnState& s = *state;
    base::MutexLock lock(s.keyMutex);
    // Stored before the response is queued, so a result arriving right after the response finds
    // the key pending.
    s.tempSessionKey = std::move(sessionKey);
  }
  auto response = steamlang::NewMsgChannelEncryptResponse();
  response.ProtocolVersion = 1;
  // Matches the 128-byte key size checked above.
  response.KeySize = 128;
  return Send(std::make_unique<protocol::Msg<steamlang::MsgChannelEncryptResponse>>(
      protocol::NewMsg(response, std::move(payload))));
}

Result<void> Client::HandleChannelEncryptResult(const Packet& packet) {
  auto result = packet.ReadMsg(steamlang::NewMsgChannelEncryptResult()).Body;
  if (result.Result != steamlang::EResult_OK)
    return failf("Encryption failed: {}", steamlang::String(result.Result));
  auto state = current();
  if (!state) return fail(notConnected());
  std::optional<Bytes> key;
  {
    ConnState& s = *state;
    base::MutexLock lock(s.keyMutex);
    // The pending key is taken out under the lock, so a repeated result finds none and fails
    // instead of installing it twice.
    key = std::exchange(s.tempSessionKey, std::nullopt);
  }
  // Announcing the connection now would carry everything after it in the clear.
  if (!key) return fail("channel encryption result without a pending session key");
  state->conn->SetEncryptionKey(std::move(key));
  if (!state->conn->IsEncrypted()) return fail("channel encryption: the session key was not installed");
  return {};
}

// Success means only that the message was queued; write errors surface later through the write
// loop as a fatal error for the connection.
Result<void> Client::Send(std::unique_ptr<IMsg> message) {
  auto state = current();
  if (!state || !state->sendQueue.Push(std::move(message))) return fail(notConnected());
  return {};
}

Result<void> Client::writeTo(connection& conn, IMsg& message,
                             std::optional<std::chrono::milliseconds> limit) {
  // Session and steam IDs are stamped at write time, so a message queued before sign-in completed
  // still goes out with the current values.
  if (auto* clientMsg = dynamic_cast<protocol::IClientMsg*>(&message)) {
    clientMsg->SetSessionId(SessionId());
    clientMsg->SetSteamId(SteamId());
  }
  // writeMutex_ serializes every writer on the shared writeBuf_; it must be a timed mutex for
  // try_lock_for to work.
  std::unique_lock lock(writeMutex_, std::defer_lock);
  // With a deadline, a writer stuck on a peer that stopped reading must not hold this one up either.
  if (limit) {
    if (!lock.try_lock_for(*limit))
      return failf(base::ErrorKind::kTimedOut, "error writing message {}: write timed out", describe(message));
  } else {
    lock.lock();
  }
  // writeBuf_ is cleared on every path so bytes left from a failed or earlier message never prefix
  // the next one.
  writeBuf_.clear();
  if (auto serialized = message.Serialize(writeBuf_); !serialized) {
    writeBuf_.clear();
    return failf("error serializing message {}: {}", describe(message), serialized.error());
  }
  auto written = limit ? conn.WriteWithin(writeBuf_, *limit) : conn.Write(writeBuf_);
  writeBuf_.clear();
  if (!written) return failf("error writing message {}: {}", describe(message), written.error());
  return {};
}

// Writes directly, bypassing the send queue; with no connection it returns success without writing
// anything.
Result<void> Client::Write(IMsg& message) {
  auto state = current();
  if (!state) return {};
  return writeTo(*state->conn, message, std::nullopt);
}

Result<Packet> Client::Read() {
  auto state = current();
  if (!state) return fail(notConnected());
  auto bytes = state->conn->ReadMessage();
  if (!bytes) return fail(bytes.error());
  return protocol::NewPacket(std::move(*bytes));
}

void Client::Disconnect() {
  auto state = current();
  if (!state) return;
  auto logOff = protocol::NewClientMsgProtobuf(steamlang::EMsg_ClientLogOff, CMsgClientLogOff());
  (void)writeTo(*state->conn, logOff, settings_.logOffLimit);
  closeConnection(nullptr);
}

// With only set, the call does nothing unless that state is still current, so a stale failure
// cannot close a newer connection; with null it closes whatever is current.
void Client::closeConnection(const std::shared_ptr<ConnState>& only) {
  std::shared_ptr<ConnState> closed;
  {
    base::WriterLock lock(mutex_);
    if (!conn_ || (only && conn_ != only)) return;
    closed = std::move(conn_);
    conn_.reset();
    // Stopping the heartbeat here ends its loop together with the connection it was sending on.
    heartbeatStop_.request_stop();
    closed->ended.store(true);
    (void)closed->conn->Close();
    closed->sendQueue.Close();
  }
  // Waiters are woken after mutex_ is released, locking jobMutex_ then each wait's mutex; CallJob
  // never holds both of those at once.
  base::MutexLock lock(jobMutex_);
  for (auto& [id, wait] : jobWaits_) {
    if (wait->state != closed) continue;
    JobWait& w = *wait;
    base::MutexLock waitLock(w.mutex);
    w.ended = true;
    w.cv.notify_all();
  }
}

void Client::fatalOn(const std::shared_ptr<ConnState>& state, std::string text) {
  // The fatal event is emitted even when state is already stale; only the close is limited to the
  // current connection.
  Emit(FatalErrorEvent{std::move(text)});
  // Only this connection: a newer one made meanwhile stays up.
  if (current() != state) return;
  auto logOff = protocol::NewClientMsgProtobuf(steamlang::EMsg_ClientLogOff, CMsgClientLogOff());
  (void)writeTo(*state->conn, logOff, settings_.logOffLimit);
  closeConnection(state);
}

void Client::readLoop(std::shared_ptr<ConnState> state) {
  EmittingFor tag(state->serial);
  // Reads until the connection fails, also when it was closed before the first read: every
  // connection's end is reported once, as the failed read.
  for (;;) {
    auto bytes = state->conn->ReadMessage();
    Result<Packet> packet =
        bytes ? protocol::NewPacket(std::move(*bytes)) : Result<Packet>(fail(bytes.error()));
    if (!packet) {
      fatalOn(state, fmt::format("Error reading from the connection: {}", packet.error()));
      return;
    }
    // Top-level packets start at depth 0; multi bundles raise the depth for their contents.
    handlePacket(*packet, 0);
  }
}

void Client::writeLoop(std::shared_ptr<ConnState> state) {
  EmittingFor tag(state->serial);
  while (auto message = state->sendQueue.Pop()) {
    if (state->ended.load()) return;  // queued messages are dropped at the end
    if (auto written = writeTo(*state->conn, **message, std::nullopt); !written) {
      fatalOn(state, written.error().text());
      return;
    }
  }
}

// A matching job handler is removed under the lock and run outside it, so it runs at most once,
// and a job reply goes only to it, never to the registered handlers.
void Client::handlePacket(const Packet& packet, int depth) {
  JobHandler job;
  {
    base::MutexLock lock(jobMutex_);
    if (auto it = jobHandlers_.find(packet.TargetJobId().ToUint64()); it != jobHandlers_.end()) {
      job = std::move(it->second);
      jobHandlers_.erase(it);
    }
  }
  if (job) {
    if (auto handled = job(packet); !handled) Fatalf("{}", handled.error());
    return;
  }

  switch (packet.EMsg()) {
    case steamlang::EMsg_Multi: {
      auto inner = handleMulti(packet, depth);
      if (!inner) {
        Errorf("{}", inner.error());
      } else {
        // Inner packets are dispatched as if read directly; afterwards the Multi packet itself
        // still reaches the registered handlers below.
        for (const auto& p : *inner) handlePacket(p, depth + 1);
      }
      break;
    }
    case steamlang::EMsg_ClientCMList:
      Emit(HandleClientCMList(packet));
      break;
    case steamlang::EMsg_ChannelEncryptRequest:
      if (auto handled = HandleChannelEncryptRequest(packet); !handled) Fatalf("{}", handled.error());
      break;
    case steamlang::EMsg_ChannelEncryptResult:
      if (auto handled = HandleChannelEncryptResult(packet); !handled) {
        Fatalf("{}", handled.error());
      } else {
        Emit(ConnectedEvent{});
      }
      break;
    default:
      break;
  }

  // Handlers run under the reader lock, so RegisterPacketHandler waits until a dispatch in
  // progress is done.
  base::ReaderLock lock(handlersMutex_);
  for (const auto& handler : handlers_) handler->HandlePacket(packet);
}

Result<std::vector<Packet>> Client::HandleMulti(const Packet& packet) { return handleMulti(packet, 0); }

Result<std::vector<Packet>> Client::handleMulti(const Packet& packet, int depth) {
  // A bundle read at depth d fails once d reaches kMaxMultiDepth, which bounds recursion through
  // nested bundles.
  if (depth >= kMaxMultiDepth) {
    return failf("handleMulti: Error while decompressing: bundles nested deeper than {}", kMaxMultiDepth);
  }
  auto multi = packet.ReadProtoMsg<CMsgMulti>().Body;
  Bytes unzipped;
  const std::string& body = multi.message_body();
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  // A nonzero size_unzipped marks the body as gzip; inflation is capped by
  // settings_.maxMultiUnzipped.
  if (multi.has_size_unzipped() && multi.size_unzipped() != 0) {
    auto inflated = gunzip(body, settings_.maxMultiUnzipped);
    if (!inflated) return failf("handleMulti: Error while decompressing: {}", inflated.error());
    unzipped = std::move(*inflated);
    bytes = unzipped;
  }

  std::vector<Packet> packets;
  std::size_t pos = 0;
  // Each inner message is a 4-byte little-endian length and then that many bytes, e.g. 05 00 00 00
  // followed by five bytes; fewer than four trailing bytes are ignored, and pos never passes the
  // end, so the subtraction cannot wrap.
  while (bytes.size() - pos >= 4) {
    std::uint32_t length =
        static_cast<std::uint32_t>(bytes[pos]) | static_cast<std::uint32_t>(bytes[pos + 1]) << 8 |
        static_cast<std::uint32_t>(bytes[pos + 2]) << 16 | static_cast<std::uint32_t>(bytes[pos + 3]) << 24;
    pos += 4;
    if (length > bytes.size() - pos) break;  // the truncated message is dropped
    auto inner = protocol::NewPacket(Bytes(bytes.begin() + pos, bytes.begin() + pos + length));
    pos += length;
    // An inner message that fails to parse is skipped silently while the rest are still returned.
    if (inner) packets.push_back(std::move(*inner));
  }
  return packets;
}

ClientCMListEvent Client::HandleClientCMList(const Packet& packet) {
  auto list = packet.ReadProtoMsg<CMsgClientCMList>().Body;
  ClientCMListEvent event;
  // Addresses and ports are paired by index; entries beyond the shorter list are dropped.
  int n = std::min(list.cm_addresses_size(), list.cm_ports_size());
  for (int i = 0; i < n; ++i) {
    std::uint32_t ip = list.cm_addresses(i);
    netutil::PortAddr addr;
    // The IP is read most significant byte first: 0x0A000001 becomes 10.0.0.1.
    addr.IP = {static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16),
               static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip)};
    addr.Port = static_cast<std::uint16_t>(list.cm_ports(i) & 0xFFFF);
    event.Addresses.push_back(std::move(addr));
  }
  return event;
}

// The handler and wait are registered before the message is queued, so a reply arriving right away
// finds them; if queuing fails both entries are rolled back.
Result<JobId> Client::sendJob(std::unique_ptr<IMsg>& message, JobHandler handler,
                              const std::shared_ptr<JobWait>& wait) {
  auto state = current();
  if (!state) return fail(notConnected());
  JobId id = GetNextJobId();
  message->SetSourceJobId(id);
  {
    base::MutexLock lock(jobMutex_);
    jobHandlers_[id.ToUint64()] = std::move(handler);
    if (wait) {
      wait->state = state;
      jobWaits_[id.ToUint64()] = wait;
    }
  }
  if (!state->sendQueue.Push(std::move(message))) {
    base::MutexLock lock(jobMutex_);
    jobHandlers_.erase(id.ToUint64());
    jobWaits_.erase(id.ToUint64());
    return fail(notConnected());
  }
  return id;
}

Result<JobId> Client::SendJob(std::unique_ptr<IMsg> message, JobHandler handler) {
  return sendJob(message, std::move(handler), nullptr);
}

// Blocks for at most settings_.jobLimit and then removes the job's entries whatever the outcome,
// so a late reply goes to no handler.
Result<Packet> Client::CallJob(std::unique_ptr<IMsg> message) {
  auto wait = std::make_shared<JobWait>();
  JobHandler handler = [wait](const Packet& reply) -> Result<void> {
    JobWait& w = *wait;
    base::MutexLock lock(w.mutex);
    w.reply = reply;
    w.cv.notify_all();
    return {};
  };
  auto id = sendJob(message, std::move(handler), wait);
  if (!id) return fail(id.error());

  JobWait& w = *wait;
  bool finished = false;
  {
    base::MutexLock lock(w.mutex);
    finished = w.cv.wait_for(w.mutex, settings_.jobLimit, [&]() REQUIRES(w.mutex) {
      // w.state was set by sendJob before the message was queued, so it is never null here.
      return w.reply.has_value() || w.ended || w.state->ended.load();
    });
  }
  {
    base::MutexLock jobs(jobMutex_);
    jobHandlers_.erase(id->ToUint64());
    jobWaits_.erase(id->ToUint64());
  }
  // The reply may have come in while the entry was being removed.
  base::MutexLock lock(w.mutex);
  if (w.reply) return std::move(*w.reply);
  // Woken without a reply means the connection ended; neither a reply nor an end within the limit
  // is a timeout.
  if (finished) return fail(base::ErrorKind::kConnectionLost, std::string(kNotConnected));
  return failf(base::ErrorKind::kTimedOut, "no reply to job {} within {} ms", id->ToUint64(), settings_.jobLimit.count());
}

// Counts every unanswered job, from SendJob as well as from CallJob calls still waiting.
std::size_t Client::PendingJobs() const {
  base::MutexLock lock(jobMutex_);
  return jobHandlers_.size();
}

void Client::heartbeatLoop(std::optional<int32_t> intervalSeconds) {
  std::stop_token token;
  {
    base::WriterLock lock(mutex_);
    // Any earlier heartbeat is stopped first, and none starts for a missing or non-positive
    // interval or when there is no connection.
    heartbeatStop_.request_stop();
    if (!intervalSeconds || *intervalSeconds <= 0 || !conn_) return;
    // A fresh stop source is installed so closeConnection's request_stop reaches this loop.
    heartbeatStop_ = std::stop_source();
    token = heartbeatStop_.get_token();
  }
  const auto interval = std::chrono::seconds(*intervalSeconds);
  spawn([this, token, interval] {
    auto next = std::chrono::steady_clock::now() + interval;
    for (;;) {
      if (!base::sleepUntil(token, next)) return;
      // Advancing from the previous deadline keeps a fixed cadence instead of drifting by the time
      // each send takes; send failures are ignored and the loop runs on until stopped.
      next += interval;
      (void)Send(std::make_unique<protocol::ClientMsgProtobuf<CMsgClientHeartBeat>>(
          protocol::NewClientMsgProtobuf(steamlang::EMsg_ClientHeartBeat, CMsgClientHeartBeat())));
    }
  });
}

}  // namespace vapormesh
