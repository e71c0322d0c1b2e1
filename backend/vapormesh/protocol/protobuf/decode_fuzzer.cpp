// Peer bytes decoded as the records that arrive from the network. Whatever the decode wrapper
// keeps, even after a fault, must be a whole record: it encodes, and decodes back to itself.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "content_manifest.pb.h"
#include "steammessages_base.pb.h"
#include "vapormesh/protocol/protobuf/codec.h"
#include "vapormesh/protocol/protobuf/text_form.h"

namespace {

std::unique_ptr<google::protobuf::Message> recordFor(std::uint8_t selector) {
  switch (selector % 3) {
    case 0:
      return std::make_unique<CMsgProtoBufHeader>();
    case 1:
      return std::make_unique<CMsgMulti>();
    default:
      return std::make_unique<ContentManifestPayload>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vapormesh::protobuf::Decode;
  using vapormesh::protobuf::Encode;
  if (size == 0) return 0;
  auto record = recordFor(data[0]);
  (void)Decode(*record, std::span(data + 1, size - 1));
  (void)vapormesh::protobuf::String(*record);

  auto bytes = Encode(*record);
  if (!bytes) std::abort();
  auto again = std::unique_ptr<google::protobuf::Message>(record->New());
  if (!Decode(*again, *bytes)) std::abort();
  if (again->SerializeAsString() != record->SerializeAsString()) std::abort();
  return 0;
}
