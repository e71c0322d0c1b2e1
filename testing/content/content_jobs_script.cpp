/*
 * Answers the CM job calls for depot keys, manifest request codes and CDN auth tokens from a
 * slimmed copy of the fixtures, held in one shared Answers object that both installed handlers
 * capture. The key handler checks the depot and its app, then applies refusals and key overrides
 * from the options. The service-method handler uses the request's target job name to tell a token
 * request from a request-code call. The two counting helpers read back what the fake CM has
 * received so far, independent of the handlers.
 */
#include "testing/content/content_jobs_script.h"

#include <memory>

#include "steammessages_clientserver_2.pb.h"
#include "steammessages_contentsystem.steamclient.pb.h"
#include "testing/frames/frames.h"

namespace kvtest {

namespace {

// Turns an EMsg into the raw number under which the fake CM registers handlers and records
// received messages.
constexpr std::uint32_t raw(vapormesh::steamlang::EMsg type) { return static_cast<std::uint32_t>(type); }

constexpr int kOk = 1;
constexpr int kAccessDenied = 15;

// Shared by both handlers through a shared_ptr, so it outlives answerContentJobs and stays the
// same for every request.
struct Answers {
  std::vector<ContentFixture> fixtures;
  ContentJobOptions options;

  // Example: with depotApps {{5, 440}} and appId 730, depot 5 belongs to 440 and depot 11 to 730.
  std::uint32_t appOf(std::uint32_t depot) const {
    auto it = options.depotApps.find(depot);
    return it != options.depotApps.end() ? it->second : options.appId;
  }

