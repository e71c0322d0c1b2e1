#include "vapormesh/default_handlers.h"

#include <memory>

namespace vapormesh {

DefaultHandlers AddDefaultHandlers(Client& client, WebSettings web) {
  auto auth = std::make_shared<Auth>(client);
  auto session = std::make_shared<Web>(client, std::move(web));
  // The client owns both, so the raw pointer stays valid for as long as Auth can call it.
  auth->SetWebNonceSink([w = session.get()](const std::string& nonce) { w->SetWebLoginKey(nonce); });
  client.RegisterPacketHandler(auth);
  client.RegisterPacketHandler(session);
  return {auth.get(), session.get()};
}

}  // namespace vapormesh
