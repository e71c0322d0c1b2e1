#include "vapormesh/protocol/protobuf/codec.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <climits>
#include <memory>

namespace vapormesh::protobuf {
namespace {

using google::protobuf::Message;
using google::protobuf::internal::WireFormatLite;

struct Span {
  std::size_t begin;
  std::size_t end;
};

bool parsePartial(Message& record, const std::uint8_t* data, std::size_t size) {
  return record.ParsePartialFromArray(data, static_cast<int>(size));
}

// Splits the top-level bytes into whole fields. Stops at the first field that cannot be framed
// (bad tag or wire type, truncated value, unbalanced group) and reports where it starts.
std::vector<Span> frameFields(const std::uint8_t* data, std::size_t size, std::size_t& faultAt) {
  std::vector<Span> spans;
  google::protobuf::io::CodedInputStream input(data, static_cast<int>(size));
  faultAt = size;
  for (;;) {
    const auto begin = static_cast<std::size_t>(input.CurrentPosition());
    if (begin >= size) return spans;
    const std::uint32_t tag = input.ReadTag();
    if (tag == 0 || !WireFormatLite::SkipField(&input, tag)) {
      faultAt = begin;
      return spans;
    }
    spans.push_back({begin, static_cast<std::size_t>(input.CurrentPosition())});
  }
}

// The slow path after a failed parse: keep the longest run of leading fields that decode.
// Decoding a run of fields equals merging them one by one, so a field that decodes on its own
// also decodes after the ones before it.
std::size_t decodablePrefix(const Message& record, const std::uint8_t* data, std::size_t size) {
  std::size_t faultAt = 0;
  const std::vector<Span> spans = frameFields(data, size, faultAt);
  std::unique_ptr<Message> scratch(record.New());
  if (parsePartial(*scratch, data, faultAt)) return faultAt;
  for (const Span& s : spans) {
    if (!parsePartial(*scratch, data + s.begin, s.end - s.begin)) return s.begin;
  }
  return faultAt;
}

std::string typeName(const Message& record) { return std::string(record.GetTypeName()); }

}  // namespace

Result<void> Decode(Message& record, std::span<const std::uint8_t> bytes) {
  record.Clear();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return failf("cannot decode {}: {} bytes is too large", typeName(record), bytes.size());
  }
  if (!parsePartial(record, bytes.data(), bytes.size())) {
    record.Clear();
    const std::size_t good = decodablePrefix(record, bytes.data(), bytes.size());
    if (!parsePartial(record, bytes.data(), good)) record.Clear();
    return failf("cannot decode {}: invalid wire-format data at byte {}", typeName(record), good);
  }
  if (!record.IsInitialized()) {
    return failf("cannot decode {}: required fields missing: {}", typeName(record),
                 record.InitializationErrorString());
  }
  return {};
}

Result<void> Decode(Message& record, std::string_view bytes) {
  return Decode(record, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<void> EncodeAppend(const Message& record, std::vector<std::uint8_t>& out) {
  if (!record.IsInitialized()) {
    return failf("cannot encode {}: required fields missing: {}", typeName(record),
                 record.InitializationErrorString());
  }
  const std::size_t size = record.ByteSizeLong();
  if (size > static_cast<std::size_t>(INT_MAX)) {
    return failf("cannot encode {}: {} bytes is too large", typeName(record), size);
  }
  const std::size_t start = out.size();
  out.resize(start + size);
  if (!record.SerializePartialToArray(out.data() + start, static_cast<int>(size))) {
    out.resize(start);
    return failf("cannot encode {}", typeName(record));
  }
  return {};
}

Result<std::vector<std::uint8_t>> Encode(const Message& record) {
  std::vector<std::uint8_t> out;
  if (auto r = EncodeAppend(record, out); !r) return fail(std::move(r).error());
  return out;
}

}  // namespace vapormesh::protobuf
