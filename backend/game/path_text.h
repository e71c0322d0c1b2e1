#pragma once

// Lexical path handling for save folders, in either path style, so that the Windows rules
// ("C:\...", "\\server\share") run and are tested on any OS. Nothing here touches the file system.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace game {

enum class PathStyle { Windows, Posix };

#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

char pathSeparator(PathStyle style);

// "C:" or "\\server\share" at the start of a Windows path; empty for Posix paths and for none.
std::string_view volumeName(PathStyle style, std::string_view path);

// Removes repeated and trailing separators, "." steps and ".." steps that have a parent; Windows
// paths also get "\" for every "/". An empty result is ".".
std::string cleanPath(PathStyle style, std::string_view path);

// Joins the non-empty parts with the separator and cleans the result; all parts empty give "".
std::string joinPath(PathStyle style, std::initializer_list<std::string_view> parts);

// Everything up to the last separator, cleaned: the folder that holds the last component.
std::string parentPath(PathStyle style, std::string_view path);

// The last component ("" for an empty path).
std::string baseName(PathStyle style, std::string_view path);

// The texts between the separators of a cleaned path ("C:\a" gives "C:", "a"; "/a" gives "", "a"),
// so that joining them with the separator gives the path back.
std::vector<std::string> splitPath(PathStyle style, std::string_view cleaned);

// Fully qualified: "C:\..." or "\\server\share..." on Windows, "/..." on Posix.
bool isAbsolutePath(PathStyle style, std::string_view path);

// "C:\", "\\server\share" or "/" (after cleaning).
bool isVolumeRoot(PathStyle style, std::string_view path);

// Lower case for ASCII and the common European alphabets in UTF-8 (Latin-1, Latin Extended-A,
// Greek, Cyrillic); other bytes are kept. Path comparisons here ignore case the way Windows does.
std::string foldCase(std::string_view text);

// Whether ancestor, compared without regard to case, equals path or is a folder above it. Both
// must be cleaned.
bool isSameOrAncestor(PathStyle style, std::string_view ancestor, std::string_view path);

}  // namespace game
