// The program in a kill test: builds the App over a test world and plays version 2.4 of
// Trailmakers (its executable named by the test), ending itself with SIGKILL right after the given
// step of the session.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/play_fixture_testing.h"

int main(int argc, char** argv) {
  using namespace app::testing;
  if (argc != 4) return 2;
  const fs::path root = argv[1];
  const int killAt = std::stoi(argv[2]);
  const std::string executable = argv[3];
  app::PlayOptions options;
  options.timings = fastTimings();
  options.onStep = [killAt](app::PlayStep s) {
    if (static_cast<int>(s) == killAt) ::kill(::getpid(), SIGKILL);
  };
  app::AppServices services;
  app::addPlayServices(services, options);
  auto application = app::NewApp(playSettingsAt(root), services);
  if (!AppAccess::resolver(*application).WaitUntilLoaded(60s)) return 3;
  const fs::path version = root / "data/Downloads" / kGame / kVersion;
  auto r = application->operations().Call(
      "PlayVersion", app::Json::array({kAppId, kGame, kVersion, version.string(), executable}));
  if (!r) std::fprintf(stderr, "%s\n", r.error().text().c_str());
  return r ? 0 : 1;
}
