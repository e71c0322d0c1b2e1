/*
 * Supplies the built-in CM list, which is empty here, and picks one configured entry at random,
 * parsing it as an address.
 */
#include "vapormesh/servers.h"

#include <random>

namespace vapormesh {

std::vector<std::string> CMServers() { return {}; }

Result<netutil::PortAddr> GetRandomCM(const std::vector<std::string>& servers) {
  if (servers.empty()) return fail("no CM servers configured");
  // One engine per thread, seeded once.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, servers.size() - 1);
  auto addr = netutil::ParsePortAddr(servers[pick(random)]);
  if (!addr) return fail("invalid address in CMServers slice");
  return *addr;
}

}  // namespace vapormesh
