#include "testing/cm/product_info_script.h"

#include <charconv>
#include <system_error>

#include "base/file_io.h"
#include "steammessages_clientserver_appinfo.pb.h"
#include "testing/frames/frames.h"

namespace kvtest {

namespace {

constexpr std::uint32_t raw(vapormesh::steamlang::EMsg type) { return static_cast<std::uint32_t>(type); }

}  // namespace

std::uint64_t fakeAccessToken(std::uint32_t app) { return 0x5eed000000000000ull ^ (std::uint64_t{app} * 2654435761u) ^ 1; }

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
    if (err != std::errc() || end != stem.data() + stem.size() || app == 0) continue;
    auto text = base::readWholeFile(it->path());
    if (!text) return base::failf("cannot read {}", it->path().string());
    answers.texts[app] = std::move(*text);
  }
  return answers;
}

std::shared_ptr<ProductInfoCounts> answerProductInfo(FakeCm& cm, ProductInfoAnswers answers) {
  auto counts = std::make_shared<ProductInfoCounts>();
  auto shared = std::make_shared<const ProductInfoAnswers>(std::move(answers));
  cm.on(raw(vapormesh::steamlang::EMsg_ClientPICSAccessTokenRequest),
        [shared, counts](const CmMessage& m, CmPeer& peer) {
          ++counts->tokenRequests;
          auto packet = vapormesh::protocol::NewPacket(m.data);
          if (!packet) return;
          auto request = ProtoBodyOf<CMsgClientPICSAccessTokenRequest>(m.data);
          CMsgClientPICSAccessTokenResponse reply;
          for (std::uint32_t app : request.appids()) {
            if (shared->texts.contains(app) && !shared->publicApps.contains(app)) {
              auto* token = reply.add_app_access_tokens();
              token->set_appid(app);
              token->set_access_token(fakeAccessToken(app));
            } else {
              reply.add_app_denied_tokens(app);
            }
          }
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
            app->set_change_number(1000 + wanted.appid() % 1000);
            const bool needsToken = !shared->publicApps.contains(wanted.appid());
            if (needsToken && wanted.access_token() != fakeAccessToken(wanted.appid())) {
              app->set_missing_token(true);
              continue;
            }
            std::string buffer = text->second;
            buffer.push_back('\0');
            app->set_size(static_cast<std::uint32_t>(buffer.size()));
            app->set_buffer(std::move(buffer));
          }
          peer.send(ProtoReply(vapormesh::steamlang::EMsg_ClientPICSProductInfoResponse, reply,
                               packet->SourceJobId()));
        });
  return counts;
}

}  // namespace kvtest
