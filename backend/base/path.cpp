/*
 * Lexical path helpers that never touch the disk: cleanPath normalises a path with std::filesystem
 * and strips trailing slashes, and joinPath and isSameOrInside both go through it, so every
 * comparison is made on one spelling.
 */
#include "base/path.h"

#include <filesystem>

namespace base {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return {};
  std::string text = std::filesystem::path(path).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string joinPath(std::string_view head, std::string_view tail) {
  while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
  if (head.empty()) return cleanPath(tail);
  if (tail.empty()) return cleanPath(head);
  return cleanPath(std::string(head) + "/" + std::string(tail));
}

bool isSameOrInside(std::string_view path, std::string_view folder) {
  const std::string p = cleanPath(path), f = cleanPath(folder);
  if (p.empty() || f.empty()) return false;
  if (p.compare(0, f.size(), f) != 0) return false;
  // A plain prefix match would put "/a/bc" inside "/a/b", so the next character must be a
  // separator, unless the folder is "/", which already ends in one.
  return p.size() == f.size() || f == "/" || p[f.size()] == '/';
}

std::string parentOf(std::string_view path, std::string_view separators) {
  const std::size_t slash = path.find_last_of(separators);
  if (slash == std::string_view::npos) return ".";
  return std::string(slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
}

}  // namespace base
