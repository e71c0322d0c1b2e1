// Lengths and counts read from a peer must never size an allocation beyond the bytes that came.
// This binary replaces the global operator new to record the largest single request.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "steammessages_clientserver_login.pb.h"
#include "vapormesh/protocol/packet.h"
#include "vapormesh/protocol/steamlang/proto_headers.h"

namespace {
std::atomic<std::size_t> largestRequest{0};

void* allocate(std::size_t n) {
  std::size_t seen = largestRequest.load(std::memory_order_relaxed);
  while (n > seen && !largestRequest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vapormesh::protocol {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr std::size_t kLarge = 64 * 1024;

Bytes hugeLengthMessage(uint32_t type) {
  Bytes in;
  rwu::WriteUint32(in, type);
  rwu::WriteInt32(in, 0x7FFFFFFF);
  in.insert(in.end(), 10, 0x08);
  return in;
}

TEST(Bounds, ProbeSeesLargeAllocations) {
  largestRequest = 0;
  Bytes big(kLarge * 4, 1);
  volatile uint8_t sink = big[kLarge];
  (void)sink;
  EXPECT_GE(largestRequest.load(), kLarge * 4);
}

TEST(Bounds, HeaderLengthOfTwoGigabytesWithTenBytesLeft) {
  Bytes in = hugeLengthMessage(0x800002BF);

  largestRequest = 0;
  auto p = NewPacket(in);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "unexpected EOF");
  EXPECT_LT(largestRequest.load(), kLarge);

  largestRequest = 0;
  steamlang::MsgGCHdrProtoBuf gc;
  rwu::Reader r(in);
  EXPECT_FALSE(gc.Deserialize(r).has_value());
  EXPECT_LT(largestRequest.load(), kLarge);
}

TEST(Bounds, ReadersOfABodyClaimingTwoGigabytes) {
  // A valid empty header record, then a body whose string field 8 claims 0x7FFFFFFF bytes.
  Bytes in;
  rwu::WriteUint32(in, 0x800002EF);
  rwu::WriteInt32(in, 0);
  for (uint8_t b : Bytes{0x08, 0x01, 0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 'a', 'b'}) in.push_back(b);
  auto p = NewPacket(in);
  ASSERT_TRUE(p.has_value());

  largestRequest = 0;
  auto msg = p->ReadProtoMsg<CMsgClientLogonResponse>();
  EXPECT_LT(largestRequest.load(), kLarge);
  EXPECT_EQ(msg.Body.eresult(), 1);
  EXPECT_FALSE(msg.Body.has_email_domain());

  // The fixed readers copy exactly what is left after header and body.
  largestRequest = 0;
  auto fixed = p->ReadClientMsg<steamlang::MsgClientLoggedOff>();
  EXPECT_LT(largestRequest.load(), kLarge);
  EXPECT_TRUE(fixed.Payload.empty());
}

}  // namespace
}  // namespace vapormesh::protocol
