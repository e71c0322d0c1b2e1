#pragma once

// Valve's KeyValues text format, as Steam writes it in its local files ("appmanifest_*.acf",
// "libraryfolders.vdf") and in the app info that product-information answers carry:
//
//   "appinfo" { "appid" "440" "common" { "name" "Team Fortress 2" } }
//
// Keys and values are quoted (with \" \\ \n \t escapes) or bare words; "//" starts a comment that
// runs to the end of the line; a bracketed condition such as [$WIN32] after a key or a value is
// skipped. The text comes from peers and from files anyone may have edited, so the reader is
// bounded: no recursion, and limits on size, depth and entry count.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace utils {

struct KeyValue {
  std::string key;
  std::string value;  // a leaf's text; empty for a section
  std::vector<KeyValue> children;
  bool section = false;

  // The first child with this key; keys compare without regard to case, as Steam's do.
  const KeyValue* child(std::string_view name) const;
  // Follows keys from here, one level per name.
  const KeyValue* find(std::initializer_list<std::string_view> path) const;
  // The text of the leaf at the end of path; empty when absent or a section.
  std::string_view text(std::initializer_list<std::string_view> path) const;
};

struct KeyValuesLimits {
  std::size_t maxBytes = 16u * 1024 * 1024;
  int maxDepth = 64;              // sections inside sections
  std::size_t maxEntries = 500'000;  // keys in the whole text
};

// The root section (empty key) holding the text's top-level entries. A text that is cut (an open
// quote or section), has a stray "}", a key without a value, or passes a limit is refused as a whole.
base::Result<KeyValue> ParseKeyValues(std::string_view text, const KeyValuesLimits& limits = {});

// Keys compare like this everywhere in the format.
bool keyEquals(std::string_view a, std::string_view b);

}  // namespace utils
