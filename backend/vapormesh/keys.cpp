/*
 * Looks up a universe's DER key in a CM key table and parses it, prefixing parse errors with the
 * universe's name.
 */
#include "vapormesh/keys.h"

namespace vapormesh {

std::vector<std::uint8_t> PublicUniverseKey() { return {}; }

CMKeyTable DefaultCMKeys() { return {{steamlang::EUniverse_Public, PublicUniverseKey()}}; }

Result<cryptoutil::RSAPublicKey> GetPublicKey(steamlang::EUniverse universe, const CMKeyTable& table) {
  auto it = table.find(universe);
  // An absent universe and an entry with no bytes fail alike, before the parser runs.
  if (it == table.end() || it->second.empty())
    return failf("no CM public key for {}", steamlang::String(universe));
  auto key = cryptoutil::ParseASN1RSAPublicKey(it->second);
  if (!key) return failf("CM public key for {}: {}", steamlang::String(universe), key.error());
  return key;
}

}  // namespace vapormesh
