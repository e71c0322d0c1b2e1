#pragma once

// The library's connection to one connection manager at a time: a receive task that dispatches
// incoming packets (job replies first, then the client's own kinds, then the packet handlers), a send
// task that writes queued messages one at a time, an optional heartbeat task, and one bounded event
// queue on which everything asynchronous is reported.

#include <fmt/core.h>
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "vapormesh/connection.h"
#include "vapormesh/keys.h"
#include "vapormesh/netutil/addr.h"
#include "vapormesh/protocol/msg.h"
#include "vapormesh/protocol/packet.h"
#include "vapormesh/result.h"
#include "vapormesh/servers.h"
#include "vapormesh/steam_directory.h"
#include "vapormesh/steamid/steamid.h"
#include "vapormesh/ws_connection.h"

namespace vapormesh {

// Inflated size of one gzip bundle (the default of ClientSettings::maxMultiUnzipped), and how deep
// bundles may nest, before a bundle is refused.
inline constexpr std::size_t kMaxMultiUnzipped = 64u * 1024 * 1024;
inline constexpr int kMaxMultiDepth = 4;

struct ClientSettings {
  std::string cmUrl = std::string(kDefaultCmWebSocketUrl);
  // A PEM file of CAs trusted besides the system store (tests). Verification is always on.
  std::filesystem::path extraCaFile;
  std::chrono::milliseconds handshakeLimit = std::chrono::seconds(45);
  // How long a blocking job call waits for its reply.
  std::chrono::milliseconds jobLimit = std::chrono::seconds(30);
  // Disconnect's log-off write: a peer that stops reading must not hang a logout.
  std::chrono::milliseconds logOffLimit = std::chrono::seconds(2);
  std::string proxy;
  EnvironmentLookup environment = systemEnvironment;

  // TCP transport: the connect (and a proxy's CONNECT answer); the proxy above, when set, is the
  // only one it uses (it does not look at the environment).
  std::chrono::milliseconds tcpConnectLimit = std::chrono::seconds(30);
  // The CM keys the TCP key exchange encrypts its session key with.
  CMKeyTable cmKeys = DefaultCMKeys();
  // Where Connect looks for a CM: the directory first, then this list.
  SteamDirectorySettings directory;
  std::vector<std::string> cmServers = CMServers();
  // Largest inflated gzip bundle accepted; a bigger one is refused as a decompression error.
  std::size_t maxMultiUnzipped = kMaxMultiUnzipped;
};

class PacketHandler {
 public:
  virtual ~PacketHandler() = default;
  // Runs on the receive task; ignores what is not its own.
  virtual void HandlePacket(const protocol::Packet& packet) = 0;
};

// Events. A consumer tells them apart by type (std::any_cast).
struct ConnectedEvent {};
struct ClientCMListEvent {
  std::vector<netutil::PortAddr> Addresses;
};
// A failure after which the client disconnects (it follows on the queue before the disconnect).
struct FatalErrorEvent {
  std::string text;
  const std::string& Error() const { return text; }
};
// A failure that leaves the connection up.
struct ErrorEvent {
  std::string text;
  const std::string& Error() const { return text; }
};

// First in, first out, at most `capacity` items; producers wait while it is full. Once closed, pushes
// fail at once and pops drain what is left, then fail.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  bool Push(T value) {
    base::MutexLock lock(mutex_);
    notFull_.wait(mutex_, [&]() REQUIRES(mutex_) { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }
  std::optional<T> Pop() {
    base::MutexLock lock(mutex_);
    notEmpty_.wait(mutex_, [&]() REQUIRES(mutex_) { return closed_ || !items_.empty(); });
    return takeLocked();
  }
  template <class Rep, class Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> limit) {
    base::MutexLock lock(mutex_);
    notEmpty_.wait_for(mutex_, limit, [&]() REQUIRES(mutex_) { return closed_ || !items_.empty(); });
    return takeLocked();
  }
  std::optional<T> TryPop() {
    base::MutexLock lock(mutex_);
    return takeLocked();
  }
  void Close() {
    base::MutexLock lock(mutex_);
    closed_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }
  bool Closed() const {
    base::MutexLock lock(mutex_);
    return closed_;
  }

