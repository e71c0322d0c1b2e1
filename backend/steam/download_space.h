#pragma once

// What a download will put on disk before its first chunk is fetched, and whether that fits the
// version folder's file system.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/result.h"
#include "content_manifest.pb.h"
#include "steam/local_sources.h"

namespace steam {

struct DownloadSize {
  std::uint64_t total = 0;    // every file of the manifests
  std::uint64_t onDisk = 0;   // already in the version folder: complete files, chunks of partial ones
  std::uint64_t toWrite = 0;  // total less what is on disk and whole files linked from other versions
  std::uint64_t toFetch = 0;  // of toWrite, what no local copy of a chunk holds
};

// The download's sizes into destination over manifests whose names are in plain form.
DownloadSize measureDownload(const std::vector<const ContentManifestPayload*>& payloads,
                             const std::filesystem::path& destination, const LocalSources& local);

// Bytes free to this user on the file system that holds path (or the folder it will be made in).
using FreeSpaceFn = std::function<base::Result<std::uint64_t>(const std::filesystem::path&)>;
base::Result<std::uint64_t> freeSpaceOf(const std::filesystem::path& path);

// Refused (kind no_space) when toWrite and margin do not fit the free space of destination's file
// system; the text names both numbers.
base::Result<void> checkSpace(const DownloadSize& size, const std::filesystem::path& destination,
                              const FreeSpaceFn& freeSpace, std::uint64_t margin);

// "1.5 GB": decimal units, as file managers show them.
std::string sizeText(std::uint64_t bytes);

}  // namespace steam
