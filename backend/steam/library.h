#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace steam {

// App ids of every installed app: the main library (the Steam folder) first, then the further
// libraries in the order "libraryfolders.vdf" lists them, each in ascending file-name order. Not
// de-duplicated; callers use it as a set. Never fails.
std::vector<std::string> GetInstalledAppIDs(const std::string& steamPath);

// The library folders that the lines of a "libraryfolders.vdf" text name, in order, unescaped.
std::vector<std::string> parseLibraryFolderLines(std::string_view vdf);

}  // namespace steam
