#pragma once

// A depot manifest as a content server sends it: a ZIP archive whose first entry is a sequence of
// sections (magic, body size, body; little-endian).

#include <cstddef>
#include <cstdint>
#include <span>

#include "content_manifest.pb.h"
#include "vapormesh/result.h"

namespace vapormesh {

struct Manifest {
  ContentManifestPayload Payload;
  ContentManifestMetadata Meta;
};

inline constexpr std::uint32_t kManifestPayloadMagic = 0x71F617D0;
inline constexpr std::uint32_t kManifestMetadataMagic = 0x1F4812BE;
inline constexpr std::uint32_t kManifestSignatureMagic = 0x1B81B817;
inline constexpr std::uint32_t kManifestEndMagic = 0x32C415AB;
inline constexpr std::uint32_t kManifestUnhandledMagic = 0x16349781;

// Walks the sections of a manifest file. A missing section leaves its record empty; a later
// section of a kind replaces an earlier one.
Result<Manifest> parseManifestSections(std::span<const std::uint8_t> file);

// The first entry of a ZIP archive held in memory; an entry larger than maxEntryBytes is refused.
Result<std::vector<std::uint8_t>> readFirstZipEntry(std::span<const std::uint8_t> archive,
                                                    std::size_t maxEntryBytes);

}  // namespace vapormesh
