/*
 * Tests Client against an in-process fake connection manager reached over the WebSocket transport.
 * They cover the order of connect events, the routing of job replies to their callers, job time
 * limits, disconnects, the unpacking of Multi bundles, the CM list event, heartbeats, and the
 * connection numbers carried by events. Helpers near the top build request and reply frames and
 * parse what the fake CM received. A RecordingHandler registered as a packet handler lets a test
 * see which packets went past the job table. Most tests read client.Events() or the CM's received
 * list, so they depend on the event queue being drained.
 */
#include "vapormesh/client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <set>
#include <thread>

#include "steammessages_base.pb.h"
#include "steammessages_clientserver.pb.h"
#include "steammessages_clientserver_2.pb.h"
#include "steammessages_clientserver_login.pb.h"
#include "testing/cm/client_events.h"
#include "testing/cm/fake_cm.h"
#include "testing/frames/frames.h"
#include "testing/support/patience.h"
#include "testing/tls/test_pki.h"

namespace vapormesh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using protocol::JobId;
using protocol::Packet;
using steamlang::EMsg;

// Turns an EMsg into the raw number that FakeCm::on keys its handlers by.
constexpr std::uint32_t raw(EMsg type) { return static_cast<std::uint32_t>(type); }

long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Keeps a copy of every packet that reaches the handler list, so a test can tell a packet claimed
// as a job reply from one that fell through to the handlers.
class RecordingHandler : public PacketHandler {
 public:
  // Runs on the client's receive task, so the test thread reads packets_ only under mutex_.
  // notify_all wakes every waitFor, since each waiter checks a different type and count.
  void HandlePacket(const Packet& packet) override {
    std::lock_guard lock(mutex_);
    packets_.push_back(packet);
    cv_.notify_all();
  }
  // Packets of `type` seen so far, after waiting for at least `count` of them.
  std::vector<Packet> waitFor(EMsg type, std::size_t count, std::chrono::milliseconds limit = kvtest::patient(30s)) {
    std::unique_lock lock(mutex_);
    // A timeout is not an error here: the call returns whatever has arrived, so the caller must
    // check the size itself. A limit of 0ms makes it a plain snapshot.
    cv_.wait_for(lock, limit, [&] { return ofTypeLocked(type).size() >= count; });
    return ofTypeLocked(type);
  }

 private:
  std::vector<Packet> ofTypeLocked(EMsg type) const {
    std::vector<Packet> out;
    for (const auto& p : packets_)
      if (p.EMsg() == type) out.push_back(p);
    return out;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Packet> packets_;
};

// Builds a depot key request; the depot id makes each call's reply identifiable, since the fake CM
// echoes it back.
std::unique_ptr<protocol::IMsg> keyRequest(std::uint32_t depot) {
  CMsgClientGetDepotDecryptionKey body;
  body.set_depot_id(depot);
  return std::make_unique<protocol::ClientMsgProtobuf<CMsgClientGetDepotDecryptionKey>>(
      protocol::NewClientMsgProtobuf(steamlang::EMsg_ClientGetDepotDecryptionKey, body));
}

// Answers every key request with its depot id, addressed to the request's job.
void answerKeyRequests(kvtest::FakeCm& cm) {
  cm.on(raw(steamlang::EMsg_ClientGetDepotDecryptionKey),
        [](const kvtest::CmMessage& m, kvtest::CmPeer& peer) {
          // Frames the fake CM cannot parse are ignored instead of answered.
          auto packet = protocol::NewPacket(m.data);
          if (!packet) return;
          CMsgClientGetDepotDecryptionKeyResponse reply;
          reply.set_depot_id(kvtest::ProtoBodyOf<CMsgClientGetDepotDecryptionKey>(m.data).depot_id());
          // The reply targets the request's source job id, which is what Client matches against
          // its job table.
          peer.send(kvtest::ProtoReply(steamlang::EMsg_ClientGetDepotDecryptionKeyResponse, reply,
                                       packet->SourceJobId()));
        });
}

// Parses every frame the fake CM received and keeps those of one type; frames that do not parse
// are skipped.
std::vector<Packet> receivedOf(const kvtest::FakeCm& cm, EMsg type) {
  std::vector<Packet> out;
  for (const auto& m : cm.received()) {
    auto packet = protocol::NewPacket(m.data);
    if (packet && packet->EMsg() == type) out.push_back(*packet);
  }
  return out;
}

// The ConnectedEvent is the first event on the queue, and it is there before the CM has sent
// anything.
TEST(Client, ConnectEmitsConnectedEventBeforeTheCmSendsAnything) {
  kvtest::FakeCm cm;
  Client client(kvtest::cmClientSettings(cm));
  EXPECT_FALSE(client.Connected());
  ASSERT_TRUE(client.ConnectWebSocket());
  EXPECT_TRUE(client.Connected());
  auto first = client.Events().PopFor(kvtest::patient(10s));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type(), typeid(ConnectedEvent));
  EXPECT_TRUE(cm.waitForConnections(1));
  // No job has been sent yet, so the counter still yields the first id, 1.
  EXPECT_EQ(client.GetNextJobId(), JobId(1));
}

