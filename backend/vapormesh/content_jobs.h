#pragma once

// The CM job calls a depot download needs, made over a logged-on Client, and the manifest fetch
// that uses one of them; also the app's product information (access token, then the app info text).

#include <cstddef>
#include <cstdint>
#include <functional>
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

// The first reply to a product-information request for one app (with its access token when not 0).
Result<CMsgClientPICSProductInfoResponse> GetProductInfo(Client& client, std::uint32_t app,
                                                         std::uint64_t accessToken = 0);

// The app's access token; 0 when Steam denies one (the app's public information needs none).
Result<std::uint64_t> GetPICSAccessToken(Client& client, std::uint32_t app);

// Larger app info than this is refused: the largest apps Steam has stay far below it.
inline constexpr std::size_t kMaxAppInfoBytes = 16u * 1024 * 1024;

struct AppInfoText {
  std::uint32_t changeNumber = 0;
  std::string text;  // the app's KeyValues text, without the NUL that ends Steam's buffer
};

// Fetches an HTTPS address whole, refusing a body over maxBytes.
using AppInfoDownload = std::function<Result<std::string>(const std::string& url, std::size_t maxBytes)>;

// "https://<http_host>/appinfo/<app>/sha/<sha in lower-case hex>.txt.gz": where an answer without an
// inline buffer leaves the app's text, gzip-compressed.
std::string appInfoUrl(std::string_view httpHost, std::uint32_t app, std::string_view sha);

// The access token, then the product information with it: the app's KeyValues text. When the answer
// carries no buffer but an http_host, the text is fetched through download from there (at most
// kMaxAppInfoBytes compressed and unpacked) and must have the SHA-1 the answer gave. An answer that
// lacks the app, names it unknown, still wants a token or carries no text is an error.
Result<AppInfoText> GetAppInfoText(Client& client, std::uint32_t app, const AppInfoDownload& download = {});

// "ContentServerDirectory.GetCDNAuthToken#1": the token a content server wants for the app's depot
// on that host, with its expiry. A reply without a token is an error (access_denied).
Result<CdnAuthToken> GetCDNAuthToken(Client& client, std::uint32_t app, std::uint32_t depot,
                                     const std::string& host);

}  // namespace vapormesh
