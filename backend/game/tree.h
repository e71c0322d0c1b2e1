#pragma once

// The tree engine under the swap and the save isolation: copies by hard link, clone or bytes,
// exact copies (modes, times, owners, links), and removals that never leave a folder half gone
// under its own name. Never follows a link it walks over. Safe from any thread; callers keep two
// walks off one tree (the game lock).

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace game {

struct CopyStats {
  std::uint64_t links = 0;        // entries carried over as hard links
  std::uint64_t copies = 0;       // entries that had to be copied
  std::uint64_t bytesCopied = 0;  // bytes written by those copies
  std::uint64_t folders = 0;
};

// Copies a tree by hard links, entries of each folder in name order, never following a link; an
// entry that cannot be linked is copied into a new file that then takes the target's name, so a file
// that shares its data with another version is never rewritten. Folders keep their source's mode.
base::Result<void> fastCopyDir(const std::string& src, const std::string& dst,
                                    CopyStats* stats = nullptr);
// Removes everything inside a folder and keeps the folder; a missing folder is fine.
base::Result<void> emptyDir(const std::string& dir);
// Recursive byte copy; created folders get 0755, links inside are followed.
base::Result<void> copyDirectory(const std::string& src, const std::string& dst);
// Copies a folder or a file as it is, into a target that does not exist yet: folders, files and
// symbolic links (as links, never followed) keep their modes, times and, where the system lets us,
// owners. Save folders are copied this way, so they come back as they were.
base::Result<void> copyTreeExact(const std::string& src, const std::string& dst);
// Byte copy into a new file that then takes the target's name; the copy keeps the source's mode.
base::Result<void> copyFile(const std::string& src, const std::string& dst);
// Removes a path with everything beneath it, never following a link; a missing path is fine.
base::Result<void> removeAll(const std::string& path);
// The same for a large tree that nothing else works on (one retired from use): its entries go on
// several threads, each folder once everything inside it has gone.
base::Result<void> removeAllOnThreads(const std::string& path);
// Moves a folder to a temporary sibling name, then removes it, so the folder never exists half
// removed under its own name. Fails only when the rename fails (the folder then stays whole).
base::Result<void> retireFolder(const std::string& path);

// The same, but the removal's failure is returned too (what stays, under the temporary name, goes
// with the next sweep of that folder).
base::Result<void> deleteFolder(const std::string& path);

// Creates the missing parents of `path` with mode 0755; 0 or the errno value.
int makeParents(const std::string& path);

// Fills the install folder from the version for a swap: each file cloned where the file system
// can, else files up to kSwapCopyLimit copied and larger ones linked; what a version keeps for
// itself (".manifests") stays behind. Returns the linked files, relative to the version folder.
base::Result<std::vector<std::string>> fillForSwap(const std::string& versionPath, const std::string& install);

}  // namespace game
