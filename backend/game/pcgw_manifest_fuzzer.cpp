/*
 * Fuzz entry point that feeds arbitrary bytes to the whole-text manifest decoder and, when
 * decoding succeeds, matches each entry's Steam id against "440".
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "game/pcgw_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view yaml(reinterpret_cast<const char*>(data), size);
  auto decoded = game::decodeManifest(yaml);
  if (decoded) {
    for (const auto& [name, entry] : *decoded) {
      (void)game::matchAppID(entry.Steam.ID, "440");
    }
  }
  return 0;
}
