/*
 * Serves fixture depots over HTTP the way a content server does. For each fixture it builds
 * manifest mappings, compresses each chunk into the chosen container (VZip, VSZip or a zip),
 * encrypts it with the depot key, and registers GET handlers for the chunks and for the zipped
 * manifest. Chunk handlers share per-file FileState counters and go through serveChunk, which
 * applies the rate-limit, stall, delay, hold and offline states, all waited on under holdMutex_
 * and woken through holdChanged_. CDN tokens are issued into tokens_ under tokenMutex_ and checked
 * on every request when required. Header mismatches are only counted.
 */
#include "testing/content/fake_content_server.h"

#include <lzma.h>
#include <openssl/sha.h>
#include <zip.h>
#include <zstd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "vapormesh/cryptoutil/base64.h"
#include "vapormesh/cryptoutil/cryptoutil.h"
#include "vapormesh/manifest.h"
#include "vapormesh/protocol/protobuf/codec.h"

namespace kvtest {

namespace {

// Little-endian: 0x04034b50 is written as 50 4b 03 04.
void putLE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void putLE16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Raw LZMA1 with the options it was written with; without the end marker when endMarker is false.
std::vector<std::uint8_t> lzmaRaw(std::span<const std::uint8_t> data, bool endMarker, lzma_options_lzma& options) {
  // The options are written back through the reference, so callers can put the properties byte and
  // dictionary size into their headers afterwards.
  if (lzma_lzma_preset(&options, 6)) throw std::runtime_error("lzma preset");
  options.dict_size = 1u << 20;
  lzma_filter filters[2] = {};
  // LZMA1EXT with the exact size in ext_size_low lets the stream end without an end marker, since
  // the decoder knows when to stop.
  filters[0].id = endMarker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT;
  if (!endMarker) {
    options.ext_flags = 0;
    options.ext_size_low = static_cast<std::uint32_t>(data.size());
    options.ext_size_high = 0;
  }
  filters[0].options = &options;
  filters[1].id = LZMA_VLI_UNKNOWN;

  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) throw std::runtime_error("lzma encoder");
  // Output that does not fit here makes lzma_code stop short of LZMA_STREAM_END, which throws
  // below.
  std::vector<std::uint8_t> compressed(data.size() + data.size() / 2 + 1024);
  stream.next_in = data.data();
  stream.avail_in = data.size();
  stream.next_out = compressed.data();
  stream.avail_out = compressed.size();
  lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
  // Read before lzma_end, which releases the stream's state.
  const std::size_t written = stream.total_out;
  lzma_end(&stream);
  if (ret != LZMA_STREAM_END) throw std::runtime_error("lzma encoding failed");
  compressed.resize(written);
  return compressed;
}

std::uint8_t lzmaPropertiesByte(const lzma_options_lzma& options) {
  // Example: preset 6 gives lc 3, lp 0, pb 2, so (2*5+0)*9+3 = 93 (0x5D).
  return static_cast<std::uint8_t>((options.pb * 5 + options.lp) * 9 + options.lc);
}

// Example: byte 0xAB gives "ab"; a 20-byte SHA-1 gives 40 characters.
std::string hexLower(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Layout: "VZa", 4 zero bytes, properties byte, LE32 dictionary size, raw stream, LE32 CRC32 of
// the plain data, LE32 plain size, then "zv".
std::vector<std::uint8_t> encodeVZip(std::span<const std::uint8_t> data, bool endMarker) {
  lzma_options_lzma options;
  const auto compressed = lzmaRaw(data, endMarker, options);
  std::vector<std::uint8_t> out = {'V', 'Z', 'a'};
  putLE32(out, 0);  // unused
  out.push_back(lzmaPropertiesByte(options));
  putLE32(out, options.dict_size);
  out.insert(out.end(), compressed.begin(), compressed.end());
  putLE32(out, lzma_crc32(data.data(), data.size(), 0));
  putLE32(out, static_cast<std::uint32_t>(data.size()));
  out.push_back('z');
  out.push_back('v');
  return out;
}

// Layout: "VSZa", CRC32, one zstd frame, the same CRC32 again, LE32 plain size, then "zsv".
std::vector<std::uint8_t> encodeVSZip(std::span<const std::uint8_t> data, int level) {
  std::vector<std::uint8_t> frame(ZSTD_compressBound(data.size()));
  const std::size_t written = ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), level);
  if (ZSTD_isError(written)) throw std::runtime_error("zstd encoding failed");
  const std::uint32_t crc = lzma_crc32(data.data(), data.size(), 0);
  std::vector<std::uint8_t> out = {'V', 'S', 'Z', 'a'};
  putLE32(out, crc);
  // Only the written bytes are copied; the buffer is sized to ZSTD_compressBound.
  out.insert(out.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(written));
  putLE32(out, crc);
  putLE32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), {'z', 's', 'v'});
  return out;
}

