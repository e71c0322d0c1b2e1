#pragma once

// SignInFakes with a content server holding the given depots, whose keys and request codes the
// connection manager hands out: where tests of downloads start from.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "app/signin_fakes_testing.h"
#include "testing/content/content_jobs_script.h"
#include "testing/content/fake_content_server.h"
#include "testing/tls/test_pki.h"

namespace app::testing {

// Depot 11 (manifest 111, request code 1111) of app 730: game.exe over three 4 KiB chunks and readme.txt.
inline kvtest::ContentFixture smallDepot() {
  kvtest::ContentFixture f;
  f.depotId = 11;
  f.manifestId = 111;
  f.requestCode = 1111;
  f.chunkSize = 4096;
  f.files = {{"game.exe", std::string(9000, 'x'), 1, false}, {"readme.txt", "hello\n", 1, false}};
  return f;
}

struct ContentFakes : SignInFakes {
  explicit ContentFakes(std::vector<kvtest::ContentFixture> depots, kvtest::ContentJobOptions options = {})
      : content(std::move(depots)) {
    kvtest::answerContentJobs(cm, content.fixtures(), std::move(options));
  }
  void wire(AppSettings& s) const {
    SignInFakes::wire(s);
    s.session.content.host = content.host();
    s.session.content.caFile = kvtest::testPki().caCertFile;
    s.session.retryDelay = std::chrono::milliseconds(5);
  }
  kvtest::FakeContentServer content;
};

}  // namespace app::testing
