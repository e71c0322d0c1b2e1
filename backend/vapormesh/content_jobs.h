#pragma once

// The CM job calls a depot download needs, made over a logged-on Client, and the manifest fetch
// that uses one of them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "steammessages_clientserver_appinfo.pb.h"
#include "vapormesh/cdn.h"
#include "vapormesh/client.h"
#include "vapormesh/manifest.h"
#include "vapormesh/result.h"

namespace vapormesh {

// "ContentServerDirectory.GetManifestRequestCode#1"; a reply without a code is an error.
Result<std::uint64_t> GetManifestRequestCode(Client& client, std::uint32_t app, std::uint32_t depot,
                                             std::uint64_t manifest, const std::optional<std::string>& branch,
                                             const std::optional<std::string>& branchPasswordHash);

// The request code, then the manifest from the content server.
Result<Manifest> GetManifest(Client& client, const ContentClient& content, std::uint32_t app,
                             std::uint32_t depot, std::uint64_t manifest,
                             const std::optional<std::string>& branch,
                             const std::optional<std::string>& branchPasswordHash);

// A refused request (a result other than OK, or no key) is an error naming the result.
Result<std::vector<std::uint8_t>> GetDepotDecryptionKey(Client& client, std::uint32_t app,
                                                        std::uint32_t depot);

// The first reply to a product-information request for one app.
Result<CMsgClientPICSProductInfoResponse> GetProductInfo(Client& client, std::uint32_t app);

// Chunks are fetched without a content-server token.
inline std::string GetCDNAuthToken(std::uint32_t /*app*/, std::uint32_t /*depot*/,
                                   const std::string& /*host*/) {
  return {};
}

}  // namespace vapormesh