// A CA file the server's certificate does not chain to makes TLS verification fail during the
// connect.
TEST(Client, FailedConnectIsFatalEventAndError) {
  kvtest::FakeCm cm;
  auto settings = kvtest::cmClientSettings(cm);
  settings.extraCaFile = kvtest::untrustedPki().caCertFile;
  Client client(settings);
  auto connected = client.ConnectWebSocket();
  ASSERT_FALSE(connected);
  auto fatal = kvtest::nextEvent<FatalErrorEvent>(client);
  ASSERT_TRUE(fatal);
  // The fatal event's text is the prefix followed by the same error text that the connect
  // returned.
  EXPECT_EQ(fatal->text, "WebSocket Connect failed: " + connected.error().text());
  EXPECT_FALSE(client.Connected());
}

// Each of the 20 threads makes 50 blocking calls, 1000 in all. depot = t * 1000 + i is unique per
// call (for example thread 3, call 7 gives 3007, and the largest is 19049), so a reply delivered
// to the wrong caller shows up as a depot mismatch.
TEST(Client, ThousandJobCallsFromTwentyThreadsEachGetTheirOwnReply) {
  kvtest::FakeCm cm;
  answerKeyRequests(cm);
  auto settings = kvtest::cmClientSettings(cm);
  settings.jobLimit = 30s;
  Client client(settings);
  auto handler = std::make_shared<RecordingHandler>();
  client.RegisterPacketHandler(handler);
  ASSERT_TRUE(client.ConnectWebSocket());

  constexpr int kThreads = 20, kPerThread = 50;
  std::atomic<int> wrong{0}, failed{0};
  {
    // The jthreads join at the closing brace, so every call has returned before the counts are
    // checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          std::uint32_t depot = static_cast<std::uint32_t>(t * 1000 + i);
          auto reply = client.CallJob(keyRequest(depot));
          if (!reply) {
            ++failed;
            continue;
          }
          if (reply->ReadProtoMsg<CMsgClientGetDepotDecryptionKeyResponse>().Body.depot_id() != depot)
            ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(client.PendingJobs(), 0u);

  // A set of 1000 ids with smallest 1 and largest 1000 can only be exactly 1..1000, so no job id
  // was repeated or skipped under contention.
  std::set<std::uint64_t> ids;
  for (const auto& p : receivedOf(cm, steamlang::EMsg_ClientGetDepotDecryptionKey))
    ids.insert(p.SourceJobId().ToUint64());
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), 1000u);
  // A job reply goes to its job alone.
  EXPECT_TRUE(handler->waitFor(steamlang::EMsg_ClientGetDepotDecryptionKeyResponse, 1, 0ms).empty());
}

