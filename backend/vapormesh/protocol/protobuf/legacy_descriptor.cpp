/*
 * Builds the legacy descriptor data of schema types: a file's serialized descriptor, wrapped in a
 * gzip member made only of stored DEFLATE blocks, plus the type's index path through its nesting.
 * LegacyDescriptor calls RawDescGzip. On the first call for a file, RawDescGzip runs
 * SerializedDescriptor and then StoredGzip and keeps the result in a map under a mutex. Later
 * calls get a view of that same string, which stays valid because entries are never erased.
 */
#include "vapormesh/protocol/protobuf/legacy_descriptor.h"

#include <google/protobuf/descriptor.pb.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "base/mutex.h"

namespace vapormesh::protobuf {
namespace {

// The largest length that the 16-bit length field of a stored DEFLATE block can hold.
constexpr std::size_t kMaxStoredBlock = 65535;

void putLe16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void putLe32(std::string& out, std::uint32_t v) {
  putLe16(out, v & 0xFFFF);
  putLe16(out, v >> 16);
}

// Walks outward through the containing types, taking each one's index within its parent, then
// reverses so the outermost index comes first. For example, nested type 0 of top-level type 2
// gives {2, 0}. A null type gives an empty path.
std::vector<int> messagePath(const google::protobuf::Descriptor* type) {
  std::vector<int> path;
  for (; type != nullptr; type = type->containing_type()) path.push_back(type->index());
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace

std::string SerializedDescriptor(const google::protobuf::FileDescriptor& file) {
  google::protobuf::FileDescriptorProto proto;
  file.CopyTo(&proto);
  // CopyTo leaves json_name unset, so it is added here. Without it, the bytes differ from the form
  // a code generator receives.
  file.CopyJsonNameTo(&proto);
  return proto.SerializeAsString();
}

std::string StoredGzip(std::string_view data) {
  std::string out("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\xFF", 10);
  // There is always one block more than the number of full blocks. So empty data still gets one
  // empty block, and 65535 bytes give two blocks, the second of length 0.
  const std::size_t blocks = data.size() / kMaxStoredBlock + 1;
  out.reserve(out.size() + data.size() + 5 * blocks + 8);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::size_t len = std::min(kMaxStoredBlock, data.size() - pos);
    // Block header byte: 1 marks the final block and 0 any other. The block-type bits are zero,
    // meaning stored.
    out.push_back(i + 1 == blocks ? '\x01' : '\x00');
    putLe16(out, static_cast<std::uint32_t>(len));
    // A stored block carries its length and then that length's ones' complement, both
    // little-endian.
    putLe16(out, static_cast<std::uint32_t>(~len & 0xFFFF));
    out.append(data.substr(pos, len));
    pos += len;
  }
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::size_t done = 0; done < data.size();) {
    // crc32 takes a uInt length, so the data is fed to it in chunks of at most 2^30 bytes.
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(data.size() - done, 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + done), chunk);
    done += chunk;
  }
  putLe32(out, static_cast<std::uint32_t>(crc));
  // The gzip trailer holds the input size modulo 2^32.
  putLe32(out, static_cast<std::uint32_t>(data.size()));
  return out;
}

std::string_view RawDescGzip(const google::protobuf::FileDescriptor& file) {
  // Node-based map: a stored text never moves once made.
  static base::Mutex mutex;
  static std::map<const google::protobuf::FileDescriptor*, std::string> made GUARDED_BY(mutex);
  base::MutexLock lock(mutex);
  auto it = made.find(&file);
  if (it == made.end()) it = made.emplace(&file, StoredGzip(SerializedDescriptor(file))).first;
  return it->second;
}

LegacyDescriptorInfo LegacyDescriptor(const google::protobuf::Descriptor& type) {
  return {RawDescGzip(*type.file()), messagePath(&type)};
}

LegacyDescriptorInfo LegacyDescriptor(const google::protobuf::EnumDescriptor& type) {
  // An enum's path is its containing message's path plus its own index. A top-level enum has a
  // null containing type, so its path is just its index among the file's enums.
  std::vector<int> path = messagePath(type.containing_type());
  path.push_back(type.index());
  return {RawDescGzip(*type.file()), std::move(path)};
}

}  // namespace vapormesh::protobuf
