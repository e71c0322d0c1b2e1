#include "steam/session.h"

namespace steam {

vapormesh::Result<void> Client::DownloadDepots(std::uint32_t, const std::vector<std::uint32_t>&,
                                               const std::vector<std::uint64_t>&,
                                               const std::filesystem::path&) {
  return vapormesh::fail("not built yet");
}

}  // namespace steam
