#include "vapormesh/default_handlers.h"

#include <memory>

namespace vapormesh {

DefaultHandlers AddDefaultHandlers(Client& client, WebSettings web) {
  auto auth = std::make_shared<Auth>(client);
  auto social = std::make_shared<Social>(client);
  auto session = std::make_shared<Web>(client, std::move(web));
  auto notifications = std::make_shared<Notifications>(client);
  auto trading = std::make_shared<Trading>(client);
  auto gc = std::make_shared<GameCoordinator>(client);
  // The client owns every handler, so the raw pointers stay valid for as long as they can be called.
  auth->SetWebNonceSink([w = session.get()](const std::string& nonce) { w->SetWebLoginKey(nonce); });
  client.RegisterPacketHandler(auth);
  client.RegisterPacketHandler(social);
  client.RegisterPacketHandler(session);
  client.RegisterPacketHandler(notifications);
  client.RegisterPacketHandler(trading);
  client.RegisterPacketHandler(gc);
  return {auth.get(), social.get(), session.get(), notifications.get(), trading.get(), gc.get()};
}

}  // namespace vapormesh
