#pragma once

// Where the Steam client is installed on this machine, how (native, Flatpak, Snap), and which
// library folders it has. Reads the disk; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace game {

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
// Steam's own settings file ("registry.vdf", the client's stand-in for the Windows registry) of the
// Steam of that kind under home.
std::string steamRegistryFile(const std::string& home, SteamKind kind);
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

}  // namespace game
