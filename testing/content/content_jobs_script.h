#pragma once

// Answers the CM job calls a depot download makes (depot key, manifest request code, CDN auth token) for the
// depots of a fake content server, so a test needs no CM script of its own for them.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <optional>
#include <vector>

#include "steammessages_contentsystem.steamclient.pb.h"
#include "testing/cm/fake_cm.h"
#include "testing/content/fake_content_server.h"

namespace kvtest {

struct ContentJobOptions {
  // Requests for another app are refused (key) or get no code (request code).
  std::uint32_t appId = 730;
  // A depot listed here has its key request refused with this result (15 = AccessDenied, ...).
  std::map<std::uint32_t, int> keyRefusals;
  // A depot listed here gets this key (OK result) instead of its fixture's, e.g. one of a wrong length.
  std::map<std::uint32_t, std::vector<std::uint8_t>> keyOverrides;
  // Depots of other apps: a depot listed here belongs to that app instead of appId.
  std::map<std::uint32_t, std::uint32_t> depotApps = {};
  // Answers GetCDNAuthToken for a depot of its app on a host (none: no token; unset: every request
  // gets none), e.g. a fake content server's IssueCdnToken.
  std::function<std::optional<FakeContentServer::CdnToken>(std::uint32_t depot, const std::string& host)> cdnTokens = {};
};

// Installs scripts on cm for the key and request-code calls. A depot not among fixtures has its key
// refused (AccessDenied); a request code is given only for a fixture's own depot and manifest asked
// with the fixture's branch (and its password hash, none for a branch without one). The scripts keep their own copies of the arguments.
void answerContentJobs(FakeCm& cm, const std::vector<ContentFixture>& fixtures,
                       ContentJobOptions options = {});

// The number of key requests and request-code calls cm received so far.
int contentJobRequests(const FakeCm& cm);
// The GetCDNAuthToken requests cm received so far.
std::vector<CContentServerDirectory_GetCDNAuthToken_Request> cdnTokenRequests(const FakeCm& cm);

}  // namespace kvtest
