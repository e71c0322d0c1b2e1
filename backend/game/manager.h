#pragma once

// The local Steam installation: where it is, which library holds a game, and moving a game's files
// between its live install folder, a backup beside it and a downloaded version.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace game {

inline constexpr std::string_view kModernBackupSuffix = "_ModernBackup";

// A game folder, version or executable name used as one path component: not empty, neither "."
// nor "..", and free of "\", "/", ":" and control characters (NUL, below 0x20, 0x7f).
bool isValidName(std::string_view name);
// The same rule as an error that names the rejected name (control characters as "\xHH").
base::Result<void> checkName(std::string_view name);
// A name as error texts show it: control characters as "\xHH".
std::string shownName(std::string_view name);

// The name given to a save folder's modern backup (B + "_ModernBackup"): a version of that name
// would make its isolated saves the same folder as the backup.
inline constexpr std::string_view kReservedVersionName = "ModernBackup";
// A version folder name: the name rule, and not "ModernBackup" in any letter case (Windows
// compares folder names without regard to case). The catalogue drops versions that fail it.
bool isValidVersionName(std::string_view name);
base::Result<void> checkVersionName(std::string_view name);

// The install folder from the output of `reg query ... /v InstallPath`, if a line carries it.
std::optional<std::string> parseRegInstallPath(std::string_view output);

// How the Steam client was installed, which decides how a game is started through it.
enum class SteamKind {
  kNative,   // `steam` on PATH (Valve's package, Debian's, a distribution's)
  kFlatpak,  // com.valvesoftware.Steam
  kSnap,     // the steam snap
};

struct SteamInstall {
  std::string path;
  SteamKind kind = SteamKind::kNative;
  bool found = false;  // false: no candidate counted, path is the default
};

// Where Steam may live under a home folder, in the order they are tried: ~/.steam/steam,
// ~/.steam/root, ~/.local/share/Steam, ~/.steam/debian-installation, the Flatpak and the Snap folder.
std::vector<std::string> steamFolderCandidates(const std::string& home);
// The kind of the Steam whose folder this is (the Flatpak or Snap folder, also through a link).
SteamKind steamKindOf(const std::string& steamPath, const std::string& home);
// The Steam under home. A candidate counts only with "steamapps/libraryfolders.vdf"; among those,
// the first whose libraries hold one of appIds (any installed app when appIds is empty) wins, else
// the first that counts; with none, ~/.local/share/Steam (not found).
SteamInstall findSteamInstallUnder(const std::string& home, const std::vector<std::string>& appIds = {});
// The same under the user's home folder (on Windows the registry's folder, native).
SteamInstall findSteamInstall(const std::vector<std::string>& appIds = {});
// The user's home folder: $HOME when absolute, else the password database's, else "/".
std::string userHome();
// The path of findSteamInstallUnder / findSteamInstall.
std::string findSteamPathUnder(const std::string& home);
// Steam's install folder; never fails (falls back to the usual default).
std::string findSteamPath();

// Library folders named by the `"path" "value"` pairs anywhere in a "libraryfolders.vdf" text.
std::vector<std::string> parseLibraryFolderPaths(std::string_view vdf);

// The Steam folder, then the libraries its "libraryfolders.vdf" names (unreadable: none).
std::vector<std::string> steamLibraries(const std::string& steamPath);
// The compatibility-layer prefix of an app on Linux ("<library>/steamapps/compatdata/<appId>/pfx"):
// that of the library whose "steamapps" holds the app's "appmanifest_<appId>.acf", else that of
// the Steam folder; empty when it does not exist as a folder or the app id is not decimal.
std::string findCompatPrefix(const std::string& steamPath, std::string_view appId);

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
// Moves a folder to a temporary sibling name, then removes it, so the folder never exists half
// removed under its own name. Fails only when the rename fails (the folder then stays whole).
base::Result<void> retireFolder(const std::string& path);

// The same, but the removal's failure is returned too (what stays, under the temporary name, goes
// with the next sweep of that folder).
base::Result<void> deleteFolder(const std::string& path);

// Lower-case hex SHA-256 of a file's content, read in a stream.
base::Result<std::string> calculateHash(const std::string& path);

struct DedupeSummary {
  std::uint64_t savedBytes = 0;
  std::uint64_t files = 0;
};

struct Manager {
  std::string SteamPath;
  // The program's data folder, where the per-game lock files lie; empty means utils::GetDataDir().
  std::string DataDir;

  // The game's install folder in whichever library holds it (or its backup); the main library's
  // path when none does. Never fails; the path need not exist.
  std::string GetGameInstallPath(const std::string& folderName) const;

  base::Result<void> BackupModernVersion(const std::string& folderName) const;
  // Fills the install folder from the version so that the game cannot change the stored files:
  // cloned where the file system can, else files up to 1 MiB copied and larger ones linked, the
  // linked ones recorded in the data folder (version_check.h). Refuses a version marked for repair.
  base::Result<void> SwapToVersion(const std::string& folderName, const std::string& versionPath) const;
  base::Result<void> RestoreModernVersion(const std::string& folderName) const;

  // After a session: compares the files the swap linked with what it recorded, marks every version
  // holding a changed one with ".needs_repair" (version_check.h) and drops the record. Returns the
  // marked files (full paths); empty when nothing changed or nothing was linked. The restore runs
  // it first, and a swap settles a record left over before making its own.
  base::Result<std::vector<std::string>> CheckSwappedVersion(const std::string& folderName) const;

  // Hard-links identical files among the versions in a game's folder and prints the summary line.
  // Never fails; the figures are those of the summary.
  DedupeSummary DeduplicateGameVersions(const std::string& gameDir) const;
};

std::shared_ptr<Manager> NewManager(std::string steamPath, std::string dataDir = {});

}  // namespace game
