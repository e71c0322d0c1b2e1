/*
 * Implements the CM job calls declared in the header. Each one fills a protobuf request and sends
 * it through the call helper below, which waits for the reply through Client::CallJob and parses
 * its body. GetManifest feeds the request code into the content client's manifest fetch.
 * GetAppInfoText feeds the access token into the product-info request; when the text is not
 * inline, it downloads the text, gunzips it and checks its SHA-1. Every error from an earlier step
 * is returned before the next request is made, and is often rewrapped with the app number.
 */
#include "vapormesh/content_jobs.h"

#include <chrono>
#include <memory>
#include <string_view>

#include <openssl/evp.h>
#include <zlib.h>

#include "steammessages_clientserver_2.pb.h"
#include "steammessages_contentsystem.steamclient.pb.h"
#include "vapormesh/protocol/msg.h"

namespace vapormesh {

namespace {

// Request and Reply must be the protobuf types of the message sent and the message answered.
// Service-method calls pass EMsg_ServiceMethodCallFromClient and name the method in jobName; plain
// client messages pass no name, so no target job name is set. A failed CallJob returns its error
// unchanged; otherwise the reply packet's body is parsed as Reply.
template <class Request, class Reply>
Result<Reply> call(Client& client, steamlang::EMsg type, Request body, const char* jobName = nullptr) {
  auto message = std::make_unique<protocol::ClientMsgProtobuf<Request>>(
      protocol::NewClientMsgProtobuf(type, std::move(body)));
  if (jobName != nullptr) message->Header.Proto.set_target_job_name(jobName);
  auto packet = client.CallJob(std::move(message));
  if (!packet) return fail(std::move(packet).error());
  return packet->template ReadProtoMsg<Reply>().Body;
}

// Each byte becomes two lower-case digits, high nibble first: byte 0xA7 gives "a7", so a 20-byte
// SHA-1 gives 40 characters. Reading through unsigned char keeps c >> 4 within 0..15 for bytes
// above 0x7F.
std::string hexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// A whole gzip stream, refusing output beyond cap.
Result<std::string> gunzip(std::string_view input, std::size_t cap) {
  z_stream zs{};
  // Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer rather than a raw zlib
  // stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail("cannot start gzip stream");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  char chunk[64 * 1024];
  int rc = Z_OK;
  // Each pass hands inflate a fresh 64 KiB output buffer. Output space is therefore never the
  // shortage, so Z_BUF_ERROR can only mean the input ended before the gzip trailer.
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = rc == Z_BUF_ERROR ? "unexpected end of gzip stream" : (zs.msg ? zs.msg : "corrupt gzip stream");
      inflateEnd(&zs);
      return fail(why);
    }
    const std::size_t produced = sizeof chunk - zs.avail_out;
    // The cap is checked before appending, so out never grows past cap. For example, with a cap of
    // 16 MiB, 10 bytes left under it and 64 KiB just produced, the stream is refused. Each exit
    // calls inflateEnd so zlib's state is freed.
    if (out.size() + produced > cap) {
      inflateEnd(&zs);
      return failf("unpacked size exceeds {} bytes", cap);
    }
    out.append(chunk, produced);
  }
  inflateEnd(&zs);
  return out;
}

