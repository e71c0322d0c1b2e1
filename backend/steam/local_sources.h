#pragma once

// Where a download may find bytes already on disk: the game's other stored versions (through the
// manifests they keep) and any other tree described by a manifest. Nothing here is trusted: a chunk
// is taken only once its bytes have its SHA-1, a whole file only once its content has the file's.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "content_manifest.pb.h"
#include "vapormesh/cdn.h"

namespace steam {

// The game as Steam keeps it installed: its folder and the manifest each installed depot is at
// ("InstalledDepots" of its app manifest). Only ever read: Steam and the game write it in place.
struct LiveInstall {
  std::filesystem::path root;
  std::map<std::uint32_t, std::uint64_t> depots;
};

// Below the data folder: the live install's manifests, "<depot>_<manifest>.manifest" (names in
// plain form), so that each is fetched once.
inline constexpr std::string_view kInstalledManifestsFolder = "installed-manifests";

// The installed manifest of a depot from dataDir when an earlier call kept it; otherwise fetch()
// gives it (names in plain form) and it is kept durably (0644), replacing that depot's older ones.
// A kept file that does not parse is fetched again.
base::Result<ContentManifestPayload> installedManifest(const std::filesystem::path& dataDir, std::uint32_t depot,
                                                       std::uint64_t manifest,
                                                       const std::function<base::Result<ContentManifestPayload>()>& fetch);

class LocalSources {
 public:
  // Every stored version in gameFolder but `except` that keeps manifests.
  static LocalSources OfStoredVersions(const std::filesystem::path& gameFolder, const std::filesystem::path& except);

  // A tree whose files the manifest (names in plain form) describes. Files of a tree that is not
  // linkable (the live install, which Steam rewrites in place) are only ever read.
  void addTree(const std::filesystem::path& root, const ContentManifestPayload& manifest, bool linkable);

  std::vector<vapormesh::ChunkCandidate> candidates(const std::string& sha) const;
  // A linkable file of this size whose content has this whole-file SHA-1 now; none otherwise.
  std::optional<std::filesystem::path> wholeFile(std::uint64_t size, const std::string& shaContent) const;

  bool empty() const { return chunks_.empty(); }
  std::size_t chunkCount() const { return chunks_.size(); }

 private:
  // A few places per chunk are enough: most chunks are found at the first.
  static constexpr std::size_t kCandidatesPerChunk = 3;
  std::unordered_map<std::string, std::vector<vapormesh::ChunkCandidate>> chunks_;
  struct StoredFile {
    std::uint64_t size;
    std::filesystem::path path;
  };
  std::unordered_map<std::string, std::vector<StoredFile>> files_;  // by whole-file SHA-1
};

}  // namespace steam
