#pragma once

// Decoding and encoding of schema records, on top of libprotobuf's proto2 codec (default settings,
// recursion limit 100: the schemas nest four levels at most, and a deeper limit would let a peer
// overflow a worker thread's stack).

#include <google/protobuf/message.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vapormesh/result.h"

namespace vapormesh::protobuf {

// Clears `record`, then decodes `bytes` into it. Fields the schema does not know are kept as
// unknown fields. On malformed or truncated data the record keeps every field decoded before the
// fault and the field at fault stays absent (libprotobuf alone would leave it present, half read);
// callers that ignore the error act on exactly that. A record whose required fields are missing
// keeps all it decoded and the result is an error.
Result<void> Decode(google::protobuf::Message& record, std::span<const std::uint8_t> bytes);
Result<void> Decode(google::protobuf::Message& record, std::string_view bytes);

// Encodes `record`: present fields in field-number order, then its unknown fields. A record that
// lacks a required field is refused (libprotobuf would abort the process).
Result<std::vector<std::uint8_t>> Encode(const google::protobuf::Message& record);
// Same, appending to `out`; on failure `out` is unchanged.
Result<void> EncodeAppend(const google::protobuf::Message& record, std::vector<std::uint8_t>& out);

}  // namespace vapormesh::protobuf
