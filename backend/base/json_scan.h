#pragma once

// A walk over a JSON text's structure without parsing it: for checks that must run before the
// parser does (how deep it nests) or that need offsets the parser does not give (where an element
// starts). Pure; safe from any thread.

#include <cstddef>
#include <string_view>

namespace base {

// Calls f(offset, c) for every character outside the text's strings, and for the opening quote of
// each string (its contents, escapes included, and its closing quote are passed over); stops early
// when f returns false.
template <class F>
void scanJsonOutsideStrings(std::string_view text, F&& f) {
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') inString = true;
    if (!f(i, c)) return;
  }
}

}  // namespace base
