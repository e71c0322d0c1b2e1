/*
 * Handles paths as text for Windows and Posix styles without touching the file system. volumeName
 * splits off a drive ("C:") or a "\\server\share" prefix; cleanPath keeps that prefix, cleans the
 * rest with cleanRest and turns '/' into '\' on Windows. joinPath, parentPath and isVolumeRoot
 * build on cleanPath. foldCase lowers ASCII and a set of two-byte UTF-8 letters so that
 * isSameOrAncestor can compare paths without regard to letter case.
 */
#include "game/path_text.h"

#include <cstdint>

namespace game {
namespace {

// On Windows both slashes separate components; on Posix only '/'.
bool isSep(PathStyle style, char c) { return c == '/' || (style == PathStyle::Windows && c == '\\'); }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string fromSlash(PathStyle style, std::string_view path) {
  std::string out(path);
  if (style == PathStyle::Windows) {
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
  }
  return out;
}

// The lexical walk below the volume: the classic clean of a slash-separated path.
std::string cleanRest(PathStyle style, std::string_view path) {
  const char sep = pathSeparator(style);
  const bool rooted = !path.empty() && isSep(style, path[0]);
  const size_t n = path.size();
  std::string out;
  out.reserve(n + 1);
  // r reads path and out is written; out[:dotdot] holds the root or leading ".." elements, which a
  // later ".." must not remove.
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] may not be backtracked over
  if (rooted) {
    out.push_back(sep);
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    // Runs of separators collapse into one.
    if (isSep(style, path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSep(style, path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(style, path[r + 2]))) {
      r += 2;
      // Pops the last element back to its separator: "a/b/.." leaves "a", and "/a/.." leaves "/".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != sep) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before every element except the first and the one right after the root.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      for (; r < n && !isSep(style, path[r]); ++r) out.push_back(path[r]);
    }
  }
  // A path that cleans away entirely, such as "a/..", becomes ".".
  if (out.empty()) out = ".";
  return out;
}

// Encodes a code point in one to three UTF-8 bytes; four-byte forms are not produced.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Maps a capital to its lower-case code point by range: offsets of 0x20, 0x25, 0x3F or 0x50, or
// pair rules where the lower case is cp | 1 (0x100 gives 0x101) or cp + 1 for odd capitals (0x139
// gives 0x13A); anything else is returned unchanged.
std::uint32_t lowerCodePoint(std::uint32_t cp) {
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;
  if ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) return cp | 1;
  if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) return (cp & 1) ? cp + 1 : cp;
  if (cp == 0x178) return 0xFF;
  if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) return cp + 0x20;
  if (cp == 0x386) return 0x3AC;
  if (cp >= 0x388 && cp <= 0x38A) return cp + 0x25;
  if (cp == 0x38C) return 0x3CC;
  if (cp == 0x38E || cp == 0x38F) return cp + 0x3F;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
  return cp;
}

}  // namespace

char pathSeparator(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

std::string_view volumeName(PathStyle style, std::string_view path) {
  if (style != PathStyle::Windows) return {};
  // A drive letter followed by a colon is the volume even with no separator after it.
  if (path.size() >= 2 && path[1] == ':' && isLetter(path[0])) return path.substr(0, 2);
  // "\\server\share": two separators, a server name, one separator, a share name.
  const size_t l = path.size();
  // A share needs a server name not starting with '.', then one separator and a share name:
  // "\\srv\share\x" yields "\\srv\share".
  if (l >= 5 && isSep(style, path[0]) && isSep(style, path[1]) && !isSep(style, path[2]) && path[2] != '.') {
    for (size_t n = 3; n < l - 1; ++n) {
      if (!isSep(style, path[n])) continue;
      ++n;
      // An empty share name or one starting with '.' means no volume.
      if (isSep(style, path[n]) || path[n] == '.') break;
      for (; n < l; ++n) {
        if (isSep(style, path[n])) break;
      }
      return path.substr(0, n);
    }
  }
  return {};
}

std::string cleanPath(PathStyle style, std::string_view path) {
  const std::string_view vol = volumeName(style, path);
  const std::string_view rest = path.substr(vol.size());
  if (rest.empty()) {
    // A bare drive or empty path gets "." appended, so "C:" becomes "C:." and "" becomes ".".
    if (vol.size() > 2) return fromSlash(style, path);  // a bare share stays as it is
    return std::string(path) + ".";
  }
  return fromSlash(style, vol) + cleanRest(style, rest);
}

// Empty parts are skipped; when all are empty the result is "" rather than the "." cleanPath would
// give.
std::string joinPath(PathStyle style, std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back(pathSeparator(style));
    joined += part;
  }
  if (joined.empty()) return {};
  return cleanPath(style, joined);
}