// No answerKeyRequests here, so the request is never answered and the call can only end at the job
// limit.
TEST(Client, UnansweredCallFailsAtTheLimitAndTheLateReplyReachesTheHandlers) {
  kvtest::FakeCm cm;
  Client client(kvtest::cmClientSettings(cm));
  auto handler = std::make_shared<RecordingHandler>();
  client.RegisterPacketHandler(handler);
  ASSERT_TRUE(client.ConnectWebSocket());

  auto start = Clock::now();
  auto reply = client.CallJob(keyRequest(7));
  auto elapsed = millisSince(start);
  ASSERT_FALSE(reply);
  // The text names job 1, the first id, and a 200 ms limit, which the settings from
  // kvtest::cmClientSettings have to supply. The lower bound on elapsed shows the call waited the
  // full limit, and the upper bound shows it did not wait much longer.
  EXPECT_EQ(reply.error().text(), "no reply to job 1 within 200 ms");
  EXPECT_GE(elapsed, 200);
  EXPECT_LT(elapsed, kvtest::patient(700ms).count());
  EXPECT_EQ(client.PendingJobs(), 0u);
  // A timed-out job leaves the connection up.
  EXPECT_TRUE(client.Connected());

  CMsgClientGetDepotDecryptionKeyResponse late;
  late.set_depot_id(7);
  // Once the job entry has been removed, a reply targeting job 1 no longer matches any job, so it
  // is dispatched to the packet handlers like any other packet.
  cm.send(kvtest::ProtoReply(steamlang::EMsg_ClientGetDepotDecryptionKeyResponse, late, JobId(1)));
  auto got = handler->waitFor(steamlang::EMsg_ClientGetDepotDecryptionKeyResponse, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].TargetJobId(), JobId(1));
}

// A 30 s job limit would make a slow ending obvious; the call must end through Disconnect, not
// through the timeout.
TEST(Client, DisconnectEndsAWaitingCallPromptlyAndLogsOff) {
  kvtest::FakeCm cm;
  auto settings = kvtest::cmClientSettings(cm);
  settings.jobLimit = 30s;
  Client client(settings);
  // The session id and SteamID are set before connecting so the log-off header can be checked for
  // them later.
  client.SetSessionId(41);
  client.SetSteamId(steamid::SteamId(76561197960287930ull));
  ASSERT_TRUE(client.ConnectWebSocket());

  std::optional<Result<Packet>> reply;
  Clock::time_point ended;
  std::jthread caller([&] {
    reply = client.CallJob(keyRequest(1));
    ended = Clock::now();
  });
  // The CM has the job request once one message has arrived, so the call is waiting for its reply
  // when Disconnect runs.
  ASSERT_TRUE(cm.waitForMessages(1));
  auto start = Clock::now();
  client.Disconnect();
  caller.join();
  // The waiting call has to end within 100 ms of Disconnect, far below the job limit.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - start).count(), 100);
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error().text(), "not connected");
  EXPECT_EQ(client.PendingJobs(), 0u);
  EXPECT_FALSE(client.Connected());

  // The second message the CM receives is the log-off that Disconnect writes.
  ASSERT_TRUE(cm.waitForMessages(2));
  auto logOffs = receivedOf(cm, steamlang::EMsg_ClientLogOff);
  ASSERT_EQ(logOffs.size(), 1u);
  auto header = logOffs[0].ReadProtoMsg<CMsgClientLogOff>().Header.Proto;
  EXPECT_EQ(header.client_sessionid(), 41);
  EXPECT_EQ(header.steamid(), 76561197960287930ull);

  // The receive task reports its ended read; a second Disconnect does nothing.
  EXPECT_TRUE(kvtest::nextEvent<FatalErrorEvent>(client));
  // The connection is already gone, so this Disconnect is a no-op. The sleep gives any second
  // log-off time to arrive before the count is checked.
  client.Disconnect();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(receivedOf(cm, steamlang::EMsg_ClientLogOff).size(), 1u);
}

TEST(Client, SendWhileNotConnectedFailsAtOnceAndLeavesNoJob) {
  // A default-constructed client never connects, so both calls hit the not-connected path.
  Client client;
  auto start = Clock::now();
  auto sent = client.Send(keyRequest(1));
  auto reply = client.CallJob(keyRequest(2));
  // Both failures return at once; neither waits on a queue or for the job limit.
  EXPECT_LT(millisSince(start), 50);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "not connected");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "not connected");
  EXPECT_EQ(client.PendingJobs(), 0u);
  EXPECT_FALSE(client.Events().TryPop());  // Disconnect with no connection emits nothing
  client.Disconnect();
  EXPECT_FALSE(client.Events().TryPop());
}

