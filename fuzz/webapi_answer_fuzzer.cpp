// The Web API's sign-in answers (JSON from the network): no input may crash, hang or take unbounded
// memory in any of the decoders.

#include <cstddef>
#include <cstdint>
#include <string>

#include "steam/webapi_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  (void)steam::DecodeRSAKeyAnswer(body);
  (void)steam::DecodeBeginAuthAnswer(body);
  (void)steam::DecodeQRAuthAnswer(body);
  (void)steam::DecodePollAuthAnswer(body);
  return 0;
}
