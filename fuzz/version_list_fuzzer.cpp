// A pasted list of builds: no input may crash, hang or take unbounded memory, and every version that
// comes out has what an add needs (a depot per manifest, digits only, a line for every depot).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/version_list.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const app::VersionList list = app::parseVersionList(text, 585420);
  int last = 0;
  for (const auto& p : list.problems) {
    check(p.line >= last && !p.text.empty());
    last = p.line;
  }
  for (const auto& v : list.versions) {
    check(!v.name.empty() && !v.branch.empty() && v.line >= 1);
    check(!v.depotIds.empty() && v.depotIds.size() == v.manifestIds.size() && v.depotIds.size() == v.depotLines.size());
    for (std::size_t i = 0; i < v.depotIds.size(); ++i) {
      check(digits(v.depotIds[i]) && digits(v.manifestIds[i]) && v.depotLines[i] >= 1);
    }
  }
  return 0;
}
