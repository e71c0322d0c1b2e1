/*
 * Produces diagnostic texts. Enum values are looked up in their descriptors, records go through
 * the library's text printer in single-line mode, and DescribeMessage combines a message type's
 * name with its protobuf flag and two job ids.
 */
#include "vapormesh/protocol/protobuf/text_form.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include <limits>

namespace vapormesh::protobuf {
namespace {

// A job id with every bit set means no job and prints as none. 0 is an ordinary id.
constexpr std::uint64_t kNoJob = std::numeric_limits<std::uint64_t>::max();

std::string jobText(std::uint64_t id) { return id == kNoJob ? "none" : std::to_string(id); }

}  // namespace

std::string EnumString(const google::protobuf::EnumDescriptor& type, int number) {
  // Falls back to decimal digits when the descriptor has no value with this number, so undeclared
  // values still print.
  if (const auto* value = type.FindValueByNumber(number)) return value->name();
  return std::to_string(number);
}

std::string String(const google::protobuf::Message* record) {
  // Null prints as <nil>. A record with no field set prints as the empty string.
  if (record == nullptr) return "<nil>";
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  printer.PrintToString(*record, &out);
  // Single-line mode leaves a separator after the last field.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string DescribeMessage(steamlang::EMsg type, bool isProto, std::uint64_t sourceJobId,
                            std::uint64_t targetJobId) {
  return fmt::format("{} ({}, source job {}, target job {})", steamlang::String(type),
                     isProto ? "protobuf" : "not protobuf", jobText(sourceJobId), jobText(targetJobId));
}

}  // namespace vapormesh::protobuf