// Stored and deflated chunks go through libzip; LZMA (method 14) is assembled by hand as a single
// entry named "z".
std::vector<std::uint8_t> encodeZipChunk(std::span<const std::uint8_t> data, Container method, bool endMarker) {
  if (method == Container::kZipStored) return makeZip(data, "z", ZIP_CM_STORE);
  if (method == Container::kZipDeflated) return makeZip(data, "z", ZIP_CM_DEFLATE);
  if (method != Container::kZipLzma) throw std::invalid_argument("not a zip container");
  // Method 14: LZMA SDK version (9.20), the size of the properties and the properties, then the
  // stream; flag bit 1 says that it ends with the end marker.
  lzma_options_lzma options;
  const auto stream = lzmaRaw(data, endMarker, options);
  // Properties size 5 (LE16), then the properties byte followed by the 4-byte dictionary size.
  std::vector<std::uint8_t> body = {9, 20, 5, 0, lzmaPropertiesByte(options)};
  putLE32(body, options.dict_size);
  body.insert(body.end(), stream.begin(), stream.end());
  const std::uint32_t crc = lzma_crc32(data.data(), data.size(), 0);
  const std::uint16_t flags = endMarker ? 2 : 0;
  // Fields shared by the local header and the central directory entry, so both always agree.
  auto common = [&](std::vector<std::uint8_t>& out) {
    putLE16(out, 63);  // version needed: LZMA
    putLE16(out, flags);
    putLE16(out, 14);
    putLE16(out, 0);        // time
    putLE16(out, 0x5821);   // date: 2024-01-01
    putLE32(out, crc);
    putLE32(out, static_cast<std::uint32_t>(body.size()));
    putLE32(out, static_cast<std::uint32_t>(data.size()));
    putLE16(out, 1);  // name length
    putLE16(out, 0);  // extra length
  };
  std::vector<std::uint8_t> out;
  putLE32(out, 0x04034b50);
  common(out);
  out.push_back('z');
  out.insert(out.end(), body.begin(), body.end());
  // The central directory starts right after the local header, name and body; the end record
  // points here.
  const auto directory = static_cast<std::uint32_t>(out.size());
  putLE32(out, 0x02014b50);
  putLE16(out, 63);  // made by
  common(out);
  putLE16(out, 0);  // comment length
  putLE16(out, 0);  // disk
  putLE16(out, 0);  // internal attributes
  putLE32(out, 0);  // external attributes
  // The only entry sits at offset 0, so its local header offset is 0.
  putLE32(out, 0);  // local header offset
  out.push_back('z');
  const auto directoryBytes = static_cast<std::uint32_t>(out.size()) - directory;
  // End record: disk 0, directory disk 0, one entry on this disk, one in total, directory size,
  // directory offset, no comment.
  putLE32(out, 0x06054b50);
  putLE16(out, 0);
  putLE16(out, 0);
  putLE16(out, 1);
  putLE16(out, 1);
  putLE32(out, directoryBytes);
  putLE32(out, directory);
  putLE16(out, 0);
  return out;
}

