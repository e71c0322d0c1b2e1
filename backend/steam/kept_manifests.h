#pragma once

// The manifests a downloaded version was built from, kept inside it (file names in plain form), so
// that checking, mending and later downloads of the game need no network for them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "content_manifest.pb.h"

namespace steam {

// The hidden folder of a version that holds its manifests; never part of what is played.
inline constexpr std::string_view kKeptManifestsFolder = ".manifests";

struct KeptManifest {
  std::uint32_t depotId = 0;
  std::uint64_t manifestId = 0;
  ContentManifestPayload payload;  // names decrypted
};

// "<depot>_<manifest>.manifest".
std::string keptManifestName(std::uint32_t depotId, std::uint64_t manifestId);

// Writes each manifest durably (0644) into versionDir/.manifests and removes kept manifests of
// other depots or builds, which no longer describe the folder.
base::Result<void> keepManifests(const std::filesystem::path& versionDir, const std::vector<KeptManifest>& kept);

// The kept manifests of a version, by depot; none for a version downloaded before they were kept.
// A file that does not parse is an error: a check against half a manifest would pass damaged files.
base::Result<std::vector<KeptManifest>> readKeptManifests(const std::filesystem::path& versionDir);

struct VerifyReport {
  std::uint64_t checked = 0;          // files looked at
  std::vector<std::string> damaged;   // relative paths ("/" separated), in manifest order
};

// Bytes checked so far of all, and the file being read; from any of the workers.
using VerifyProgress = std::function<void(const std::string& name, std::uint64_t done, std::uint64_t total)>;

// Reads every file of the manifests below versionDir: a missing file or one of another size is
// damaged at once; otherwise each chunk's bytes must have its SHA-1. A stop ends it with an error.
base::Result<VerifyReport> verifyFiles(const std::filesystem::path& versionDir, const std::vector<KeptManifest>& kept,
                                       const VerifyProgress& progress, std::stop_token stop = {});

}  // namespace steam
