/*
 * Implements the path-component name rules: isValidName is the single test, checkName and
 * checkVersionName turn it into Result errors, and shownName renders control bytes as "\xHH" so
 * error texts stay printable. checkVersionName runs the general check first, so a name that breaks
 * both rules gets the general message.
 */
#include "game/names.h"

#include <fmt/core.h>

#include <cctype>
#include <string>

namespace game {

using base::fail;
using base::failf;
using base::Result;

bool isValidName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A NUL ends the name for every system call, and other control characters have no place in a
  // folder name either.
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes are tested as unsigned, so UTF-8 bytes at 0x80 and above pass while 0x00 to 0x1f and
    // 0x7f fail.
    return b < 0x20 || b == 0x7f || c == '\\' || c == '/' || c == ':';
  });
}

std::string shownName(std::string_view name) {
  std::string out;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      // Two lower-case hex digits, so a line feed becomes "\x0a".
      out += fmt::format("\\x{:02x}", b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<void> checkName(std::string_view name) {
  if (isValidName(name)) return {};
  return failf(base::ErrorKind::kInvalidArgument,
      "invalid name \"{}\": a name must not be empty, \".\" or \"..\" nor hold \\, /, : or a control character",
      shownName(name));
}

bool isValidVersionName(std::string_view name) {
  if (!isValidName(name)) return false;
  // Only a name of the reserved length can match, so any other length is accepted at once.
  if (name.size() != kReservedVersionName.size()) return true;
  for (size_t i = 0; i < name.size(); ++i) {
    // Letters compare through tolower, so "modernBACKUP" is refused like the exact word.
    if (std::tolower(static_cast<unsigned char>(name[i])) !=
        std::tolower(static_cast<unsigned char>(kReservedVersionName[i]))) {
      return true;
    }
  }
  return false;
}

Result<void> checkVersionName(std::string_view name) {
  if (auto ok = checkName(name); !ok) return ok;
  if (isValidVersionName(name)) return {};
  return failf(base::ErrorKind::kInvalidArgument, "invalid version name \"{}\": the name is kept for the modern backup", shownName(name));
}

}  // namespace game
