#pragma once

// The fixed-layout body of a message that is not a protobuf record. The twelve bodies live in
// steamlang/messages.h; this interface is what the message objects and readers hold them by.

#include <cstdint>
#include <vector>

#include "vapormesh/protocol/steamlang/enums.h"
#include "vapormesh/result.h"
#include "vapormesh/rwu/rwu.h"

namespace vapormesh::protocol {

class MessageBody {
 public:
  virtual ~MessageBody() = default;

  // Reads the fields in wire order and stops at the first one that is not complete ("EOF" or
  // "unexpected EOF"); the fields before it keep what was read, the rest keep their values.
  virtual Result<void> Deserialize(rwu::Reader& r) = 0;
  // The body's own message type, whatever its fields hold.
  virtual steamlang::EMsg GetEMsg() const = 0;
  // Appends the fields in wire order.
  virtual Result<void> Serialize(std::vector<uint8_t>& out) const = 0;

 protected:
  MessageBody() = default;
  MessageBody(const MessageBody&) = default;
  MessageBody& operator=(const MessageBody&) = default;
};

}  // namespace vapormesh::protocol
