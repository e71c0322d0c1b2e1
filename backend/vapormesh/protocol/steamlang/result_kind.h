#pragma once

// What a caller may branch on in Steam's verdict on a request: the error kind of an EResult and,
// for a guard code Steam asks for, where the code comes from ("email" or "device").

#include <string_view>

#include "base/result.h"
#include "vapormesh/protocol/steamlang/enums.h"

namespace vapormesh::steamlang {

struct ResultKind {
  base::ErrorKind kind = base::ErrorKind::kOther;
  std::string_view field;
};

ResultKind KindOf(EResult result);

// text with the kind and field of result.
base::Error ResultError(EResult result, std::string text);

}  // namespace vapormesh::steamlang
