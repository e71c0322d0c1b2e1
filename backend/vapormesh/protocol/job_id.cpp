/*
 * Renders a JobId as decimal text, or "(none)" when unset.
 */
#include "vapormesh/protocol/job_id.h"

#include <fmt/format.h>

namespace vapormesh::protocol {

std::string JobId::String() const { return IsNone() ? std::string("(none)") : fmt::format("{}", value_); }

}  // namespace vapormesh::protocol
