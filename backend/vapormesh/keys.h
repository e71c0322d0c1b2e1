#pragma once

// The connection managers' RSA public keys, by universe: the TCP key exchange encrypts the session
// key under the key of the universe the CM names, and the web logon under the Public one.

#include <cstdint>
#include <map>
#include <vector>

#include "vapormesh/cryptoutil/rsa.h"
#include "vapormesh/protocol/steamlang/enums.h"
#include "vapormesh/result.h"

namespace vapormesh {

// DER-encoded X.509 SubjectPublicKeyInfo per universe. An empty entry counts as no key.
using CMKeyTable = std::map<steamlang::EUniverse, std::vector<std::uint8_t>>;

// The Public universe's key as this build ships it: empty. Steam's key bytes are not built in; a
// user of the TCP transport or the web logon supplies them through its settings.
std::vector<std::uint8_t> PublicUniverseKey();

// The built-in table: the Public universe with PublicUniverseKey().
CMKeyTable DefaultCMKeys();

// The parsed key of `universe` in `table`; fails with "no CM public key for EUniverse_..." when the
// table has none, or with the parser's text when the bytes are not an RSA key.
Result<cryptoutil::RSAPublicKey> GetPublicKey(steamlang::EUniverse universe,
                                              const CMKeyTable& table = DefaultCMKeys());

}  // namespace vapormesh
