#pragma once

#include <string.h>

#include <cctype>
#include <string>

namespace base {

// The system's text for an errno value, lower-cased at the start to fit our error texts
// ("no such file or directory").
inline std::string sysErrorText(int err) {
  char buf[256];
  // The GNU strerror_r, which g++ and clang select under glibc, may return a static text instead of
  // filling buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace base
