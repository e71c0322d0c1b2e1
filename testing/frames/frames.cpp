/*
 * Builds connection-manager message bytes for tests with the client's own protocol classes, and
 * decodes them again. ProtoFrame serializes the protobuf header record and then appends the body.
 * ProtoReply and MultiFrame build on it. Any step that fails aborts through must.
 */
#include "testing/frames/frames.h"

#include <zlib.h>

#include <cstdlib>

#include "vapormesh/protocol/protobuf/codec.h"
#include "vapormesh/rwu/rwu.h"

namespace kvtest {
namespace {

// A test helper that cannot build its frame has a bug of its own: stop at once.
void must(bool ok) {
  if (!ok) std::abort();
}

// windowBits 15+16 selects the gzip wrapper. The output buffer is deflateBound plus 32 bytes of
// margin, so a single Z_FINISH call is expected to reach Z_STREAM_END.
Bytes gzipped(const Bytes& plain) {
  z_stream z{};
  must(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  Bytes out(deflateBound(&z, plain.size()) + 32);
  z.next_in = const_cast<Bytef*>(plain.data());
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  must(deflate(&z, Z_FINISH) == Z_STREAM_END);
  // Trims the buffer to the bytes actually written.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

Bytes ProtoFrame(EMsg type, const google::protobuf::Message& body, const CMsgProtoBufHeader& header) {
  vapormesh::steamlang::MsgHdrProtoBuf h;
  h.Msg = type;
  h.Proto = header;
  Bytes out;
  must(h.Serialize(out).has_value());
  must(vapormesh::protobuf::EncodeAppend(body, out).has_value());
  return out;
}

Bytes ProtoReply(EMsg type, const google::protobuf::Message& body, JobId requestSourceJob) {
  CMsgProtoBufHeader header;
  // The reply targets the request's source job, which is how the client matches an answer to its
  // request.
  header.set_jobid_target(requestSourceJob.ToUint64());
  return ProtoFrame(type, body, header);
}

Bytes MultiFrame(const std::vector<Bytes>& inner, bool gzip) {
  Bytes joined;
  for (const Bytes& m : inner) {
    // Each inner message is preceded by its length as a 32-bit value.
    vapormesh::rwu::WriteUint32(joined, static_cast<std::uint32_t>(m.size()));
    vapormesh::rwu::WriteBytes(joined, m);
  }
  CMsgMulti multi;
  if (gzip) {
    // Holds the length before compression, so a reader can size its inflate buffer.
    multi.set_size_unzipped(static_cast<std::uint32_t>(joined.size()));
    joined = gzipped(joined);
  }
  multi.set_message_body(joined.data(), joined.size());
  return ProtoFrame(EMsg::EMsg_Multi, multi);
}

std::any DecodeFrame(const Bytes& message) {
  auto packet = vapormesh::protocol::NewPacket(message);
  // A message that does not parse yields an empty any instead of an error.
  if (!packet) return {};
  return std::move(packet).value();
}

}  // namespace kvtest
