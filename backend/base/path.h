#pragma once

// The one spelling of a path that the program compares: lexically normal ("a//b/./c/../d/" is
// "a/b/d"), no trailing separator (but "/" stays "/"). Nothing here looks at the disk.

#include <string>
#include <string_view>

namespace base {

std::string cleanPath(std::string_view path);

// `tail` below `head`, cleaned; an absolute tail does not replace the head (unlike fs::path's /).
std::string joinPath(std::string_view head, std::string_view tail);

// The text before the last separator ("/a/b" -> "/a", "/a" -> "/", "a" -> "."); `separators` lists
// the characters that separate components. Lexical, like the rest.
std::string parentOf(std::string_view path, std::string_view separators = "/");

// Whether `path` is `folder` or lies below it, component by component on the cleaned texts
// ("/a/bc" is not inside "/a/b"). A process's exe link may end in " (deleted)": pass it cleaned of that.
bool isSameOrInside(std::string_view path, std::string_view folder);

}  // namespace base
