#pragma once

// The library reports failures with the base layer's error values.

#include "base/result.h"

namespace vapormesh {
using base::Error;
using base::Expected;
using base::fail;
using base::failf;
using base::Result;
using base::Unexpected;
}  // namespace vapormesh
