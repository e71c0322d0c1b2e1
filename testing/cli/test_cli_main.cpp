// kavrimonde-test-cli: the program's command line (cli::Run, as `kavrimonde <command>` runs it) with
// every peer a loopback fake served by a running kavrimonde-test-bridge. Not installed: the
// program itself has no way to be pointed elsewhere.
//
//   kavrimonde-test-cli --peers FILE --data-dir DIR --steam-dir DIR COMMAND [ARGUMENTS...]
//
// FILE holds the "peers" object of the bridge's GET /test/state (connection manager, Web API,
// content server, maker's host, the test CA and the machine id file). Each run is a process of its
// own, like each `kavrimonde` command: the fakes outlive it, as Steam does. HOME comes from the
// environment (the save-path templates' "<home>").

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/file_io.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
  std::string peersFile, dataDir, steamDir;
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    std::string* target = option == "--peers" ? &peersFile : option == "--data-dir" ? &dataDir
                          : option == "--steam-dir"                                 ? &steamDir
                                                                                    : nullptr;
    if (!target) break;
    *target = argv[i + 1];
  }
  if (peersFile.empty() || dataDir.empty() || steamDir.empty()) {
    fmt::print(stderr, "Usage: kavrimonde-test-cli --peers FILE --data-dir DIR --steam-dir DIR COMMAND...\n");
    return 2;
  }
  auto text = base::readWholeFile(peersFile);
  if (!text) {
    fmt::print(stderr, "Error: cannot read {}\n", peersFile);
    return 2;
  }
  const auto peers = nlohmann::json::parse(*text, nullptr, false);
  if (!peers.is_object()) {
    fmt::print(stderr, "Error: {} is not a JSON object\n", peersFile);
    return 2;
  }
  auto peer = [&](const char* key) { return peers.value(key, std::string()); };

  app::AppSettings settings = app::DefaultAppSettings();
  settings.dataDir = dataDir;
  settings.steamPath = steamDir;
  settings.steamKind = game::SteamKind::kNative;
  settings.steamFound = true;
  settings.catalogueHost = peer("makerHost");
  settings.versionHost = peer("makerHost");
  settings.http = {};
  settings.http.caFile = peer("caFile");
  auto& session = settings.session;
  session.client.cmUrl = peer("cmUrl");
  session.client.extraCaFile = peer("caFile");
  session.client.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  session.webApi.baseUrl = peer("webApiBaseUrl");
  session.webApi.communityOrigin = "https://community.test";
  session.webApi.http.caFile = peer("caFile");
  session.credentials.dataDir = dataDir;
  session.credentials.machineIdFiles = {peer("machineIdFile")};
  session.content.host = peer("contentHost");
  session.content.caFile = peer("caFile");
  session.pollInterval = std::chrono::milliseconds(500);
  // The served files are a few MiB: a cut download keeps its written chunks from 1 MiB on.
  session.resumableFrom = std::uint64_t{1} << 20;
  session.partialRecordEvery = std::uint64_t{256} << 10;
  settings.resolver.manifestUrl = fmt::format("https://{}/manifest.yaml", peer("makerHost"));
  settings.resolver.http.caFile = peer("caFile");
  settings.resolver.dataDir = dataDir;
  settings.discordSocketDir = dataDir + "/no-discord";
  settings.executablePath = dataDir + "/kavrimonde";

  cli::Host host;
  host.dataDir = dataDir;
  host.makeApp = [&settings](app::AppServices services) {
    return std::shared_ptr<app::App>(app::NewApp(settings, std::move(services)));
  };
  const char* noColour = std::getenv("NO_COLOR");
  host.streams.noColour = noColour != nullptr && *noColour != '\0';
  const int code = cli::Run(std::vector<std::string>(argv + i, argv + argc), host);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