std::string parentPath(PathStyle style, std::string_view path) {
  const std::string_view vol = volumeName(style, path);
  size_t i = path.size();
  while (i > vol.size() && !isSep(style, path[i - 1])) --i;
  std::string dir = cleanPath(style, path.substr(vol.size(), i - vol.size()));
  if (dir == "." && vol.size() > 2) return fromSlash(style, vol);
  return fromSlash(style, vol) + dir;
}

std::string baseName(PathStyle style, std::string_view path) {
  while (!path.empty() && isSep(style, path.back())) path.remove_suffix(1);
  path.remove_prefix(volumeName(style, path).size());
  size_t i = path.size();
  while (i > 0 && !isSep(style, path[i - 1])) --i;
  return std::string(path.substr(i));
}

// Splits at every separator: a rooted "/a/b" gives "", "a" and "b".
std::vector<std::string> splitPath(PathStyle style, std::string_view cleaned) {
  std::vector<std::string> parts;
  const char sep = pathSeparator(style);
  size_t start = 0;
  for (;;) {
    const size_t end = cleaned.find(sep, start);
    parts.emplace_back(cleaned.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

bool isAbsolutePath(PathStyle style, std::string_view path) {
  if (style == PathStyle::Posix) return !path.empty() && path[0] == '/';
  // "C:x" is relative to the drive's current folder, so a drive counts as absolute only with a
  // separator after it.
  if (path.size() >= 3 && isLetter(path[0]) && path[1] == ':' && isSep(style, path[2])) return true;
  return volumeName(style, path).size() > 2;
}

bool isVolumeRoot(PathStyle style, std::string_view path) {
  const std::string cleaned = cleanPath(style, path);
  if (style == PathStyle::Posix) return cleaned == "/";
  const std::string_view vol = volumeName(style, cleaned);
  const std::string_view rest = std::string_view(cleaned).substr(vol.size());
  // A drive root must end in one separator ("C:\"); a share counts with or without it.
  if (vol.size() == 2) return rest == "\\";
  return vol.size() > 2 && (rest.empty() || rest == "\\");
}

std::string foldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      out.push_back(b0 >= 'A' && b0 <= 'Z' ? static_cast<char>(b0 + 0x20) : static_cast<char>(b0));
      ++i;
      continue;
    }
    // Two-byte sequences cover every letter folded here; anything else is copied as it is.
    if ((b0 & 0xE0) == 0xC0 && i + 1 < text.size() &&
        (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      const std::uint32_t cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      // Overlong two-byte forms decoding below 0x80 are not folded but copied byte by byte.
      if (cp >= 0x80) {
        appendUtf8(out, lowerCodePoint(cp));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// Compares the folded strings as given, without cleaning; the last test keeps "/ab" from counting
// under "/a", while an ancestor ending in a separator such as "/" or "C:\" needs no separator
// after it.
bool isSameOrAncestor(PathStyle style, std::string_view ancestor, std::string_view path) {
  const std::string a = foldCase(ancestor);
  const std::string p = foldCase(path);
  if (a == p) return true;
  if (a.empty() || p.size() <= a.size() || p.compare(0, a.size(), a) != 0) return false;
  return a.back() == pathSeparator(style) || p[a.size()] == pathSeparator(style);
}

}  // namespace game