// A heartbeat whose header carries `session`, so each inner message of a bundle can be identified
// once it is delivered.
Bytes heartbeatWithSession(std::int32_t session) {
  CMsgProtoBufHeader header;
  header.set_client_sessionid(session);
  return kvtest::ProtoFrame(steamlang::EMsg_ClientHeartBeat, CMsgClientHeartBeat(), header);
}

// Concatenates messages, each behind a 4-byte little-endian length. claimExtraOnLast inflates only
// the last length: a 10-byte last message with 5 extra gets the length 15, followed by just 10
// bytes.
Bytes lengthPrefixed(const std::vector<Bytes>& inner, std::size_t claimExtraOnLast = 0) {
  Bytes out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    std::uint32_t n =
        static_cast<std::uint32_t>(inner[i].size() + (i + 1 == inner.size() ? claimExtraOnLast : 0));
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(n >> (8 * b)));
    out.insert(out.end(), inner[i].begin(), inner[i].end());
  }
  return out;
}

// gzip of `zeros` zero bytes. The 16 added to the window bits asks zlib for a gzip wrapper. Input
// is fed from a 1 MiB zero buffer, and Z_FINISH goes with the last piece. The inner loop keeps
// draining 64 KiB output chunks while a chunk comes back completely full, because a full chunk may
// mean deflate has more output pending.
Bytes gzipped(std::size_t zeros) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes in(1 << 20, 0), out, chunk(1 << 16);
  std::size_t left = zeros;
  int flush = Z_NO_FLUSH;
  do {
    std::size_t n = std::min(left, in.size());
    left -= n;
    // With zeros == 0 the first pass already finishes, which yields an empty gzip stream.
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = chunk.data();
      zs.avail_out = static_cast<uInt>(chunk.size());
      deflate(&zs, flush);
      out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - zs.avail_out));
    } while (zs.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&zs);
  return out;
}

// A Multi frame with an arbitrary body. size_unzipped is set only when nonzero, and the cases use
// 0 for a plain body and nonzero for a gzip one.
Bytes multiOf(const std::string& body, std::uint32_t sizeUnzipped) {
  CMsgMulti multi;
  multi.set_message_body(body);
  if (sizeUnzipped) multi.set_size_unzipped(sizeUnzipped);
  return kvtest::ProtoFrame(steamlang::EMsg_Multi, multi);
}