 private:
  std::optional<T> takeLocked() REQUIRES(mutex_) {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable base::Mutex mutex_;
  base::CondVar notFull_;
  base::CondVar notEmpty_;
  std::deque<T> items_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

// One queued event and the connection whose tasks reported it: connections are numbered from 1 in
// the order ConnectWebSocket makes them, 0 is "none" (an event from another task). A consumer that
// outlives connections uses it to drop the news of a connection it no longer follows, such as the
// read failure of a connection a newer connect has closed.
struct Event {
  std::any value;
  std::uint64_t connection = 0;

  const std::type_info& type() const { return value.type(); }
  template <class T>
  const T* As() const {
    return std::any_cast<T>(&value);
  }
};

using EventQueue = BoundedQueue<Event>;

// A lock whose waiters can give up after a while. Built on a condition variable rather than
// std::timed_mutex, whose timed wait ThreadSanitizer does not follow.
class TimedLock {
 public:
  void lock() EXCLUDES(mutex_) {
    base::MutexLock guard(mutex_);
    free_.wait(mutex_, [&]() REQUIRES(mutex_) { return !held_; });
    held_ = true;
  }
  template <class Rep, class Period>
  bool try_lock_for(std::chrono::duration<Rep, Period> limit) EXCLUDES(mutex_) {
    base::MutexLock guard(mutex_);
    if (!free_.wait_for(mutex_, limit, [&]() REQUIRES(mutex_) { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() EXCLUDES(mutex_) {
    base::MutexLock guard(mutex_);
    held_ = false;
    free_.notify_one();
  }

 private:
  base::Mutex mutex_;
  base::CondVar free_;
  bool held_ GUARDED_BY(mutex_) = false;
};

// One-shot reply handler of a job: runs on the receive task; an error ends the connection.
using JobHandler = std::function<Result<void>(const protocol::Packet&)>;

class Client {
 public:
  explicit Client(ClientSettings settings = {});
  // Disconnects and waits for the tasks to end. Never destroy the client from one of its tasks.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Handlers run on the receive task in registration order; AddDefaultHandlers (default_handlers.h)
  // registers the library's own in their fixed order.
  void RegisterPacketHandler(std::shared_ptr<PacketHandler> handler);

  EventQueue& Events() { return events_; }
  // Waits while the queue is full. Dropped once the client is being destroyed. Tagged with the
  // connection whose task calls it (receive, send and heartbeat tasks, and the connect itself).
  void Emit(std::any event);
  // Number of the newest connection ConnectWebSocket has made or tried; 0 before the first.
  std::uint64_t LastConnection() const { return connectionCount_.load(); }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) {
    Emit(ErrorEvent{fmt::format(format, std::forward<Args>(args)...)});
  }
  template <class... Args>
  void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
    Emit(FatalErrorEvent{fmt::format(format, std::forward<Args>(args)...)});
    Disconnect();
  }

  protocol::JobId GetNextJobId() { return protocol::JobId(++currentJobId_); }
  steamid::SteamId SteamId() const { return steamid::SteamId(steamId_.load()); }
  int32_t SessionId() const { return sessionId_.load(); }
  // Written by the logon handler.
  void SetSteamId(steamid::SteamId id) { steamId_.store(id.ToUint64()); }
  void SetSessionId(int32_t id) { sessionId_.store(id); }

  bool Connected() const;

  // Opens the WebSocket transport (any current connection is closed first, and one that another
  // caller opened meanwhile is closed when this one takes its place) and emits ConnectedEvent.
  // A failure is also reported as a fatal event "WebSocket Connect failed: ...".
  Result<void> ConnectWebSocket(std::string_view url);
  Result<void> ConnectWebSocket() { return ConnectWebSocket(settings_.cmUrl); }

  // TCP to a CM from the directory (fetched on first use), else from the cmServers list. With
  // neither it fails without dialling. Returns the address it connected to.
  Result<netutil::PortAddr> Connect();
  Result<void> ConnectTo(const netutil::PortAddr& addr) { return ConnectToBind(addr, std::nullopt); }
  // Opens the TCP transport (the current connection is closed first). ConnectedEvent follows only
  // once the CM's key exchange has succeeded. A failure is also reported as a fatal event
  // "Connect failed: ...".
  Result<void> ConnectToBind(const netutil::PortAddr& addr, std::optional<netutil::PortAddr> local);
  steamDirectory& Directory() { return directory_; }

  // The TCP key exchange, run by the dispatcher for EMsg 1303 and 1305; an error ends the connection,
  // success of the second emits ConnectedEvent.
  Result<void> HandleChannelEncryptRequest(const protocol::Packet& packet);
  Result<void> HandleChannelEncryptResult(const protocol::Packet& packet);

  // Queues the message for the send task; waits while the queue is full. Fails with "not connected"
  // when there is no connection or it ends while waiting. Success says only that it was queued.
  Result<void> Send(std::unique_ptr<protocol::IMsg> message);
  // Stamps, serializes and writes one message at once; without a connection writes nothing.
  Result<void> Write(protocol::IMsg& message);
  // Reads the next packet directly (the receive task does not use this).
  Result<protocol::Packet> Read();
  // Logs off (a short-deadline write), closes the connection, stops the heartbeat, ends waiting job
  // calls. Emits nothing; does nothing when not connected.
  void Disconnect();

  // Sends `message` as job `GetNextJobId()` (its source job id) with `handler` waiting for the reply.
  // The entry is removed again when the send fails.
  Result<protocol::JobId> SendJob(std::unique_ptr<protocol::IMsg> message, JobHandler handler);
  // Sends a job and waits for its reply: fails at once when not connected, when the connection ends,
  // or after the job time limit; the table entry is gone afterwards in every failing case.
  Result<protocol::Packet> CallJob(std::unique_ptr<protocol::IMsg> message);
  // Jobs waiting for a reply (for tests and diagnostics).
  std::size_t PendingJobs() const;

  // Starts the heartbeat task (stopping an earlier one) with the logon's interval in seconds; an
  // absent or non-positive interval starts none.
  void heartbeatLoop(std::optional<int32_t> intervalSeconds);

  Result<std::vector<protocol::Packet>> HandleMulti(const protocol::Packet& packet);
  ClientCMListEvent HandleClientCMList(const protocol::Packet& packet);

 private:
  struct ConnState;
  struct JobWait;

  std::shared_ptr<ConnState> current() const;
  Result<void> writeTo(connection& conn, protocol::IMsg& message,
                       std::optional<std::chrono::milliseconds> limit);
  Result<protocol::JobId> sendJob(std::unique_ptr<protocol::IMsg>& message, JobHandler handler,
                                  const std::shared_ptr<JobWait>& wait);
  // Closes `state` if it is still the current connection (all of them when null).
  void closeConnection(const std::shared_ptr<ConnState>& only);
  // Makes a dialled connection the current one and starts its receive and send tasks.
  void adopt(std::unique_ptr<connection> dialed, std::uint64_t serial);
  void fatalOn(const std::shared_ptr<ConnState>& state, std::string text);
  void readLoop(std::shared_ptr<ConnState> state);
  void writeLoop(std::shared_ptr<ConnState> state);
  void handlePacket(const protocol::Packet& packet, int depth);
  Result<std::vector<protocol::Packet>> handleMulti(const protocol::Packet& packet, int depth);
  void spawn(std::function<void()> body);

  const ClientSettings settings_;
  steamDirectory directory_;

  std::atomic<int32_t> sessionId_{0};
  std::atomic<uint64_t> steamId_{0};
  std::atomic<uint64_t> currentJobId_{0};
  std::atomic<uint64_t> connectionCount_{0};

  EventQueue events_{3};

  mutable base::SharedMutex handlersMutex_;
  std::vector<std::shared_ptr<PacketHandler>> handlers_ GUARDED_BY(handlersMutex_);

  mutable base::Mutex jobMutex_;
  std::unordered_map<uint64_t, JobHandler> jobHandlers_ GUARDED_BY(jobMutex_);
  std::unordered_map<uint64_t, std::shared_ptr<JobWait>> jobWaits_ GUARDED_BY(jobMutex_);

  // The transport (with its send queue and end signal) and the heartbeat's stop source.
  mutable base::SharedMutex mutex_;
  std::shared_ptr<ConnState> conn_ GUARDED_BY(mutex_);
  std::stop_source heartbeatStop_ GUARDED_BY(mutex_);

  TimedLock writeMutex_;
  std::vector<uint8_t> writeBuf_;

  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  base::Mutex tasksMutex_;
  std::vector<Task> tasks_ GUARDED_BY(tasksMutex_);
};

}  // namespace vapormesh
