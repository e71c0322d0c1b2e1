// Steam's local text files and the registry tool's output: no input may crash or hang a parser.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "game/manager.h"
#include "steam/library.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& p : game::parseLibraryFolderPaths(text)) {
    if (p.empty()) __builtin_trap();
  }
  (void)steam::parseLibraryFolderLines(text);
  if (auto path = game::parseRegInstallPath(text); path && path->empty()) __builtin_trap();
  return 0;
}