std::string asString(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Client, MultiBundles) {
  // A protobuf-flagged message whose header length is negative: the header does not parse.
  const Bytes badHeader = {0x3F, 0x15, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF};
  // The middle message must be skipped while its neighbours, sessions 1 and 3, are still
  // delivered.
  const std::vector<Bytes> three = {heartbeatWithSession(1), badHeader, heartbeatWithSession(3)};
  // The heartbeat starts inside one bundle, and the loop wraps it kMaxMultiDepth more times,
  // giving 5 levels of bundle, which must be refused.
  Bytes nested = kvtest::MultiFrame({heartbeatWithSession(9)});
  for (int i = 0; i < kMaxMultiDepth; ++i) nested = kvtest::MultiFrame({nested});
  // A small cap keeps the bomb light (inflating the default 64 MiB takes long under sanitizers).
  constexpr std::size_t cap = 1 << 20;

  // One bundle per case. `error` means an ErrorEvent with the decompression prefix is expected.
  struct Case {
    const char* name;
    Bytes bundle;
    std::vector<std::int32_t> sessions;  // of the inner heartbeats that reach the handlers, in order
    bool error;
  };
  // The bomb and the exact-cap case both claim size_unzipped 1, so the accept-or-refuse decision
  // rests on maxMultiUnzipped and not on the claimed size. With cap bytes the bundle is accepted,
  // and with cap + 1 it is refused.
  const std::vector<Case> cases = {
      {"plain, bad inner skipped", kvtest::MultiFrame(three), {1, 3}, false},
      {"gzip, bad inner skipped", kvtest::MultiFrame(three, true), {1, 3}, false},
      {"size_unzipped 0 is plain", multiOf(asString(lengthPrefixed(three)), 0), {1, 3}, false},
      {"truncated last length",
       multiOf(asString(lengthPrefixed({heartbeatWithSession(1), heartbeatWithSession(2)}, 5)), 0),
       {1},
       false},
      {"three bytes left over",
       multiOf(asString(lengthPrefixed({heartbeatWithSession(1)})) + "abc", 0),
       {1},
       false},
      {"not gzip", multiOf("definitely not gzip", 19), {}, true},
      {"bomb", multiOf(asString(gzipped(cap + 1)), 1), {}, true},
      {"exactly the cap", multiOf(asString(gzipped(cap)), 1), {}, false},
      {"nested too deep", nested, {}, true},
      {"nested within the limit",
       kvtest::MultiFrame({kvtest::MultiFrame({heartbeatWithSession(5)})}),
       {5},
       false},
  };

  kvtest::FakeCm cm;
  ClientSettings settings = kvtest::cmClientSettings(cm);
  // The small cap set here stands in for the 64 MiB default; the comment above gives the reason.
  settings.maxMultiUnzipped = cap;
  Client client(settings);
  auto handler = std::make_shared<RecordingHandler>();
  client.RegisterPacketHandler(handler);
  ASSERT_TRUE(client.ConnectWebSocket());
  ASSERT_TRUE(kvtest::nextEvent<ConnectedEvent>(client));
  ASSERT_TRUE(cm.waitForConnections(1));

  std::size_t seen = 0, bundles = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cm.send(c.bundle);
    // The session -1 heartbeat arrives after everything the bundle produced, so seeing it means
    // the case is fully processed.
    cm.send(heartbeatWithSession(-1));  // marks the end of this case
    ++bundles;
    // Error cases expect the ErrorEvent before the marker is checked. ErrorEvent means the
    // connection stays up, unlike FatalErrorEvent.
    if (c.error) {
      auto error = kvtest::nextEvent<ErrorEvent>(client);
      ASSERT_TRUE(error);
      EXPECT_TRUE(error->text.starts_with("handleMulti: Error while decompressing: ")) << error->text;
    }
    std::vector<Packet> beats;
    // Each wait returns as soon as the count is reached, possibly before the marker arrives. Up to
    // 100 retries continue until the newest heartbeat is the marker.
    for (int tries = 0; tries < 100; ++tries) {
      beats = handler->waitFor(steamlang::EMsg_ClientHeartBeat, seen + c.sessions.size() + 1);
      if (!beats.empty() &&
          beats.back().ReadProtoMsg<CMsgClientHeartBeat>().Header.Proto.client_sessionid() == -1)
        break;
    }
    // seen carries over between cases, so this checks that exactly this case's heartbeats plus the
    // marker were added.
    ASSERT_EQ(beats.size(), seen + c.sessions.size() + 1);
    for (std::size_t i = 0; i < c.sessions.size(); ++i)
      EXPECT_EQ(beats[seen + i].ReadProtoMsg<CMsgClientHeartBeat>().Header.Proto.client_sessionid(),
                c.sessions[i]);
    seen = beats.size();
    // The bundle itself reaches the handlers too, and the connection stays up.
    EXPECT_GE(handler->waitFor(steamlang::EMsg_Multi, bundles).size(), bundles);
    EXPECT_TRUE(client.Connected());
  }
}

// The reply is sent inside a gzip bundle, so bundles must be unpacked before job replies are
// matched for the call to get it.
TEST(Client, JobReplyInsideAGzipBundleReachesItsCall) {
  kvtest::FakeCm cm;
  cm.on(
      raw(steamlang::EMsg_ClientGetDepotDecryptionKey), [](const kvtest::CmMessage& m, kvtest::CmPeer& peer) {
        auto packet = protocol::NewPacket(m.data);
        if (!packet) return;
        CMsgClientGetDepotDecryptionKeyResponse reply;
        reply.set_depot_encryption_key("k");
        peer.send(kvtest::MultiFrame({kvtest::ProtoReply(steamlang::EMsg_ClientGetDepotDecryptionKeyResponse,
                                                         reply, packet->SourceJobId())},
                                     true));
      });
  Client client(kvtest::cmClientSettings(cm));
  ASSERT_TRUE(client.ConnectWebSocket());
  auto reply = client.CallJob(keyRequest(5));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->ReadProtoMsg<CMsgClientGetDepotDecryptionKeyResponse>().Body.depot_encryption_key(), "k");
}