// VSZip always uses its default level; any container other than the two V kinds is handed to the
// zip encoder, which throws if it is not a zip kind.
std::vector<std::uint8_t> encodeChunk(std::span<const std::uint8_t> data, Container container, bool endMarker) {
  switch (container) {
    case Container::kVZip:
      return encodeVZip(data, endMarker);
    case Container::kVSZip:
      return encodeVSZip(data);
    default:
      return encodeZipChunk(data, container, endMarker);
  }
}

void appendManifestSection(std::vector<std::uint8_t>& out, std::uint32_t magic,
                           std::span<const std::uint8_t> body) {
  putLE32(out, magic);
  putLE32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

// The archive is built into an in-memory source: zip_source_keep keeps it alive through zip_close,
// which writes the archive into it, and it is then reopened and read back.
std::vector<std::uint8_t> makeZip(std::span<const std::uint8_t> bytes, const std::string& entryName,
                                  std::int32_t method) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* archive = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (archive == nullptr) throw std::runtime_error("zip source");
  zip_source_keep(archive);
  zip_t* zip = zip_open_from_source(archive, ZIP_TRUNCATE, &error);
  if (zip == nullptr) throw std::runtime_error("zip open");
  // The entry borrows bytes without copying (freep 0), so the data must stay valid until
  // zip_close.
  zip_source_t* entry = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
  const zip_int64_t index = entry == nullptr ? -1 : zip_file_add(zip, entryName.c_str(), entry, ZIP_FL_OVERWRITE);
  if (index < 0 || zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), method, 0) != 0) {
    throw std::runtime_error("zip add");
  }
  if (zip_close(zip) != 0) throw std::runtime_error("zip close");
  std::vector<std::uint8_t> out;
  if (zip_source_open(archive) != 0) throw std::runtime_error("zip read");
  std::uint8_t buffer[8192];
  for (zip_int64_t n; (n = zip_source_read(archive, buffer, sizeof buffer)) > 0;) {
    out.insert(out.end(), buffer, buffer + n);
  }
  zip_source_close(archive);
  zip_source_free(archive);
  zip_error_fini(&error);
  return out;
}

