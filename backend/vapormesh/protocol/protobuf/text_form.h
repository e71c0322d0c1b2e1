#pragma once

// Texts of schema records and enumeration values, for diagnostics only.

#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "vapormesh/protocol/steamlang/enums.h"

namespace vapormesh::protobuf {

// The declared name of `number` in `type`, or its decimal digits when `type` declares no such value.
std::string EnumString(const google::protobuf::EnumDescriptor& type, int number);

template <class E>
requires google::protobuf::is_proto_enum<E>::value std::string String(E value) {
  return EnumString(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// The record in the one-line text format ("<nil>" for none). It shows every present field, so it
// may hold secrets: never put it into an error text, an event or a log line that leaves the process.
std::string String(const google::protobuf::Message* record);
inline std::string String(const google::protobuf::Message& record) { return String(&record); }

// Names a connection-manager message for an error text by its type, protobuf flag and job ids,
// never by its body: "EMsg_ClientLogon (protobuf, source job 12, target job none)".
std::string DescribeMessage(steamlang::EMsg type, bool isProto, std::uint64_t sourceJobId,
                            std::uint64_t targetJobId);

}  // namespace vapormesh::protobuf