  // Returns the first fixture of the depot; the key handler uses this one because builds of one
  // depot share a key.
  const ContentFixture* find(std::uint32_t depot) const {
    for (const auto& f : fixtures) {
      if (f.depotId == depot) return &f;
    }
    return nullptr;
  }
  // Of the depot's builds, the one of this manifest.
  const ContentFixture* find(std::uint32_t depot, std::uint64_t manifest) const {
    for (const auto& f : fixtures) {
      if (f.depotId == depot && f.manifestId == manifest) return &f;
    }
    return nullptr;
  }
};

}  // namespace

void answerContentJobs(FakeCm& cm, const std::vector<ContentFixture>& fixtures, ContentJobOptions options) {
  auto answers = std::make_shared<Answers>();
  // Only what the answers need: a fixture's file contents can be large.
  for (const auto& f : fixtures) {
    // Files, containers and other large fields are left out; only ids, request code, branch,
    // password hash and key are kept.
    ContentFixture copy;
    copy.depotId = f.depotId;
    copy.manifestId = f.manifestId;
    copy.requestCode = f.requestCode;
    copy.branch = f.branch;
    copy.branchPasswordHash = f.branchPasswordHash;
    copy.key = f.key;
    answers->fixtures.push_back(std::move(copy));
  }
  answers->options = std::move(options);

  cm.on(raw(vapormesh::steamlang::EMsg_ClientGetDepotDecryptionKey),
        [answers](const CmMessage& m, CmPeer& peer) {
          auto packet = vapormesh::protocol::NewPacket(m.data);
          // A message that does not parse as a packet gets no reply at all.
          if (!packet) return;
          auto request = ProtoBodyOf<CMsgClientGetDepotDecryptionKey>(m.data);
          const auto& options = answers->options;
          const ContentFixture* fixture = answers->find(request.depot_id());
          CMsgClientGetDepotDecryptionKeyResponse reply;
          reply.set_depot_id(request.depot_id());
          int result = kOk;
          // An unknown depot or the wrong app is refused before keyRefusals is consulted, so a
          // listed refusal on an unknown depot still answers AccessDenied.
          if (fixture == nullptr || request.app_id() != answers->appOf(request.depot_id())) {
            result = kAccessDenied;
          } else if (auto refusal = options.keyRefusals.find(request.depot_id());
                     refusal != options.keyRefusals.end()) {
            result = refusal->second;
          }
          reply.set_eresult(result);
          // A key is set only on an OK result; an override replaces the fixture's bytes as they
          // are, e.g. {1, 2, 3}.
          if (result == kOk) {
            auto given = options.keyOverrides.find(request.depot_id());
            const auto& key = given != options.keyOverrides.end() ? given->second : fixture->key;
            reply.set_depot_encryption_key(std::string(key.begin(), key.end()));
          }
          // The reply carries the request's source job id so the client can match it to its
          // pending job.
          peer.send(ProtoReply(vapormesh::steamlang::EMsg_ClientGetDepotDecryptionKeyResponse, reply,
                               packet->SourceJobId()));
        });
  cm.on(raw(vapormesh::steamlang::EMsg_ServiceMethodCallFromClient), [answers](const CmMessage& m,
                                                                               CmPeer& peer) {
    auto packet = vapormesh::protocol::NewPacket(m.data);
    if (!packet) return;
    // Both calls arrive under the same EMsg; only the header's job name is used here to decide
    // which body to read.
    if (packet->ReadProtoMsg<CContentServerDirectory_GetCDNAuthToken_Request>().Header.Proto.target_job_name() ==
        "ContentServerDirectory.GetCDNAuthToken#1") {
      auto asked = packet->ReadProtoMsg<CContentServerDirectory_GetCDNAuthToken_Request>().Body;
      CContentServerDirectory_GetCDNAuthToken_Response reply;
      // Only for the app that has the depot, as Steam checks the license.
      if (answers->options.cdnTokens && asked.app_id() == answers->appOf(asked.depot_id())) {
        // An empty optional leaves the token unset, so the reply goes out with no token rather
        // than as an error.
        if (auto token = answers->options.cdnTokens(asked.depot_id(), asked.host_name())) {
          reply.set_token(token->token);
          reply.set_expiration_time(token->expires);
        }
      }
      peer.send(ProtoReply(vapormesh::steamlang::EMsg_ServiceMethodResponse, reply, packet->SourceJobId()));
      return;
    }
    // Every other service call is read as a request-code call; the job-name check below gives it
    // an empty reply.
    auto msg = packet->ReadProtoMsg<CContentServerDirectory_GetManifestRequestCode_Request>();
    CContentServerDirectory_GetManifestRequestCode_Response reply;
    const ContentFixture* fixture = answers->find(msg.Body.depot_id(), msg.Body.manifest_id());
    // Without a fixture password hash, the request must carry no hash at all; with one, the
    // request's hash must match exactly.
    if (fixture != nullptr &&
        msg.Header.Proto.target_job_name() == "ContentServerDirectory.GetManifestRequestCode#1" &&
        msg.Body.app_id() == answers->appOf(msg.Body.depot_id()) &&
        msg.Body.app_branch() == fixture->branch &&
        (fixture->branchPasswordHash.empty() ? !msg.Body.has_branch_password_hash()
                                             : msg.Body.branch_password_hash() == fixture->branchPasswordHash)) {
      reply.set_manifest_request_code(fixture->requestCode);
    }
    // On any mismatch the reply has no request code, not an error result.
    peer.send(ProtoReply(vapormesh::steamlang::EMsg_ServiceMethodResponse, reply, packet->SourceJobId()));
  });
}

// Counts each key request and each service call, token requests included.
int contentJobRequests(const FakeCm& cm) {
  int count = 0;
  for (const auto& m : cm.received()) {
    if (m.rawType == raw(vapormesh::steamlang::EMsg_ClientGetDepotDecryptionKey) ||
        m.rawType == raw(vapormesh::steamlang::EMsg_ServiceMethodCallFromClient)) {
      ++count;
    }
  }
  return count;
}

std::vector<CContentServerDirectory_GetCDNAuthToken_Request> cdnTokenRequests(const FakeCm& cm) {
  std::vector<CContentServerDirectory_GetCDNAuthToken_Request> out;
  for (const auto& m : cm.received()) {
    if (m.rawType != raw(vapormesh::steamlang::EMsg_ServiceMethodCallFromClient)) continue;
    auto packet = vapormesh::protocol::NewPacket(m.data);
    // Messages that do not parse are skipped rather than counted.
    if (!packet) continue;
    auto msg = packet->ReadProtoMsg<CContentServerDirectory_GetCDNAuthToken_Request>();
    if (msg.Header.Proto.target_job_name() == "ContentServerDirectory.GetCDNAuthToken#1") out.push_back(msg.Body);
  }
  return out;
}

}  // namespace kvtest
