/*
 * Answers a FakeCm's PICS access-token and product-info requests from per-app texts.
 * loadProductInfoFolder fills those texts from <appid>.vdf files, and answerProductInfo installs
 * two scripts that share one read-only copy of the answers and a counter object the caller keeps.
 * The access token handed out by the first script is fakeAccessToken(app), and the second script
 * requires exactly that token for every app that is not public. appInfoFile builds the path and
 * gzip body for an app's text, naming the file by the same SHA-1 that the info reply carries for
 * apps listed in viaHttpHost.
 */
#include "testing/cm/product_info_script.h"

#include <charconv>
#include <system_error>

#include <fmt/core.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "base/file_io.h"
#include "steammessages_clientserver_appinfo.pb.h"
#include "testing/frames/frames.h"

namespace kvtest {

namespace {

// Turns an EMsg into the raw type key that FakeCm::on matches against.
constexpr std::uint32_t raw(vapormesh::steamlang::EMsg type) { return static_cast<std::uint32_t>(type); }

// Returns the 20 raw digest bytes, not hex; appInfoFile hex-encodes them itself, and the info
// reply's sha field takes them as they are.
std::string sha1Of(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string gzipOf(const std::string& data) {
  z_stream zs{};
  // A windowBits value of 16 + MAX_WBITS makes deflate write a gzip header and trailer instead of
  // a zlib one.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Sized from deflateBound plus a margin so that one Z_FINISH call can finish the stream; the
  // string is then cut to total_out.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

AppInfoFile appInfoFile(std::uint32_t app, const std::string& text) {
  std::string buffer = text;
  // The trailing NUL is part of the hashed and compressed bytes, just as the info script adds it
  // before setting size and sha, so both hashes agree for the same text.
  buffer.push_back('\0');
  const std::string sha = sha1Of(buffer);
  std::string hex;
  for (unsigned char c : sha) hex += fmt::format("{:02x}", c);
  return {fmt::format("/appinfo/{}/sha/{}.txt.gz", app, hex), gzipOf(buffer)};
}

// Gives the same value on every call for a given app. The app id is widened to 64 bits before the
// multiply, so the product does not wrap at 32 bits.
std::uint64_t fakeAccessToken(std::uint32_t app) { return 0x5eed000000000000ull ^ (std::uint64_t{app} * 2654435761u) ^ 1; }

// Only files named by a nonzero decimal app id with a .vdf extension are loaded; for example
// 440.vdf is loaded, while 0.vdf, 12a.vdf and notes.txt are skipped. Any listing or read error
// fails the whole load.
base::Result<ProductInfoAnswers> loadProductInfoFolder(const std::filesystem::path& folder) {
  ProductInfoAnswers answers;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return base::failf("cannot list {}: {}", folder.string(), ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return base::failf("cannot list {}: {}", folder.string(), ec.message());
    if (it->path().extension() != ".vdf") continue;
    const std::string stem = it->path().stem().string();
    std::uint32_t app = 0;
    auto [end, err] = std::from_chars(stem.data(), stem.data() + stem.size(), app);
    // The end check rejects names with trailing characters, and an id too large for 32 bits gives
    // result_out_of_range, so that file is skipped.
    if (err != std::errc() || end != stem.data() + stem.size() || app == 0) continue;
    auto text = base::readWholeFile(it->path());
    if (!text) return base::failf("cannot read {}", it->path().string());
    answers.texts[app] = std::move(*text);
  }
  return answers;
}

std::shared_ptr<ProductInfoCounts> answerProductInfo(FakeCm& cm, ProductInfoAnswers answers) {
  auto counts = std::make_shared<ProductInfoCounts>();
  // The answers are moved into one shared const copy that both scripts capture, so they outlive
  // this call. The returned counts are bumped by those scripts.
  auto shared = std::make_shared<const ProductInfoAnswers>(std::move(answers));
  cm.on(raw(vapormesh::steamlang::EMsg_ClientPICSAccessTokenRequest),
        [shared, counts](const CmMessage& m, CmPeer& peer) {
          ++counts->tokenRequests;
          auto packet = vapormesh::protocol::NewPacket(m.data);
          // A message that does not parse as a packet is still counted but gets no reply.
          if (!packet) return;
          auto request = ProtoBodyOf<CMsgClientPICSAccessTokenRequest>(m.data);
          CMsgClientPICSAccessTokenResponse reply;
          for (std::uint32_t app : request.appids()) {
            // Tokens go only to apps that have a text and are not public; public and unknown apps
            // both land in the denied list.
            if (shared->texts.contains(app) && !shared->publicApps.contains(app)) {
              auto* token = reply.add_app_access_tokens();
              token->set_appid(app);
              token->set_access_token(fakeAccessToken(app));
            } else {
              reply.add_app_denied_tokens(app);
            }
          }
          // Addressed to the request's source job id, so the reply pairs with its request.
          peer.send(ProtoReply(vapormesh::steamlang::EMsg_ClientPICSAccessTokenResponse, reply,
                               packet->SourceJobId()));
        });
  cm.on(raw(vapormesh::steamlang::EMsg_ClientPICSProductInfoRequest),
        [shared, counts](const CmMessage& m, CmPeer& peer) {
          ++counts->infoRequests;
          auto packet = vapormesh::protocol::NewPacket(m.data);
          if (!packet) return;
          auto request = ProtoBodyOf<CMsgClientPICSProductInfoRequest>(m.data);
          CMsgClientPICSProductInfoResponse reply;
          for (const auto& wanted : request.apps()) {
            auto text = shared->texts.find(wanted.appid());
            if (text == shared->texts.end()) {
              reply.add_unknown_appids(wanted.appid());
              continue;
            }
            auto* app = reply.add_apps();
            app->set_appid(wanted.appid());
            // For example, app 440 gets 1440 and app 1234 gets 1234.
            app->set_change_number(1000 + wanted.appid() % 1000);
            const bool needsToken = !shared->publicApps.contains(wanted.appid());
            // Public apps skip the token check. A token-bound app sent with a wrong or missing
            // token gets only missing_token, with no size or data.
            if (needsToken && wanted.access_token() != fakeAccessToken(wanted.appid())) {
              app->set_missing_token(true);
              continue;
            }
            std::string buffer = text->second;
            buffer.push_back('\0');
            app->set_size(static_cast<std::uint32_t>(buffer.size()));
            // For these apps the reply carries size and sha but no buffer, plus the host and a
            // minimum size of 1024. appInfoFile gives the matching path and body for the same
            // text.
            if (shared->viaHttpHost.contains(wanted.appid())) {
              app->set_sha(sha1Of(buffer));
              reply.set_http_host(shared->httpHost);
              reply.set_http_min_size(1024);
              continue;
            }
            app->set_buffer(std::move(buffer));
          }
          peer.send(ProtoReply(vapormesh::steamlang::EMsg_ClientPICSProductInfoResponse, reply,
                               packet->SourceJobId()));
        });
  return counts;
}

}  // namespace kvtest
