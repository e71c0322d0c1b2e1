#pragma once

#include <errno.h>
#include <string.h>

#include <cctype>
#include <string>
#include <system_error>

#include "base/result.h"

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

// What a caller may branch on in an errno value.
inline ErrorKind errnoKind(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT: return ErrorKind::kNoSpace;
    case EACCES:
    case EPERM:
    case EROFS: return ErrorKind::kAccessDenied;
    case ENOENT: return ErrorKind::kNotFound;
    case ETIMEDOUT: return ErrorKind::kTimedOut;
    case EBUSY:
    case ETXTBSY: return ErrorKind::kBusy;
    case ECONNRESET:
    case ECONNABORTED:
    case ECONNREFUSED:
    case EPIPE:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN: return ErrorKind::kConnectionLost;
    case ECANCELED: return ErrorKind::kCancelled;
    default: return ErrorKind::kOther;
  }
}

// The errno value as an error of its kind, with sysErrorText's text: a failf that formats it keeps
// the kind ("failed to write x: no space left on device" is kNoSpace).
inline Error sysError(int err) { return Error(errnoKind(err), sysErrorText(err)); }
// A std::error_code's message with the kind of its errno value (std::filesystem reports those).
inline Error sysError(const std::error_code& ec) {
  const bool errnoValue = ec.category() == std::generic_category() || ec.category() == std::system_category();
  return Error(errnoValue ? errnoKind(ec.value()) : ErrorKind::kOther, ec.message());
}

}  // namespace base
