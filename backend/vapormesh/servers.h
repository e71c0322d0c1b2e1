#pragma once

// The fallback list of connection managers for TCP, used when the CM directory gives none.

#include <string>
#include <vector>

#include "vapormesh/netutil/addr.h"
#include "vapormesh/result.h"

namespace vapormesh {

// "a.b.c.d:port" entries. Empty in this build: no CM addresses are built in, so a user of the TCP
// transport either reaches the directory or configures a list (ClientSettings::cmServers).
std::vector<std::string> CMServers();

// One entry of `servers`, picked uniformly at random. An empty list fails with "no CM servers
// configured"; an entry that is not an address with "invalid address in CMServers slice".
Result<netutil::PortAddr> GetRandomCM(const std::vector<std::string>& servers);

}  // namespace vapormesh