// Returns the 20 raw digest bytes, not hex.
std::string sha1(std::span<const std::uint8_t> data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(data.data(), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string encryptFilename(std::span<const std::uint8_t> key, const std::string& name) {
  auto cipher = vapormesh::cryptoutil::NewAESCipher(key);
  if (!cipher) throw std::runtime_error("fixture key");
  // A NUL is appended before encryption, so a decrypted name ends with "\0".
  std::string terminated = name;
  terminated.push_back('\0');
  return vapormesh::cryptoutil::encodeBase64(
      vapormesh::cryptoutil::SymmetricEncrypt(*cipher, bytesOf(terminated)));
}

FakeContentServer::FakeContentServer(ContentFixture fixture)
    : FakeContentServer(std::vector<ContentFixture>{std::move(fixture)}) {}

FakeContentServer::FakeContentServer(std::vector<ContentFixture> fixtures) {
  if (fixtures.empty()) throw std::invalid_argument("no depot");
  depots_.reserve(fixtures.size());
  // Two builds of one depot are allowed only with different manifest ids and the same key;
  // anything else throws.
  for (auto& fixture : fixtures) {
    for (const auto& served : depots_) {
      // Two builds of one depot share its key; the lookups by depot id find the first.
      if (served.fixture.depotId == fixture.depotId &&
          (served.fixture.manifestId == fixture.manifestId || served.fixture.key != fixture.key)) {
        throw std::invalid_argument("depot served twice");
      }
    }
    addDepot(std::move(fixture));
  }
}

void FakeContentServer::addDepot(ContentFixture fixture) {
  // Mappings list folders first, then files in fixture order; mapping() relies on this order to
  // find an entry by position.
  Depot& depot = depots_.emplace_back();
  depot.fixture = std::move(fixture);
  const ContentFixture& fx = depot.fixture;
  // A verbatim storedNames entry wins; otherwise the name is encrypted only when the depot's file
  // names are encrypted.
  auto storedName = [&fx](const std::string& name) {
    if (auto verbatim = fx.storedNames.find(name); verbatim != fx.storedNames.end()) return verbatim->second;
    return fx.filenamesEncrypted ? encryptFilename(fx.key, name) : name;
  };
  for (const auto& folder : fx.folders) {
    auto& mapping = *depot.payload.add_mappings();
    mapping.set_filename(storedName(folder));
    mapping.set_size(0);
    mapping.set_flags(0x40);
    mapping.set_sha_filename(sha1(bytesOf(folder)));
  }
  // Identical chunks share one path (the hash), so each gets a single handler; requests for a
  // repeat count against the first file's state, and unique_chunks counts these paths.
  std::map<std::string, std::shared_ptr<const std::string>> served;  // chunk path -> encrypted body
  for (std::size_t f = 0; f < fx.files.size(); ++f) {
    const FixtureFile& file = fx.files[f];
    // Each FileState sits behind a unique_ptr, so the pointer captured by handlers stays valid
    // while depot.files grows.
    FileState* state = depot.files.emplace_back(std::make_unique<FileState>()).get();
    auto& mapping = *depot.payload.add_mappings();
    mapping.set_filename(storedName(file.name));
    // The listed size covers every repetition, e.g. 3 bytes repeated 4 times gives 12.
    mapping.set_size(file.content.size() * file.repeat);
    if (fx.executables.count(file.name)) mapping.set_flags(0x20);
    mapping.set_sha_filename(sha1(bytesOf(file.name)));
    // The whole file's SHA-1, as Steam gives it; left out for the bench's huge repeated files, whose
    // hashing would cost the fake more than the download.
    if (file.repeat == 1) mapping.set_sha_content(sha1(bytesOf(file.content)));
    // A repeated file is one chunk per period; otherwise chunkSize applies, e.g. 10 bytes at size
    // 4 give chunks at 0, 4 and 8 of 4, 4 and 2 bytes. Empty content yields no chunks.
    const std::size_t step = file.repeat > 1 ? file.content.size() : fx.chunkSize;
    // Chunks of one period; a repeated file lists them again at later offsets.
    std::vector<ContentManifestPayload::FileMapping::ChunkData> period;
    for (std::size_t pos = 0; pos < file.content.size(); pos += step) {
      auto plain = bytesOf(file.content).subspan(pos, std::min(step, file.content.size() - pos));
      ContentManifestPayload::FileMapping::ChunkData chunk;
      chunk.set_sha(sha1(plain));
      chunk.set_crc(lzma_crc32(plain.data(), plain.size(), 0));
      chunk.set_offset(pos);
      chunk.set_cb_original(static_cast<std::uint32_t>(plain.size()));
      const auto listed = fx.containers.find(file.name);
      // Listed containers rotate by chunk index, e.g. {kVZip, kZipLzma} gives VZip, zip, VZip;
      // when nothing is listed, VZip is used.
      const Container container = listed == fx.containers.end() || listed->second.empty()
                                      ? Container::kVZip
                                      : listed->second[period.size() % listed->second.size()];
      auto body = encryptChunk(fx.depotId, encodeChunk(plain, container, !file.withoutEndMarker));
      chunk.set_cb_compressed(static_cast<std::uint32_t>(body.size()));
      std::string path = chunkPath(fx.depotId, chunk);
      if (!served.count(path)) {
        auto shared = std::make_shared<const std::string>(body.begin(), body.end());
        served[path] = shared;
        server_.Handle(
            "GET", path,
            [this, state, shared, first = pos == 0, depotId = fx.depotId](const httplib::Request& req,
                                                                         httplib::Response& res) {
              checkHeaders(req);
              if (!tokenAccepted(depotId, req, res)) return;
              serveChunk(*state, first, shared, res);
            });
      }
      period.push_back(std::move(chunk));
    }
    // The period's chunks are listed again for each repetition, shifted by its length, e.g. 0, 3,
    // 6, 9 for 3 bytes repeated 4 times.
    for (std::uint64_t r = 0; r < file.repeat; ++r) {
      for (const auto& chunk : period) {
        auto* added = mapping.add_chunks();
        *added = chunk;
        added->set_offset(chunk.offset() + r * file.content.size());
      }
    }
  }

  ContentManifestMetadata meta;
  meta.set_depot_id(fx.depotId);
  meta.set_gid_manifest(fx.manifestId);
  meta.set_creation_time(fx.creationTime);
  meta.set_filenames_encrypted(fx.filenamesEncrypted);
  meta.set_unique_chunks(static_cast<std::uint32_t>(served.size()));
  auto payloadBytes = vapormesh::protobuf::Encode(depot.payload);
  auto metaBytes = vapormesh::protobuf::Encode(meta);
  if (!payloadBytes || !metaBytes) throw std::runtime_error("manifest encoding");
  std::vector<std::uint8_t> file;
  appendManifestSection(file, vapormesh::kManifestPayloadMagic, *payloadBytes);
  appendManifestSection(file, vapormesh::kManifestMetadataMagic, *metaBytes);
  // Fixed placeholder bytes fill the signature section.
  const std::uint8_t signature[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  appendManifestSection(file, vapormesh::kManifestSignatureMagic, signature);
  appendManifestSection(file, vapormesh::kManifestEndMagic, {});
  const auto archive = makeZip(file);
  auto zip = std::make_shared<const std::string>(archive.begin(), archive.end());
  // The request code is part of the path, so a request with the wrong code finds no handler.
  server_.Handle("GET", fmt::format("/depot/{}/manifest/{}/5/{}", fx.depotId, fx.manifestId, fx.requestCode),
                 [this, zip, depotId = fx.depotId](const httplib::Request& req, httplib::Response& res) {
                   checkHeaders(req);
                   // Counted before the token check, so refused manifest requests are counted too.
                   ++manifestRequests_;
                   if (!tokenAccepted(depotId, req, res)) return;
                   res.set_content(*zip, "application/octet-stream");
                 });
}

// checkHeaders expects exactly this string as the Host header.
std::string FakeContentServer::host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

std::vector<ContentFixture> FakeContentServer::fixtures() const {
  std::vector<ContentFixture> out;
  for (const auto& d : depots_) out.push_back(d.fixture);
  return out;
}

const FakeContentServer::Depot& FakeContentServer::depot(std::uint32_t depotId) const {
  for (const auto& d : depots_) {
    if (d.fixture.depotId == depotId) return d;
  }
  throw std::out_of_range("no fixture depot " + std::to_string(depotId));
}

// Looks up the first fixture's depot.
const ContentManifestPayload::FileMapping& FakeContentServer::mapping(const std::string& name) const {
  return mapping(depots_.front().fixture.depotId, name);
}

const ContentManifestPayload::FileMapping& FakeContentServer::mapping(std::uint32_t depotId,
                                                                      const std::string& name) const {
  // The first depot with this id; its folders and files give the positions of the mappings.
  const Depot& d = depot(depotId);
  const auto& folders = d.fixture.folders;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (folders[i] == name) return d.payload.mappings(static_cast<int>(i));
  }
  for (std::size_t f = 0; f < d.fixture.files.size(); ++f) {
    if (d.fixture.files[f].name == name) return d.payload.mappings(static_cast<int>(folders.size() + f));
  }
  throw std::out_of_range("no fixture file " + name);
}

std::vector<std::uint8_t> FakeContentServer::encryptChunk(std::span<const std::uint8_t> vzip) const {
  return encryptChunk(depots_.front().fixture.depotId, vzip);
}

std::vector<std::uint8_t> FakeContentServer::encryptChunk(std::uint32_t depotId,
                                                          std::span<const std::uint8_t> vzip) const {
  // Uses the key of the first fixture with this depot id.
  auto cipher = vapormesh::cryptoutil::NewAESCipher(depot(depotId).fixture.key);
  if (!cipher) throw std::runtime_error("fixture key");
  return vapormesh::cryptoutil::SymmetricEncrypt(*cipher, vzip);
}

std::string FakeContentServer::chunkPath(const ContentManifestPayload::FileMapping::ChunkData& chunk) const {
  return chunkPath(depots_.front().fixture.depotId, chunk);
}

std::string FakeContentServer::chunkPath(std::uint32_t depotId,
                                         const ContentManifestPayload::FileMapping::ChunkData& chunk) const {
  return fmt::format("/depot/{}/chunk/{}", depotId, hexLower(chunk.sha()));
}

void FakeContentServer::SetChunkDelay(std::chrono::milliseconds delay,
                                      std::chrono::milliseconds firstChunkDelay) {
  // The first delay applies to chunks at offset 0, the other to every later chunk.
  delayMs_ = delay.count();
  firstDelayMs_ = firstChunkDelay.count();
}

// Setting stopping_ ends every wait in serveChunk, so in-flight requests finish instead of
// blocking shutdown.
FakeContentServer::~FakeContentServer() {
  {
    std::lock_guard lock(holdMutex_);
    stopping_ = true;
  }
  holdChanged_.notify_all();
}

// offline_ wakes the waiting requests, and each then breaks off its answer before the server is
// stopped.
void FakeContentServer::GoOffline() {
  {
    std::lock_guard lock(holdMutex_);
    offline_ = true;
  }
  holdChanged_.notify_all();
  server_.Stop();
}

void FakeContentServer::ComeBack() {
  {
    std::lock_guard lock(holdMutex_);
    offline_ = false;
  }
  server_.Restart();
}

// Returns the first file with this name, whatever depot it is in; an unknown name throws.
FakeContentServer::FileState& FakeContentServer::fileState(const std::string& name) {
  for (auto& d : depots_) {
    for (std::size_t f = 0; f < d.fixture.files.size(); ++f) {
      if (d.fixture.files[f].name == name) return *d.files[f];
    }
  }
  throw std::out_of_range("no served file " + name);
}

// Changed under holdMutex_ so that a request waiting for the hold to end sees the new value when
// woken.
void FakeContentServer::setHeld(const std::string& name, bool held) {
  FileState& state = fileState(name);
  {
    std::lock_guard lock(holdMutex_);
    state.held = held;
  }
  holdChanged_.notify_all();
}

void FakeContentServer::HoldFile(const std::string& name) { setHeld(name, true); }
void FakeContentServer::ReleaseFile(const std::string& name) { setHeld(name, false); }

// Returns -1 for a name that no depot serves.
int FakeContentServer::peakConcurrent(const std::string& name) const {
  for (const auto& d : depots_) {
    for (std::size_t f = 0; f < d.fixture.files.size(); ++f) {
      if (d.fixture.files[f].name == name) return d.files[f]->peak;
    }
  }
  return -1;
}

int FakeContentServer::chunkRequests(std::uint32_t depotId, const std::string& name) const {
  for (const auto& d : depots_) {
    if (d.fixture.depotId != depotId) continue;
    for (std::size_t f = 0; f < d.fixture.files.size(); ++f) {
      if (d.fixture.files[f].name == name) return d.files[f]->requests;
    }
  }
  return -1;
}

// Every request is counted, even one answered with 429; requests refused for a token never reach
// here and are not counted.
void FakeContentServer::serveChunk(FileState& state, bool first, std::shared_ptr<const std::string> body,
                                   httplib::Response& res) {
  ++chunkRequests_;
  ++state.requests;
  // Counts down a budget of 429 answers: with rateLimited_ at 2, the first two requests get 429
  // and the third is served.
  if (rateLimited_.fetch_sub(1) > 0) {
    ++rateLimitedAnswers_;
    res.status = 429;
    return;
  }
  int open = ++state.open;
  // compare_exchange_weak reloads peak on failure, so the loop ends once open is stored or a
  // higher peak is already there.
  for (int peak = state.peak; open > peak && !state.peak.compare_exchange_weak(peak, open);) {
  }
  int all = ++open_;
  for (int peak = peakOpen_; all > peak && !peakOpen_.compare_exchange_weak(peak, all);) {
  }
  bool cut = false;
  {
    // The delay ends when the server stops: a test that ends mid-delay never waits it out (a bridge
    // killed for a slow stop leaves its folders behind).
    std::unique_lock lock(holdMutex_);
    // A stalled request waits with no time limit, until the server stops or goes offline.
    if (stalled_.fetch_sub(1) > 0) holdChanged_.wait(lock, [&] { return stopping_ || offline_; });
    // The delay ends early on stop or offline because of the predicate.
    holdChanged_.wait_for(lock, std::chrono::milliseconds(first ? firstDelayMs_.load() : delayMs_.load()),
                          [&] { return stopping_ || offline_; });
    // A held file keeps its requests here until it is released, the server stops or it goes
    // offline.
    holdChanged_.wait(lock, [&] { return stopping_ || offline_ || !state.held; });
    cut = offline_;
  }
  // Connections cut while offline are released the same way, so the open counts return to zero.
  if (cut) {
    // The link is gone: the answer breaks off before its body (cpp-httplib closes the connection).
    res.set_content_provider(
        body->size(), "application/octet-stream", [](std::size_t, std::size_t, httplib::DataSink&) { return false; },
        [this, &state](bool) {
          --state.open;
          --open_;
        });
    return;
  }
  // Open until the whole answer has been written to the connection.
  res.set_content_provider(
      body->size(), "application/octet-stream",
      [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // Returning false from the sink write aborts the answer partway.
        return sink.write(body->data() + offset, length);
      },
      [this, &state](bool) {
        // Runs once the answer is finished or dropped, so open and peak cover the whole write.
        --state.open;
        --open_;
      });
}

FakeContentServer::CdnToken FakeContentServer::IssueCdnToken(std::uint32_t depotId, std::chrono::seconds life) {
  // Expiry is now plus life, e.g. life 60 s at time 1000 gives 1060, and the token
  // "token=22x1x1060" for depot 22's first issue.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()) + life;
  std::lock_guard lock(tokenMutex_);
  // Expiry is kept at no less than 1, so a zero expiry is never issued.
  CdnToken t{fmt::format("token={}x{}x{}", depotId, ++tokensIssued_, now.count()),
             static_cast<std::uint32_t>(std::max<std::int64_t>(now.count(), 1))};
  tokens_[t.token] = {depotId, t.expires};
  return t;
}

void FakeContentServer::RevokeCdnTokens() {
  std::lock_guard lock(tokenMutex_);
  tokens_.clear();
}

int FakeContentServer::cdnTokensIssued() const {
  std::lock_guard lock(tokenMutex_);
  return tokensIssued_;
}

// Returns true without any check while tokens are not required.
bool FakeContentServer::tokenAccepted(std::uint32_t depotId, const httplib::Request& req, httplib::Response& res) {
  if (!tokensRequired_) return true;
  const auto query = req.target.find('?');
  // The whole query string after '?' must equal the issued token text, e.g. "?token=22x1x1060".
  const std::string token = query == std::string::npos ? std::string() : req.target.substr(query + 1);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  {
    std::lock_guard lock(tokenMutex_);
    auto it = tokens_.find(token);
    // A token is valid only for its own depot and only while now is strictly before its expiry.
    if (it != tokens_.end() && it->second.first == depotId && now.count() < it->second.second) return true;
  }
  ++tokenRefusals_;
  // Refused requests get a 403 and are counted in tokenRefusals_.
  res.status = 403;
  return false;
}

void FakeContentServer::checkHeaders(const httplib::Request& req) {
  // Each header must appear exactly once with exactly this value.
  const std::pair<const char*, std::string> expected[] = {
      {"Host", host()},
      {"Accept", "text/html,*/*;q=0.9"},
      {"Accept-Encoding", "gzip,identity,*;q=0"},
      {"Accept-Charset", "ISO-8859-1,utf-8,*;q=0.7"},
      {"User-Agent", "Valve/Steam HTTP Client 1.0"},
  };
  for (const auto& [name, value] : expected) {
    // Each mismatched header adds one violation; the request is still served.
    if (req.get_header_value_count(name) != 1 || req.get_header_value(name) != value) ++headerViolations_;
  }
}

}  // namespace kvtest
