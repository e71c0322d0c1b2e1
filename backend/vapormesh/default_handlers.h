#pragma once

#include "vapormesh/auth.h"
#include "vapormesh/client.h"
#include "vapormesh/web.h"

namespace vapormesh {

// The default handlers of a client, owned by it and valid while it lives.
struct DefaultHandlers {
  Auth* auth = nullptr;
  Web* web = nullptr;
};

// Registers the default handlers in their fixed order (logon, social, web, notifications, trading,
// game coordinator; those not in the library yet are skipped) and wires the logon's web nonce into
// the web session. Call once, before connecting.
DefaultHandlers AddDefaultHandlers(Client& client, WebSettings web = {});

}  // namespace vapormesh