// Returns the raw 20-byte digest, not hex, so it compares directly with the sha field of the
// answer. On failure it returns an empty string, which never equals the 20-byte sha required
// earlier, so that check then fails.
std::string sha1(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

std::string appInfoUrl(std::string_view httpHost, std::uint32_t app, std::string_view sha) {
  return fmt::format("https://{}/appinfo/{}/sha/{}.txt.gz", httpHost, app, hexLower(sha));
}

// Branch and password hash go into the request only when given; absent optionals leave those
// fields unset.
Result<std::uint64_t> GetManifestRequestCode(Client& client, std::uint32_t app, std::uint32_t depot,
                                             std::uint64_t manifest, const std::optional<std::string>& branch,
                                             const std::optional<std::string>& branchPasswordHash) {
  CContentServerDirectory_GetManifestRequestCode_Request request;
  request.set_app_id(app);
  request.set_depot_id(depot);
  request.set_manifest_id(manifest);
  if (branch) request.set_app_branch(*branch);
  if (branchPasswordHash) request.set_branch_password_hash(*branchPasswordHash);
  auto reply = call<CContentServerDirectory_GetManifestRequestCode_Request,
                    CContentServerDirectory_GetManifestRequestCode_Response>(
      client, steamlang::EMsg_ServiceMethodCallFromClient, std::move(request),
      "ContentServerDirectory.GetManifestRequestCode#1");
  if (!reply) return fail(std::move(reply).error());
  // Steam gives none for a build the publisher deleted, one the account has no license for, or a
  // manifest of another branch.
  if (!reply->has_manifest_request_code()) return fail(base::ErrorKind::kUnavailable, "no request code");
  return reply->manifest_request_code();
}

Result<CdnAuthToken> GetCDNAuthToken(Client& client, std::uint32_t app, std::uint32_t depot,
                                     const std::string& host) {
  CContentServerDirectory_GetCDNAuthToken_Request request;
  request.set_depot_id(depot);
  request.set_host_name(host);
  request.set_app_id(app);
  auto reply = call<CContentServerDirectory_GetCDNAuthToken_Request, CContentServerDirectory_GetCDNAuthToken_Response>(
      client, steamlang::EMsg_ServiceMethodCallFromClient, std::move(request),
      "ContentServerDirectory.GetCDNAuthToken#1");
  if (!reply) return fail(std::move(reply).error());
  if (reply->token().empty()) return failf(base::ErrorKind::kAccessDenied, "Steam gave no CDN auth token for depot {}", depot);
  // The expiry comes in seconds since the epoch. A zero expiration_time leaves expires as
  // CdnAuthToken sets it by default.
  CdnAuthToken out;
  out.token = reply->token();
  if (reply->expiration_time() != 0) {
    out.expires = std::chrono::system_clock::time_point(std::chrono::seconds(reply->expiration_time()));
  }
  return out;
}

Result<Manifest> GetManifest(Client& client, const ContentClient& content, std::uint32_t app,
                             std::uint32_t depot, std::uint64_t manifest,
                             const std::optional<std::string>& branch,
                             const std::optional<std::string>& branchPasswordHash) {
  // The content server is asked only once a code has come back; a missing code, kUnavailable, ends
  // the call here.
  auto code = GetManifestRequestCode(client, app, depot, manifest, branch, branchPasswordHash);
  if (!code) return fail(std::move(code).error());
  return content.GetManifestWithCode(depot, manifest, *code);
}

Result<std::vector<std::uint8_t>> GetDepotDecryptionKey(Client& client, std::uint32_t app,
                                                        std::uint32_t depot) {
  CMsgClientGetDepotDecryptionKey request;
  request.set_depot_id(depot);
  request.set_app_id(app);
  auto reply = call<CMsgClientGetDepotDecryptionKey, CMsgClientGetDepotDecryptionKeyResponse>(
      client, steamlang::EMsg_ClientGetDepotDecryptionKey, std::move(request));
  if (!reply) return fail(std::move(reply).error());
  const auto result = static_cast<steamlang::EResult>(reply->eresult());
  // An OK result that carries an empty key is refused like any other result. The error names the
  // result, for example the AccessDenied text the tests expect for 15.
  if (result != steamlang::EResult_OK || reply->depot_encryption_key().empty()) {
    return failf("depot key refused: {}", steamlang::String(result));
  }
  const std::string& key = reply->depot_encryption_key();
  return std::vector<std::uint8_t>(key.begin(), key.end());
}

Result<CMsgClientPICSProductInfoResponse> GetProductInfo(Client& client, std::uint32_t app,
                                                         std::uint64_t accessToken) {
  CMsgClientPICSProductInfoRequest request;
  auto* entry = request.add_apps();
  entry->set_appid(app);
  // A token of 0 means none, so the field is left unset rather than sent as 0.
  if (accessToken != 0) entry->set_access_token(accessToken);
  return call<CMsgClientPICSProductInfoRequest, CMsgClientPICSProductInfoResponse>(
      client, steamlang::EMsg_ClientPICSProductInfoRequest, std::move(request));
}

Result<std::uint64_t> GetPICSAccessToken(Client& client, std::uint32_t app) {
  CMsgClientPICSAccessTokenRequest request;
  request.add_appids(app);
  auto reply = call<CMsgClientPICSAccessTokenRequest, CMsgClientPICSAccessTokenResponse>(
      client, steamlang::EMsg_ClientPICSAccessTokenRequest, std::move(request));
  if (!reply) return fail(std::move(reply).error());
  for (const auto& token : reply->app_access_tokens()) {
    if (token.appid() == app) return token.access_token();
  }
  // When the reply lists no token for this app, 0 is returned as success rather than an error.
  // GetAppInfoText then asks for product info without a token.
  return std::uint64_t{0};
}

Result<AppInfoText> GetAppInfoText(Client& client, std::uint32_t app, const AppInfoDownload& download) {
  auto token = GetPICSAccessToken(client, app);
  if (!token) return failf("failed to get access token for app {}: {}", app, token.error());
  auto reply = GetProductInfo(client, app, *token);
  if (!reply) return failf("failed to get product info for app {}: {}", app, reply.error());
  // Unknown app ids are checked before the app entries, so an unknown app gives kNotFound even if
  // the answer also lists an entry for it.
  for (std::uint32_t unknown : reply->unknown_appids()) {
    if (unknown == app) return failf(base::ErrorKind::kNotFound, "steam does not know app {}", app);
  }
  for (const auto& info : reply->apps()) {
    if (info.appid() != app) continue;
    if (info.missing_token()) return failf("product info for app {} needs an access token", app);
    std::string fetched;
    std::string_view text = info.buffer();
    // Only an empty inline buffer together with a non-empty http_host leads to the download. An
    // empty buffer without a host falls through to the "carries no app info" error.
    if (text.empty() && reply->has_http_host() && !reply->http_host().empty()) {
      // A large app's text is not inline: it lies on Steam's HTTP host under its SHA-1.
      if (!download) return failf("product info for app {} is only on {}, and nothing may fetch it", app, reply->http_host());
      if (info.sha().size() != 20) return failf("product info for app {} names no sha-1 to fetch it by", app);
      // A host containing any of / ? # @ space or backslash is refused. That keeps the host from
      // adding a path, query, fragment or user part to the URL built from it.
      if (reply->http_host().find_first_of("/?#@ \\") != std::string::npos) {
        return failf("product info for app {} names an odd http host", app);
      }
      const std::string url = appInfoUrl(reply->http_host(), app, info.sha());
      auto body = download(url, kMaxAppInfoBytes);
      if (!body) return failf("failed to get product info for app {} from {}: {}", app, url, body.error());
      // The same cap limits both the compressed body and the unpacked text, each at
      // kMaxAppInfoBytes.
      auto unpacked = gunzip(*body, kMaxAppInfoBytes);
      if (!unpacked) return failf("product info for app {} from {} does not unpack: {}", app, url, unpacked.error());
      if (sha1(*unpacked) != info.sha()) return failf("product info for app {} from {} does not have its sha-1", app, url);
      fetched = std::move(*unpacked);
      // text now views fetched, which lives until the function returns.
      text = fetched;
    }
    // The limit is checked before trailing NULs are trimmed, so they count toward it. A buffer of
    // kMaxAppInfoBytes + 1 bytes is refused even if its last byte is a NUL.
    if (text.size() > kMaxAppInfoBytes) {
      return failf("product info for app {} is {} bytes, over the limit of {}", app, text.size(), kMaxAppInfoBytes);
    }
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    // A buffer that was empty, or held only NULs, ends up here.
    if (text.empty()) return failf("product info for app {} carries no app info", app);
    return AppInfoText{info.change_number(), std::string(text)};
  }
  return failf("product info answer lacks app {}", app);
}

}  // namespace vapormesh
