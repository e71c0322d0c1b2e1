#pragma once

#include "vapormesh/auth.h"
#include "vapormesh/client.h"
#include "vapormesh/gamecoordinator.h"
#include "vapormesh/notifications.h"
#include "vapormesh/social.h"
#include "vapormesh/trading.h"
#include "vapormesh/web.h"

namespace vapormesh {

// The default handlers of a client, owned by it and valid while it lives.
struct DefaultHandlers {
  Auth* auth = nullptr;
  Social* social = nullptr;
  Web* web = nullptr;
  Notifications* notifications = nullptr;
  Trading* trading = nullptr;
  GameCoordinator* gameCoordinator = nullptr;
};

// Registers the default handlers in their fixed order (logon, social, web, notifications, trading,
// game coordinator) and wires the logon's web nonce into the web session. Call once, before
// connecting.
DefaultHandlers AddDefaultHandlers(Client& client, WebSettings web = {});

}  // namespace vapormesh
