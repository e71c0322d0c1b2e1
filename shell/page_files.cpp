/*
 * Finds the program's built-in page files by request path and names their content type by file
 * extension. FindPageFile matches the path exactly after dropping one leading slash, with an empty
 * path naming the document; MimeTypeFor reads the extension of the last path segment.
 */
#include "shell/page_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace shell {

std::span<const PageFile> PageFiles() { return {detail::kPageFiles, detail::kPageFileCount}; }

const PageFile* FindPageFile(std::string_view path) {
  // Only one slash is removed and nothing is normalised, so "//index.html" and "/../index.html"
  // match nothing.
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  // Linear scan over the built-in table; the first exact match wins.
  for (const auto& f : PageFiles()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

std::string_view MimeTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
  }};
  // The extension is taken from the last segment only, so "dir.js/blob" has none and gets the
  // generic type.
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // Lower-cased copy, so "bridge.MJS" matches "mjs"; only the part after the last dot counts, and
  // "archive.tar.gz" looks up "gz", which is not listed.
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace shell
