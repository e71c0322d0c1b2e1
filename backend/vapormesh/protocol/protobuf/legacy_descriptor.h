#pragma once

// The legacy descriptor accessor of schema types: the gzip form of the file's serialized
// descriptor, plus the type's index path in that descriptor. Nothing on the wire depends on it.

#include <google/protobuf/descriptor.h>

#include <string>
#include <string_view>
#include <vector>

namespace vapormesh::protobuf {

// The file's standard serialized descriptor, as protoc hands it to code generators: without
// source locations, with every field's JSON name.
std::string SerializedDescriptor(const google::protobuf::FileDescriptor& file);

// A single gzip member holding `data` in stored (uncompressed) DEFLATE blocks: header
// 1F 8B 08 00 00 00 00 00 00 FF, blocks of at most 65,535 bytes, CRC-32 and length.
std::string StoredGzip(std::string_view data);

// StoredGzip(SerializedDescriptor(file)), made once per file and kept for the process's life;
// safe to call from several threads at once.
std::string_view RawDescGzip(const google::protobuf::FileDescriptor& file);

struct LegacyDescriptorInfo {
  std::string_view gzip;  // RawDescGzip of the type's file
  std::vector<int> path;  // [i] for a top-level type, one more index per level of nesting
};

LegacyDescriptorInfo LegacyDescriptor(const google::protobuf::Descriptor& type);
LegacyDescriptorInfo LegacyDescriptor(const google::protobuf::EnumDescriptor& type);

}  // namespace vapormesh::protobuf