TEST(Client, CmListEventKeepsPairsInOrder) {
  kvtest::FakeCm cm;
  Client client(kvtest::cmClientSettings(cm));
  ASSERT_TRUE(client.ConnectWebSocket());
  ASSERT_TRUE(cm.waitForConnections(1));
  CMsgClientCMList list;
  // Three addresses but only two ports, so only two pairs are expected; the third address has no
  // port and is dropped.
  for (std::uint32_t a : {0x7F000001u, 0x0A000102u, 0xC0A80001u}) list.add_cm_addresses(a);
  list.add_cm_ports(27017);
  // This port has a bit set above the low 16. The expected string below shows only 443.
  list.add_cm_ports(0x10000u + 443);
  cm.send(kvtest::ProtoFrame(steamlang::EMsg_ClientCMList, list));
  auto event = kvtest::nextEvent<ClientCMListEvent>(client);
  ASSERT_TRUE(event);
  ASSERT_EQ(event->Addresses.size(), 2u);
  EXPECT_EQ(event->Addresses[0].String(), "127.0.0.1:27017");
  EXPECT_EQ(event->Addresses[1].String(), "10.0.1.2:443");
}

// Job replies are answered, so the handler below runs on the receive task and returns an error.
TEST(Client, JobHandlerErrorIsFatal) {
  kvtest::FakeCm cm;
  answerKeyRequests(cm);
  Client client(kvtest::cmClientSettings(cm));
  ASSERT_TRUE(client.ConnectWebSocket());
  ASSERT_TRUE(kvtest::nextEvent<ConnectedEvent>(client));
  ASSERT_TRUE(
      client.SendJob(keyRequest(3), [](const Packet&) -> Result<void> { return fail("bad reply 100%"); }));
  auto fatal = kvtest::nextEvent<FatalErrorEvent>(client);
  ASSERT_TRUE(fatal);
  // The handler's text comes through unchanged, including the % sign.
  EXPECT_EQ(fatal->text, "bad reply 100%");
  auto deadline = Clock::now() + kvtest::patient(10s);
  while (client.Connected() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(client.Connected());
}

// A short log-off limit makes it visible whether Disconnect waits for the log-off write to finish.
TEST(Client, DisconnectDoesNotHangOnAPeerThatStoppedReading) {
  kvtest::FakeCm cm;
  auto settings = kvtest::cmClientSettings(cm);
  settings.logOffLimit = 200ms;
  Client client(settings);
  ASSERT_TRUE(client.ConnectWebSocket());
  ASSERT_TRUE(cm.waitForConnections(1));
  cm.stopReading();

  // Big messages until the socket buffers are full, the send task is stuck in a write and Send
  // waits for room in the queue of 5.
  std::atomic<int> queued{0};
  std::optional<Result<void>> last;
  // 1 MiB Multis fill the socket buffers, then the send queue, and finally block Send itself. The
  // last result is kept so the test can check how the blocked Send ended.
  std::jthread sender([&] {
    CMsgMulti big;
    big.set_message_body(std::string(1 << 20, 'x'));
    for (int i = 0; i < 200; ++i) {
      auto sent = client.Send(std::make_unique<protocol::ClientMsgProtobuf<CMsgMulti>>(
          protocol::NewClientMsgProtobuf(steamlang::EMsg_Multi, big)));
      if (!sent) {
        last = sent;
        return;
      }
      ++queued;
    }
  });
  int before = -1;
  // Polls every 100 ms, for at most 10 s, until the queued count stops changing, which means Send
  // is blocked.
  for (int i = 0; i < 100 && before != queued.load(); ++i) {
    before = queued.load();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_LT(queued.load(), 200) << "the writes never backed up";

  auto start = Clock::now();
  client.Disconnect();
  sender.join();
  // Disconnect has to return well within 1 s even with a write blocked, and it also ends the Send
  // blocked on a full queue.
  EXPECT_LT(millisSince(start), 1000);
  EXPECT_FALSE(client.Connected());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->error().text(), "not connected");
}

TEST(Client, HeartbeatEverySecondStampedAndNoneWithoutAPositiveInterval) {
  kvtest::FakeCm cm;
  Client client(kvtest::cmClientSettings(cm));
  client.SetSessionId(1234);
  client.SetSteamId(steamid::SteamId(76561198000000001ull));
  ASSERT_TRUE(client.ConnectWebSocket());
  ASSERT_TRUE(cm.waitForConnections(1));

  // With a 1 s interval and a 2.3 s sleep, exactly 2 beats (at about 1 s and 2 s) show that the
  // first beat waits one interval instead of going out at once.
  client.heartbeatLoop(1);
  std::this_thread::sleep_for(2300ms);
  auto beats = receivedOf(cm, steamlang::EMsg_ClientHeartBeat);
  ASSERT_EQ(beats.size(), 2u);
  for (const auto& beat : beats) {
    auto header = beat.ReadProtoMsg<CMsgClientHeartBeat>().Header.Proto;
    EXPECT_EQ(header.client_sessionid(), 1234);
    EXPECT_EQ(header.steamid(), 76561198000000001ull);
  }

  // Each of these stops the running heartbeat and starts none.
  client.heartbeatLoop(0);
  client.heartbeatLoop(std::nullopt);
  client.heartbeatLoop(-5);
  // The wait is longer than one interval, so a surviving heartbeat task would have added a third
  // beat.
  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(receivedOf(cm, steamlang::EMsg_ClientHeartBeat).size(), 2u);
}

// A consumer following one connection must be able to tell the closed one's news from the new one's.
TEST(Client, EventsCarryTheConnectionTheyCameFrom) {
  kvtest::FakeCm cm;
  Client client(kvtest::cmClientSettings(cm));
  EXPECT_EQ(client.LastConnection(), 0u);
  ASSERT_TRUE(client.ConnectWebSocket());
  ASSERT_TRUE(cm.waitForConnections(1));
  // The second connect closes the first, whose receive task then reports its ended read under
  // connection 1.
  ASSERT_TRUE(client.ConnectWebSocket());
  ASSERT_TRUE(cm.waitForConnections(2));
  EXPECT_EQ(client.LastConnection(), 2u);
  CMsgClientCMList list;
  list.add_cm_addresses(0x7F000001);
  list.add_cm_ports(27017);
  cm.send(kvtest::ProtoFrame(steamlang::EMsg_ClientCMList, list));

  std::vector<std::pair<std::string, std::uint64_t>> seen;
  auto deadline = Clock::now() + kvtest::patient(30s);
  // Four events are expected, but they come from different tasks, so they are compared as a
  // multiset and not in arrival order.
  while (seen.size() < 4 && Clock::now() < deadline) {
    auto event = client.Events().PopFor(100ms);
    if (!event) continue;
    if (event->As<ConnectedEvent>()) seen.emplace_back("connected", event->connection);
    if (auto* fatal = event->As<FatalErrorEvent>()) {
      EXPECT_TRUE(fatal->text.starts_with("Error reading from the connection: ")) << fatal->text;
      seen.emplace_back("fatal", event->connection);
    }
    if (event->As<ClientCMListEvent>()) seen.emplace_back("cmlist", event->connection);
  }
  std::multiset<std::pair<std::string, std::uint64_t>> got(seen.begin(), seen.end());
  EXPECT_EQ(got, (std::multiset<std::pair<std::string, std::uint64_t>>{
                     {"connected", 1}, {"fatal", 1}, {"connected", 2}, {"cmlist", 2}}));
  EXPECT_TRUE(client.Connected());  // the first connection's failure did not end the second

  // A failed connect is reported under the number it would have had.
  client.Disconnect();
  auto settings = kvtest::cmClientSettings(cm);
  settings.extraCaFile = kvtest::untrustedPki().caCertFile;
  // A fresh client is used so the refused connect is its first, and the failure is tagged with the
  // number it would have had.
  Client refused(settings);
  ASSERT_FALSE(refused.ConnectWebSocket());
  auto event = refused.Events().PopFor(kvtest::patient(10s));
  ASSERT_TRUE(event && event->As<FatalErrorEvent>());
  EXPECT_EQ(event->connection, 1u);
}

}  // namespace
}  // namespace vapormesh
