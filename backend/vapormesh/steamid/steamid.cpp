/*
 * Formats a SteamId as text: either the plain decimal value, or the STEAM_ display form for
 * individual accounts.
 */
#include "vapormesh/steamid/steamid.h"

#include <fmt/format.h>

namespace vapormesh::steamid {

std::string SteamId::ToString() const { return fmt::format("{}", value_); }

std::string SteamId::String() const {
  const int32_t type = GetAccountType();
  if (type != 0 && type != kTypeIndividual) return ToString();
  const uint32_t id = GetAccountId();
  const int32_t universe = GetAccountUniverse();
  // Universes 0 and 1 both print as 0. For example, universe 1 and id 12345 give STEAM_0:1:6172.
  if (universe == 0 || universe == 1) return fmt::format("STEAM_0:{}:{}", id & 1, id >> 1);
  return fmt::format("STEAM_{}:{}:{}", universe, id & 1, id >> 1);
}

}  // namespace vapormesh::steamid
