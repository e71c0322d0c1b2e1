/*
 * Reads a depot manifest held in memory, in two steps. readFirstZipEntry pulls the first entry out
 * of the ZIP archive with libzip; it checks the entry's stated size against a cap before
 * allocating, and its CRC after reading. parseManifestSections walks that entry's magic-and-size
 * sections and decodes the payload and metadata bodies as protobuf messages. Every failure comes
 * back as a Result error text, and libzip texts get a lower-case first letter so they read as part
 * of the message.
 */
#include "vapormesh/manifest.h"

#include <zip.h>

#include <memory>
#include <string>

#include "vapormesh/protocol/protobuf/codec.h"

namespace vapormesh {

namespace {

std::uint32_t readLE32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// zip_discard closes the archive without writing anything back to the source.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Lower-cases only the first character, so "Not a zip archive" reads as "not a zip archive" after
// a colon.
std::string zipErrorText(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

Result<Manifest> parseManifestSections(std::span<const std::uint8_t> file) {
  Manifest manifest;
  std::size_t pos = 0;
  // Needs more than 8 bytes left, so a lone 8-byte header at the end is never read. A file of 0 to
  // 8 bytes therefore gives an empty manifest.
  while (file.size() - pos > 8) {
    const std::uint32_t magic = readLE32(file.data() + pos);
    // Held in 64 bits, so 8 + size below cannot wrap.
    const std::uint64_t size = readLE32(file.data() + pos + 4);
    // The subtraction cannot go below zero, because the loop guarantees more than 8 bytes remain.
    // Example: at pos 0 in a 12-byte file, a size of 4294967290 fails because only 4 bytes follow.
    if (size > file.size() - pos - 8) {
      return failf("manifest section of {} bytes at offset {} runs past the end", size, pos);
    }
    const auto body = file.subspan(pos + 8, static_cast<std::size_t>(size));
    switch (magic) {
      case kManifestPayloadMagic:
        if (auto r = protobuf::Decode(manifest.Payload, body); !r) return fail(std::move(r).error());
        break;
      case kManifestMetadataMagic:
        if (auto r = protobuf::Decode(manifest.Meta, body); !r) return fail(std::move(r).error());
        break;
      case kManifestSignatureMagic:
        // Signature bodies are skipped without being checked.
        break;
      case kManifestEndMagic:
        // Bytes after the end marker are never read.
        return manifest;
      case kManifestUnhandledMagic:
        return fail("Not implemented");
      default:
        return fail("Unknown magic value");
    }
    pos += 8 + static_cast<std::size_t>(size);
  }
  return manifest;
}

Result<std::vector<std::uint8_t>> readFirstZipEntry(std::span<const std::uint8_t> archive,
                                                    std::size_t maxEntryBytes) {
  zip_error_t error;
  zip_error_init(&error);
  // Flag 0 means the source borrows the archive bytes, which must outlive the zip handle.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (source == nullptr) {
    auto text = zipErrorText(&error);
    zip_error_fini(&error);
    return failf("failed to read manifest archive: {}", text);
  }
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!zip) {
    // A failed zip_open_from_source leaves the source with the caller, so it is freed here; on
    // success the zip handle owns it.
    zip_source_free(source);
    auto text = zipErrorText(&error);
    zip_error_fini(&error);
    return failf("manifest is not a zip archive: {}", text);
  }
  zip_error_fini(&error);
  if (zip_get_num_entries(zip.get(), 0) <= 0) return fail("manifest archive has no entries");

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(zip.get(), 0, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
    return failf("failed to read manifest archive entry: {}", zipErrorText(zip_get_error(zip.get())));
  }
  // Checked before allocating, so the entry's stated size cannot drive a huge allocation below.
  if (stat.size > maxEntryBytes) {
    return failf("manifest archive entry of {} bytes exceeds the limit of {}", stat.size, maxEntryBytes);
  }
  std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(zip.get(), 0, 0));
  if (!entry) {
    return failf("failed to open manifest archive entry: {}", zipErrorText(zip_get_error(zip.get())));
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(stat.size));
  std::size_t got = 0;
  while (got < out.size()) {
    zip_int64_t n = zip_fread(entry.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      return failf("failed to read manifest archive entry: {}",
                   zipErrorText(zip_file_get_error(entry.get())));
    }
    // A zero-length read before the stated size ends the loop, and the check below reports it as
    // truncation.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != out.size()) return fail("failed to read manifest archive entry: truncated");
  // Reading once more lets libzip check the entry's CRC at its end.
  std::uint8_t extra;
  const zip_int64_t more = zip_fread(entry.get(), &extra, 1);
  if (more > 0) return fail("failed to read manifest archive entry: longer than its stated size");
  if (more < 0) {
    return failf("failed to read manifest archive entry: {}", zipErrorText(zip_file_get_error(entry.get())));
  }
  return out;
}

}  // namespace vapormesh
