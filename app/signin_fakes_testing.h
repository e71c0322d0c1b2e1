#pragma once

// A Web API and a connection manager that signs every logon in, wired into an App's settings: where
// tests of operations that need a signed-in session start from.

#include <chrono>
#include <cstdint>

#include "app/app.h"
#include "steammessages_clientserver_login.pb.h"
#include "testing/cm/fake_cm.h"
#include "testing/frames/frames.h"
#include "testing/http/fake_auth_service.h"
#include "testing/tls/test_pki.h"

namespace app::testing {

struct SignInFakes {
  SignInFakes() {
    cm.setDecoder(kvtest::DecodeFrame);
    cm.on(static_cast<std::uint32_t>(vapormesh::steamlang::EMsg_ClientLogon),
          [](const kvtest::CmMessage&, kvtest::CmPeer& peer) {
            CMsgClientLogonResponse response;
            response.set_eresult(1);
            peer.send(kvtest::ProtoFrame(vapormesh::steamlang::EMsg_ClientLogOnResponse, response));
          });
  }
  void wire(AppSettings& s) const {
    const auto ca = kvtest::testPki().caCertFile;
    s.session.client.cmUrl = cm.url();
    s.session.client.extraCaFile = ca;
    s.session.webApi.baseUrl = auth.baseUrl();
    s.session.webApi.communityOrigin = "https://community.test";
    s.session.webApi.http.caFile = ca;
    s.session.pollInterval = std::chrono::milliseconds(10);
  }

  kvtest::FakeAuthService auth;
  kvtest::FakeCm cm;
};

}  // namespace app::testing
