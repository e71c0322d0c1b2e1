#include "vapormesh/content_jobs.h"

#include <memory>

#include "steammessages_clientserver_2.pb.h"
#include "steammessages_contentsystem.steamclient.pb.h"
#include "vapormesh/protocol/msg.h"

namespace vapormesh {

namespace {

template <class Request, class Reply>
Result<Reply> call(Client& client, steamlang::EMsg type, Request body, const char* jobName = nullptr) {
  auto message = std::make_unique<protocol::ClientMsgProtobuf<Request>>(
      protocol::NewClientMsgProtobuf(type, std::move(body)));
  if (jobName != nullptr) message->Header.Proto.set_target_job_name(jobName);
  auto packet = client.CallJob(std::move(message));
  if (!packet) return fail(std::move(packet).error());
  return packet->template ReadProtoMsg<Reply>().Body;
}

}  // namespace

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
  if (!reply->has_manifest_request_code()) return fail("no request code");
  return reply->manifest_request_code();
}

Result<Manifest> GetManifest(Client& client, const ContentClient& content, std::uint32_t app,
                             std::uint32_t depot, std::uint64_t manifest,
                             const std::optional<std::string>& branch,
                             const std::optional<std::string>& branchPasswordHash) {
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
  if (result != steamlang::EResult_OK || reply->depot_encryption_key().empty()) {
    return failf("depot key refused: {}", steamlang::String(result));
  }
  const std::string& key = reply->depot_encryption_key();
  return std::vector<std::uint8_t>(key.begin(), key.end());
}

Result<CMsgClientPICSProductInfoResponse> GetProductInfo(Client& client, std::uint32_t app) {
  CMsgClientPICSProductInfoRequest request;
  request.add_apps()->set_appid(app);
  return call<CMsgClientPICSProductInfoRequest, CMsgClientPICSProductInfoResponse>(
      client, steamlang::EMsg_ClientPICSProductInfoRequest, std::move(request));
}

}  // namespace vapormesh
