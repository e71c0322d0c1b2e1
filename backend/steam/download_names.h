#pragma once

// File names of a depot manifest as the downloader turns them into paths below its destination.

#include <filesystem>
#include <string>

#include "vapormesh/cryptoutil/cryptoutil.h"
#include "base/result.h"

namespace steam {

// A stored encrypted name (standard Base64 of the cipher text) in plain form, without its
// terminating zero byte; one that decrypts to nothing stays as stored. The errors are the
// downloader's "failed decode ..." and "failed decrypt ..." texts.
base::Result<std::string> decryptFilename(const vapormesh::cryptoutil::BlockCipher& cipher,
                                               const std::string& stored);

// The path of a manifest name relative to the destination ("\" separates folders too). Names that
// are empty, absolute, hold a NUL byte or step up with ".." are refused: the error says why.
base::Result<std::filesystem::path> relativeFilePath(const std::string& name);

// True for a path (relative to the version folder) that the program keeps for itself: the
// completion and repair markers, the kept manifests and anything in their folder, and the
// temporary names of unfinished files and resume records. A depot file of such a name would be
// taken for the program's own (or the program's for it), so a depot that names one is refused.
bool isBookkeepingPath(const std::filesystem::path& relative);

}  // namespace steam
