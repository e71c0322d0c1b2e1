/*
 * Builds, once per shape and scale, an on-disk cache of encrypted chunk bodies and one manifest
 * archive per depot, and reads its index back. buildCache encodes and encrypts the chunks on a
 * thread pool, then writes the bodies back to back to chunks.bin, one fixed-size record per chunk
 * to chunks.idx, each depot's zip, and lastly an empty complete marker. Later calls check only
 * that marker, so a build cut short is redone. loadIndex returns records in the shape's chunk
 * order, which the callers rely on to pair entry i with chunk i.
 */
#include "bench/downloader/chunk_cache.h"

#include <fmt/format.h>
#include <lzma.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "content_manifest.pb.h"
#include "testing/content/fake_content_server.h"
#include "vapormesh/cryptoutil/base64.h"
#include "vapormesh/cryptoutil/cryptoutil.h"
#include "vapormesh/manifest.h"
#include "vapormesh/protocol/protobuf/codec.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

// Record layout: offset (8 bytes), length (4), SHA-1 (20), CRC (4), 36 in all, copied in host byte
// order.
constexpr std::size_t kRecordBytes = 8 + 4 + 20 + 4;
constexpr std::uint32_t kFolderFlag = 0x40;

// Failures to open or to write both show in the stream state checked after the write.
void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string asString(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

vapormesh::cryptoutil::BlockCipher cipherOf(const DepotSpec& depot) {
  auto cipher = vapormesh::cryptoutil::NewAESCipher(depot.key());
  if (!cipher) throw std::runtime_error("depot key");
  return *cipher;
}

std::string manifestArchive(const ShapeSpec& shape, const DepotSpec& depot,
                            const std::vector<ChunkEntry>& entries) {
  const auto cipher = cipherOf(depot);
  // With encrypted names, the name plus a terminating zero byte is encrypted with the depot key
  // and stored as base64; otherwise the name is stored as is.
  auto storedName = [&](const std::string& name) {
    if (!depot.encryptedNames) return name;
    std::string withZero = name;
    withZero.push_back('\0');
    auto sealed = vapormesh::cryptoutil::SymmetricEncrypt(
        cipher, std::span(reinterpret_cast<const std::uint8_t*>(withZero.data()), withZero.size()));
    return vapormesh::cryptoutil::encodeBase64(sealed);
  };
  // The name hash is over the plain name in both cases.
  auto nameSha = [](const std::string& name) {
    return kvtest::sha1(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  };

  ContentManifestPayload payload;
  // Folders come first, with size 0.
  for (const auto& folder : depot.folders) {
    auto& m = *payload.add_mappings();
    m.set_filename(storedName(folder));
    m.set_size(0);
    m.set_flags(kFolderFlag);
    m.set_sha_filename(nameSha(folder));
  }
  std::uint64_t original = 0;
  std::uint64_t compressed = 0;
  for (const auto& file : depot.files) {
    auto& m = *payload.add_mappings();
    m.set_filename(storedName(file.name));
    m.set_size(file.size);
    m.set_flags(0);
    m.set_sha_filename(nameSha(file.name));
    // Offsets within a file add up the chunks' original sizes: chunks of 1 MiB and 512 KiB sit at
    // 0 and 1048576.
    std::uint64_t offset = 0;
    for (auto index : file.chunks) {
      const auto& e = entries[index];
      auto& c = *m.add_chunks();
      c.set_sha(std::string(reinterpret_cast<const char*>(e.sha.data()), e.sha.size()));
      c.set_crc(e.crc);
      c.set_offset(offset);
      c.set_cb_original(shape.chunks[index].size);
      // The compressed size is the encrypted body's length, as written to chunks.bin.
      c.set_cb_compressed(e.length);
      offset += shape.chunks[index].size;
      compressed += e.length;
    }
    // original adds up file sizes, while compressed adds a body once per use, so a repeated chunk
    // counts each time.
    original += file.size;
  }
  ContentManifestMetadata meta;
  meta.set_depot_id(depot.id);
  meta.set_gid_manifest(depot.manifest);
  meta.set_creation_time(1700000000);
  meta.set_filenames_encrypted(depot.encryptedNames);
  meta.set_cb_disk_original(original);
  meta.set_cb_disk_compressed(compressed);
  std::uint32_t unique = 0;
  // Counts the shape's chunks of this depot by comparing addresses, so depot must be an element of
  // shape.depots.
  for (const auto& c : shape.chunks) unique += &shape.depots[c.depot] == &depot ? 1 : 0;
  meta.set_unique_chunks(unique);

  auto payloadBytes = vapormesh::protobuf::Encode(payload);
  auto metaBytes = vapormesh::protobuf::Encode(meta);
  if (!payloadBytes || !metaBytes) throw std::runtime_error("manifest encoding");
  std::vector<std::uint8_t> sections;
  // Sections go in the order payload, metadata, signature, end, and the result is zipped.
  kvtest::appendManifestSection(sections, vapormesh::kManifestPayloadMagic, *payloadBytes);
  kvtest::appendManifestSection(sections, vapormesh::kManifestMetadataMagic, *metaBytes);
  const std::uint8_t signature[] = {1, 2, 3, 4, 5, 6, 7, 8};
  kvtest::appendManifestSection(sections, vapormesh::kManifestSignatureMagic, signature);
  kvtest::appendManifestSection(sections, vapormesh::kManifestEndMagic, {});
  return asString(kvtest::makeZip(sections));
}

}  // namespace

// The whole file in binary; a file that cannot be opened throws.
std::string readWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path cacheDir(const fs::path& scratch, const ShapeSpec& shape) {
  // One directory per shape name and scale.
  return scratch / "cache" / fmt::format("{}-{}-v2", shape.name, shape.scale);
}

void buildCache(const ShapeSpec& shape, const fs::path& dir, unsigned threads) {
  // The marker is written last, so its presence means every other file is there.
  if (fs::exists(dir / "complete")) return;
  fs::create_directories(dir);
  std::vector<vapormesh::cryptoutil::BlockCipher> ciphers;
  for (const auto& d : shape.depots) ciphers.push_back(cipherOf(d));

  std::vector<std::string> bodies(shape.chunks.size());
  std::vector<ChunkEntry> entries(shape.chunks.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    try {
      // Workers take indices from a shared counter and stop once any has failed; each result goes
      // to slot i, so order follows the shape whatever thread did the work.
      for (std::size_t i = next++; i < shape.chunks.size() && !failed; i = next++) {
        const auto plain = chunkPlain(shape.chunks[i]);
        const auto sha = kvtest::sha1(plain);
        std::memcpy(entries[i].sha.data(), sha.data(), 20);
        // CRC-32 of the plain bytes, seeded with 0.
        entries[i].crc = lzma_crc32(plain.data(), plain.size(), 0);
        const auto sealed = vapormesh::cryptoutil::SymmetricEncrypt(
            ciphers[shape.chunks[i].depot], shape.zstd ? kvtest::encodeVSZip(plain, 3) : kvtest::encodeVZip(plain));
        bodies[i] = asString(sealed);
        entries[i].length = static_cast<std::uint32_t>(sealed.size());
      }
    } catch (const std::exception&) {
      failed = true;
    }
  };
  {
    std::vector<std::jthread> pool;
    // A count of 0 is taken as 1; the jthreads join at the end of the block, before failed is
    // read.
    for (unsigned t = 0; t < std::max(1u, threads); ++t) pool.emplace_back(work);
  }
  if (failed) throw std::runtime_error("chunk encoding failed");

  std::ofstream data(dir / "chunks.bin", std::ios::binary | std::ios::trunc);
  std::string index;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // Offsets are assigned only now, in index order, because body sizes are known only after
    // encoding.
    entries[i].offset = offset;
    data.write(bodies[i].data(), static_cast<std::streamsize>(bodies[i].size()));
    offset += bodies[i].size();
    char record[kRecordBytes];
    std::memcpy(record, &entries[i].offset, 8);
    std::memcpy(record + 8, &entries[i].length, 4);
    std::memcpy(record + 12, entries[i].sha.data(), 20);
    std::memcpy(record + 32, &entries[i].crc, 4);
    index.append(record, sizeof record);
  }
  data.close();
  if (!data) throw std::runtime_error("cannot write " + (dir / "chunks.bin").string());
  // Frees the bodies before the manifests are built.
  bodies = {};
  writeFile(dir / "chunks.idx", index);
  for (const auto& d : shape.depots) {
    writeFile(dir / fmt::format("depot-{}-{}.zip", d.id, d.manifest), manifestArchive(shape, d, entries));
  }
  writeFile(dir / "complete", "");
}

std::vector<ChunkEntry> loadIndex(const ShapeSpec& shape, const fs::path& dir) {
  const std::string index = readWholeFile(dir / "chunks.idx");
  // The size must be exactly the chunk count times 36; any other size throws.
  if (index.size() != shape.chunks.size() * kRecordBytes)
    throw std::runtime_error("chunk index does not fit");
  std::vector<ChunkEntry> entries(shape.chunks.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const char* record = index.data() + i * kRecordBytes;
    std::memcpy(&entries[i].offset, record, 8);
    std::memcpy(&entries[i].length, record + 8, 4);
    std::memcpy(entries[i].sha.data(), record + 12, 20);
    std::memcpy(&entries[i].crc, record + 32, 4);
  }
  return entries;
}

}  // namespace bench
