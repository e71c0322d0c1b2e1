// kavrimonde-test-bridge: the real App and the built-in page behind the loopback bridge, with every
// peer a loopback fake (connection manager, content server, Web API, catalogue and version host,
// save-path manifest), for browser tests. Not installed.
//
//   kavrimonde-test-bridge [--data-dir DIR] [--steam-dir DIR] [--home-dir DIR] [--save-manifest FILE]
//                          [--catalogue FILE] [--discord-dir DIR] [--product-info DIR]
//                          [--reconnect-ms N,N,...] [--content-delay-ms N] [--ask-after-ms N]
//
// Each option defaults to a fresh temporary one (removed at the end): the Steam tree then holds
// Trailmakers (app 585420) installed, the catalogue offers it with version "1.9" (depots 585421 and
// 585422, both served by the fake content server, so a download works) and "1.8" (whose manifests
// are not served: its download fails), and the save-path manifest puts its saves in
// "<home>/test-saves/Trailmakers", outside the Steam folder (whose folders are never isolated), so a
// session isolates them. "<home>" is --home-dir: the bridge runs with HOME set to it (the program
// and the games it starts see it), so no test reaches the real user's home; the default one holds
// "test-saves/Trailmakers/slot1.sav" ("modern save"). The content server also serves depot 585423 (manifest
// 4242585423000000003): one 4 MiB file of 64 chunks, "Trailmakers_Data/sharedassets0.assets", which
// no default version asks for. --product-info names a folder of "<appid>.vdf" files, each an
// app's KeyValues text, which the fake CM serves as that app's product information (with an access
// token); in the bridge's own Steam tree each such app is installed (its appmanifest, and its
// install folder with a stand-in of each launch entry's executable), and the fake content server
// serves the public branch's manifest of each of its depots (testing/bridge/product_info holds a
// game absent from the catalogue). --reconnect-ms replaces the waits before a saved login connects
// again (the program's are 5000,15000,60000). --content-delay-ms makes every chunk answer of the
// content server wait N milliseconds (default 0), so that a page can watch a download move and
// cancel it. --free-space-bytes N makes the install folder's file system report N bytes free (a
// download that does not fit, without filling a disk). --ask-after-ms N asks the player whether to
// keep waiting for a game not seen for N ms (the program's wait is 60 s). When ready it prints one line on standard output:
//   KV_BRIDGE_URL=http://127.0.0.1:<port>/?token=<token>
// and runs until SIGTERM/SIGINT or until its standard input closes; a play session running then
// ends as End session ends it before the bridge goes. The App's own lines go to
// standard error, and so does one line per answered request.
//
// Routes: those of shell::LoopbackBridge (page files, POST /bridge/call, GET /bridge/events), and
// these test-only ones, all needing the token in X-Kv-Token like the calls (answers are JSON):
//   POST /test/picker       {"answer": "/some/folder"}  the folder chooser's next answer (queued;
//                                                       an empty queue answers "", a cancel)
//   GET  /test/picker       {"titles": [...]}           titles the chooser was opened with
//   GET  /test/opened       {"folders": [...]}          folders the opener was asked to open
//   POST /test/webapi       the fake Web API's script, every key optional:
//                             "accountName", "password": the accepted account and password
//                               (default "gabe" / "hunter2"),
//                             "confirmation": "none" | "email" | "device" | "mobile"  (Steam Guard
//                               types offered: none, e-mail code, device code, mobile approval;
//                               the session shows its approval prompt for "device"),
//                             "confirmations": [int, ...]  raw guard types instead,
//                             "pendingPolls": n  polls answered without tokens first,
//                             "tokensOnlyAfterCode": true  no tokens until a guard code arrives,
//                             "refusePassword": true  every password is wrong (x-eresult 5),
//                             "beginResult": n  sign-ins are refused with that x-eresult
//                               (84: RateLimitExceeded); 0 or absent: not refused
//   GET  /test/webapi       {"codes": [{"code", "codeType"}], "polls": n, "problems": [...],
//                            "qrSessions": n, "qrChallengeUrl": "..." (empty before a QR sign-in)}
//   POST /test/qr/scan      the Steam app scans the QR code (the page's BeginQRLogin drew it) and
//                           approves: the next poll has tokens
//   POST /test/qr/renew     the next poll renews the challenge (a new QR code to draw)
//   POST /test/cm/offline   {"offline": true}  the fake CM closes every new connection at once
//                           (out of reach; open ones stay), false to come back
//   POST /test/cm/drop      the fake CM drops every connection at once (a lost connection)
//   POST /test/cm/close     the fake CM closes every connection with a close frame
//   POST /test/cm/refuse-logon  {"result": 5}  the next logon is refused with that EResult
//                                              (default 5, InvalidPassword)
//   POST /test/content/offline  {"offline": true}  the fake content server goes away (answers under
//                           way break off, connections are refused), false to come back; a download
//                           cut off by it asks again after 500 ms, 1 s, then every 2 s
//   POST /test/catalogue    {"status": 500, "body": "...", "delayMs": 3000}  what the catalogue
//                           endpoint answers from now on, and after how long (all optional; the
//                           start is 200 with the catalogue at once)
//   POST /test/list         {"path": "/lists/x.json", "status": 200, "body": "..."}  the maker's
//                           host serves that at path from now on (a catalogue of one's own: the
//                           page adds https://<makerHost><path>); status defaults to 200
//   GET  /test/settled      {} once the list's own fetches (product information, an opened game's
//                           build headers) have ended and their events have gone to the page
//   GET  /test/state        {"dataDir", "steamDir", "homeDir", "gameDir", "logons", "cmConnections",
//                            "chunkRequests", "manifestRequests", "productInfoRequests",
//                            "contentDelayMs"}

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "app/app.h"
#include "app/app_access_testing.h"
#include "base/file_io.h"
#include "app/play_session.h"
#include "shell/loopback_bridge.h"
#include "steammessages_clientserver_login.pb.h"
#include "steam/product_info.h"
#include "testing/cm/fake_cm.h"
#include "testing/cm/product_info_script.h"
#include "testing/content/content_jobs_script.h"
#include "testing/content/fake_content_server.h"
#include "testing/frames/frames.h"
#include "testing/http/fake_auth_service.h"
#include "testing/http/fake_https_server.h"
#include "testing/tls/test_pki.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using vapormesh::steamlang::EMsg;

constexpr std::uint32_t kAppId = 585420;
constexpr std::uint32_t kMainDepot = 585421;
constexpr std::uint32_t kSecondDepot = 585422;
constexpr std::uint64_t kMainManifest = 4242585421000000001ull;
constexpr std::uint64_t kSecondManifest = 4242585422000000002ull;
constexpr std::uint32_t kLargeDepot = 585423;
constexpr std::uint64_t kLargeManifest = 4242585423000000003ull;

struct Options {
  std::string dataDir, steamDir, homeDir, saveManifest, catalogue, discordDir, productInfo, reconnectMs, freeSpace;
  long contentDelayMs = 0;
  long askAfterMs = -1;  // unset: the program's
};

// A whole number of milliseconds up to a minute (a longer wait would only make a test hang).
std::optional<long> delayMs(const std::string& text) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 60'000) return std::nullopt;
  return value;
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--content-delay-ms") {
      auto delay = i + 1 < argc ? delayMs(argv[i + 1]) : std::nullopt;
      if (!delay) {
        fmt::print(stderr, "Error: --content-delay-ms needs milliseconds (0 to 60000)\n");
        return std::nullopt;
      }
      o.contentDelayMs = *delay;
      ++i;
      continue;
    }
    if (arg == "--ask-after-ms") {
      auto after = i + 1 < argc ? delayMs(argv[i + 1]) : std::nullopt;
      if (!after) {
        fmt::print(stderr, "Error: --ask-after-ms needs milliseconds (0 to 60000)\n");
        return std::nullopt;
      }
      o.askAfterMs = *after;
      ++i;
      continue;
    }
    std::string* target = arg == "--data-dir"        ? &o.dataDir
                          : arg == "--steam-dir"     ? &o.steamDir
                          : arg == "--home-dir"      ? &o.homeDir
                          : arg == "--save-manifest" ? &o.saveManifest
                          : arg == "--catalogue"     ? &o.catalogue
                          : arg == "--discord-dir"   ? &o.discordDir
                          : arg == "--product-info"  ? &o.productInfo
                          : arg == "--reconnect-ms"  ? &o.reconnectMs
                          : arg == "--free-space-bytes" ? &o.freeSpace
                                                     : nullptr;
    if (!target || i + 1 >= argc) {
      fmt::print(stderr, "Error: unknown option or missing value: {}\n", arg);
      return std::nullopt;
    }
    *target = argv[++i];
  }
  return o;
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The file an option names, or the built-in text when none is named; none (reported) when it
// cannot be read.
std::optional<std::string> optionFileOr(const std::string& path, std::string builtIn) {
  if (path.empty()) return builtIn;
  auto file = base::readWholeFile(path);
  if (!file) fmt::print(stderr, "Error: cannot read {}\n", path);
  return file;
}

std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed = seed * 1664525 + 1013904223;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// The served game: the main depot with the executable and data, the second with extra content.
std::vector<kvtest::ContentFixture> trailmakersDepots() {
  kvtest::ContentFixture main;
  main.depotId = kMainDepot;
  main.manifestId = kMainManifest;
  main.requestCode = 585421585421ull;
  main.key = std::vector<std::uint8_t>(32, 0x58);
  main.chunkSize = 64 * 1024;
  main.files = {
      {"Trailmakers.exe", "MZ" + pattern(150 * 1024, 1), 1, false},
      {"Trailmakers_Data\\level0", pattern(300 * 1024, 2), 1, false},
      {"Trailmakers_Data\\version.txt", "1.9\n", 1, false},
  };
  kvtest::ContentFixture second;
  second.depotId = kSecondDepot;
  second.manifestId = kSecondManifest;
  second.requestCode = 585422585422ull;
  second.key = std::vector<std::uint8_t>(32, 0x22);
  second.chunkSize = 64 * 1024;
  second.filenamesEncrypted = true;
  second.folders = {"Trailmakers_Data\\StreamingAssets"};
  second.files = {{"Trailmakers_Data\\StreamingAssets\\blocks.bin", std::string(200 * 1024, 'b'), 1, false}};
  // One large file of many chunks, so that a page sees a download move inside a file.
  kvtest::ContentFixture large;
  large.depotId = kLargeDepot;
  large.manifestId = kLargeManifest;
  large.requestCode = 585423585423ull;
  large.key = std::vector<std::uint8_t>(32, 0x33);
  large.chunkSize = 64 * 1024;
  std::string assets;
  for (int chunk = 0; chunk < 64; ++chunk) {
    std::string part(64 * 1024, static_cast<char>('a' + chunk % 26));
    part.replace(0, 16, fmt::format("chunk {:10d}", chunk));
    assets += part;
  }
  large.files = {{"Trailmakers_Data\\sharedassets0.assets", std::move(assets), 1, false}};
  return {main, second, large};
}

std::string defaultCatalogue() {
  Json versions = Json::array();
  versions.push_back({{"id", "1.9"},
                      {"name", "Version 1.9 - Two depots"},
                      {"description", "Version 1.9"},
                      {"changelog", "Served by the fake content server."},
                      {"manifestId", std::to_string(kMainManifest)},
                      {"additionalManifestIds", {std::to_string(kSecondManifest)}}});
  versions.push_back({{"id", "1.8"},
                      {"name", "Version 1.8"},
                      {"description", "Version 1.8 (not served: its download fails)"},
                      {"changelog", ""},
                      {"manifestId", "4242585421000000000"},
                      {"additionalManifestIds", {"4242585422000000000"}}});
  Json game = {{"id", "trailmakers"},
               {"name", "Trailmakers"},
               {"appId", std::to_string(kAppId)},
               {"depotId", std::to_string(kMainDepot)},
               {"additionalDepotIds", {std::to_string(kSecondDepot)}},
               {"folderName", "Trailmakers"},
               {"imageUrl", ""},
               {"savePaths", Json::array()},
               {"versions", versions}};
  return Json::array({game}).dump(2);
}

constexpr char kDefaultSaveManifest[] =
    "Trailmakers:\n"
    "  files:\n"
    "    <home>/test-saves/Trailmakers:\n"
    "      tags:\n"
    "        - save\n"
    "  steam:\n"
    "    id: 585420\n";

void writeSteamTree(const fs::path& steam) {
  writeFile(steam / "steamapps" / "libraryfolders.vdf",
            "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() + "\"\n\t}\n}\n");
  writeFile(steam / "steamapps" / "appmanifest_585420.acf",
            "\"AppState\"\n{\n\t\"appid\"\t\t\"585420\"\n\t\"name\"\t\t\"Trailmakers\"\n"
            "\t\"installdir\"\t\t\"Trailmakers\"\n}\n");
  writeFile(steam / "steamapps" / "common" / "Trailmakers" / "Trailmakers.exe", "MZ modern build\n");
  writeFile(steam / "steamapps" / "common" / "Trailmakers" / "Trailmakers_Data" / "version.txt", "2.4\n");
}

// Manifest names use backslashes.
std::string manifestName(std::string_view relative) {
  std::string out(relative);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// The launch executables of an app for one OS, as paths inside the install folder.
std::vector<std::string> executablesFor(const steam::ProductInfo& info, steam::TargetOs os) {
  std::vector<std::string> out;
  for (const auto& e : info.launch) {
    const bool fits = e.osList.empty() || std::find(e.osList.begin(), e.osList.end(), steam::osName(os)) != e.osList.end();
    if (!fits) continue;
    if (auto exe = steam::relativeExecutable(e.executable)) out.push_back(*exe);
  }
  return out;
}

// A stand-in program for an OS: a Windows one starts with "MZ", a Linux one is a script.
std::string standInProgram(steam::TargetOs os, std::uint32_t seed, std::size_t size) {
  if (os == steam::TargetOs::kWindows) return "MZ" + pattern(size, seed);
  // Runs from the install folder past a session's first look (7 s after the swap-in), so a play
  // session sees the game and then its end.
  return "#!/bin/sh\n# stand-in " + std::to_string(seed) + "\nsleep 10\n";
}

// Every branch's build of every depot of the product-info apps that a download could take: one
// manifest each, whose request code only its branch gets, with the depot's launch executables and a
// note of the build.
std::vector<kvtest::ContentFixture> productInfoDepots(const std::map<std::uint32_t, steam::ProductInfo>& apps,
                                                      std::map<std::uint32_t, std::uint32_t>& depotApps) {
  std::vector<kvtest::ContentFixture> out;
  for (const auto& [appId, info] : apps) {
    for (const auto& d : info.depots) {
      if (d.depotFromApp || d.sharedInstall) continue;
      for (const auto& m : d.manifests) {
        std::string build;
        std::int64_t updated = 0;
        for (const auto& b : info.branches) {
          if (b.name != m.branch) continue;
          build = b.buildId;
          updated = b.timeUpdated;
        }
        kvtest::ContentFixture f;
        f.depotId = d.id;
        f.manifestId = m.gid;
        f.branch = m.branch;
        f.requestCode = std::uint64_t{d.id} * 1000003u + out.size();
        // Built when its branch was last set.
        if (updated > 0 && updated <= INT32_MAX) f.creationTime = static_cast<std::uint32_t>(updated);
        f.key = std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(d.id & 0xff));
        f.chunkSize = 64 * 1024;
        for (auto os : {steam::TargetOs::kWindows, steam::TargetOs::kLinux}) {
          if (!d.runsOn(os)) continue;
          for (const auto& exe : executablesFor(info, os)) {
            f.files.push_back({manifestName(exe), standInProgram(os, d.id, 96 * 1024), 1, false});
            if (os != steam::TargetOs::kWindows) f.executables.insert(manifestName(exe));
          }
        }
        f.files.push_back({"build.txt", fmt::format("{} {} depot {}\n", m.branch, build, d.id), 1, false});
        depotApps[d.id] = appId;
        out.push_back(std::move(f));
      }
    }
  }
  return out;
}

// The app as Steam leaves an installed one: its manifest and its install folder with the programs.
void installProductInfoApp(const fs::path& steam, const steam::ProductInfo& info) {
  const std::string folder = info.installDir.empty() ? info.name : info.installDir;
  writeFile(steam / "steamapps" / fmt::format("appmanifest_{}.acf", info.appId),
            fmt::format("\"AppState\"\n{{\n\t\"appid\"\t\t\"{}\"\n\t\"name\"\t\t\"{}\"\n"
                        "\t\"installdir\"\t\t\"{}\"\n}}\n",
                        info.appId, info.name, folder));
  const fs::path game = steam / "steamapps" / "common" / folder;
  for (auto os : {steam::TargetOs::kWindows, steam::TargetOs::kLinux}) {
    for (const auto& exe : executablesFor(info, os)) {
      writeFile(game / exe, os == steam::TargetOs::kWindows ? std::string("MZ modern build\n")
                                                            : std::string("#!/bin/sh\n# modern build\nexit 0\n"));
      if (os == steam::TargetOs::kLinux) fs::permissions(game / exe, fs::perms::owner_exec, fs::perm_options::add);
    }
  }
  writeFile(game / "build.txt", "modern\n");
}

struct CatalogueAnswer {
  std::mutex mutex;
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

class RecordingOpener : public app::FileOpener {
 public:
  base::Result<void> Open(const std::string& path) override {
    std::lock_guard lock(mutex_);
    folders_.push_back(path);
    return {};
  }
  std::vector<std::string> folders() const {
    std::lock_guard lock(mutex_);
    return folders_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> folders_;
};

std::string text(const Json& in, const char* key, const std::string& fallback) {
  auto it = in.find(key);
  return it != in.end() && it->is_string() ? it->get<std::string>() : fallback;
}

base::Result<kvtest::FakeAuthService::Script> webApiScript(const Json& in) {
  kvtest::FakeAuthService::Script s;
  s.accountName = text(in, "accountName", s.accountName);
  s.password = text(in, "password", s.password);
  if (in.value("refusePassword", false)) s.password = std::string("\x01 refused \x01");
  const std::string confirmation = text(in, "confirmation", "device");
  if (confirmation == "none") {
    s.confirmations = {};
  } else if (confirmation == "email") {
    s.confirmations = {2};
  } else if (confirmation == "device") {
    s.confirmations = {3};
  } else if (confirmation == "mobile") {
    s.confirmations = {4};
  } else {
    return base::failf("unknown confirmation {}", confirmation);
  }
  if (auto raw = in.find("confirmations"); raw != in.end()) {
    if (!raw->is_array()) return base::fail("confirmations must be a list of numbers");
    s.confirmations.clear();
    for (const auto& c : *raw) {
      if (!c.is_number_integer()) return base::fail("confirmations must be a list of numbers");
      s.confirmations.push_back(c.get<int>());
    }
  }
  if (auto pending = in.find("pendingPolls"); pending != in.end()) {
    if (!pending->is_number_integer() || pending->get<int>() < 0) return base::fail("pendingPolls must be a count");
    s.pendingPolls = pending->get<int>();
  }
  s.tokensOnlyAfterCode = in.value("tokensOnlyAfterCode", false);
  return s;
}

// "500,1000,2000" as waits; none for an empty or malformed list.
std::optional<std::vector<std::chrono::milliseconds>> parseWaits(const std::string& list) {
  std::vector<std::chrono::milliseconds> out;
  std::size_t start = 0;
  while (start <= list.size() && !list.empty()) {
    const std::size_t end = std::min(list.find(',', start), list.size());
    const std::string item = list.substr(start, end - start);
    if (item.empty() || item.size() > 9 || item.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    out.emplace_back(std::stoll(item));
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The program's data, Steam tree and files in one temporary folder, removed at the end.
struct Scratch {
  fs::path root;
  Scratch() {
    std::string name = (fs::temp_directory_path() / "kv-bridge-XXXXXX").string();
    if (::mkdtemp(name.data())) root = name;
  }
  ~Scratch() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

// Blocks until SIGTERM, SIGINT or the end of standard input.
void waitForTheEnd(int signals) {
  pollfd fds[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  char buffer[256];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (fds[1].revents) {
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  if (!options) return 2;

  // Signals are taken by a descriptor; every thread started below inherits the mask.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  int signals = ::signalfd(-1, &mask, SFD_CLOEXEC);
  if (signals < 0) {
    fmt::print(stderr, "Error: signalfd failed\n");
    return 1;
  }

  Scratch scratch;
  if (scratch.root.empty()) {
    fmt::print(stderr, "Error: cannot make a temporary folder\n");
    return 1;
  }
  const fs::path dataDir = options->dataDir.empty() ? scratch.root / "data" : fs::path(options->dataDir);
  const fs::path steamDir = options->steamDir.empty() ? scratch.root / "steam" : fs::path(options->steamDir);
  const fs::path discordDir = options->discordDir.empty() ? scratch.root / "discord" : fs::path(options->discordDir);
  const fs::path homeDir = options->homeDir.empty() ? scratch.root / "home" : fs::absolute(options->homeDir);
  fs::create_directories(dataDir);
  fs::create_directories(discordDir);
  fs::create_directories(homeDir);
  if (options->steamDir.empty()) writeSteamTree(steamDir);
  if (options->homeDir.empty()) writeFile(homeDir / "test-saves" / "Trailmakers" / "slot1.sav", "modern save\n");
  // "<home>" of the save templates; set before any thread starts, as setenv is not safe beside getenv.
  ::setenv("HOME", homeDir.c_str(), 1);

  auto saveManifestFile = optionFileOr(options->saveManifest, kDefaultSaveManifest);
  if (!saveManifestFile) return 1;
  const std::string saveManifest = std::move(*saveManifestFile);
  auto catalogueFile = optionFileOr(options->catalogue, defaultCatalogue());
  if (!catalogueFile) return 1;
  const std::string catalogue = std::move(*catalogueFile);
  writeFile(scratch.root / "machine-id", "8c1f0e5b7d4e2f8a6b9c0d1e2f3a4b5c\n");

  // Product information served by the fake CM, and the apps it describes.
  kvtest::ProductInfoAnswers productInfo;
  std::map<std::uint32_t, steam::ProductInfo> productApps;
  if (!options->productInfo.empty()) {
    auto loaded = kvtest::loadProductInfoFolder(options->productInfo);
    if (!loaded) {
      fmt::print(stderr, "Error: {}\n", loaded.error().text());
      return 1;
    }
    productInfo = std::move(*loaded);
    for (const auto& [appId, text] : productInfo.texts) {
      auto info = steam::ParseProductInfo(text);
      if (!info) {
        fmt::print(stderr, "Error: {}.vdf: {}\n", appId, info.error().text());
        return 1;
      }
      info->appId = appId;
      if (options->steamDir.empty()) installProductInfoApp(steamDir, *info);
      productApps.emplace(appId, std::move(*info));
    }
  }
  std::map<std::uint32_t, std::uint32_t> depotApps;
  auto served = trailmakersDepots();
  for (auto& f : productInfoDepots(productApps, depotApps)) served.push_back(std::move(f));

  const auto& pki = kvtest::testPki();
  // What the catalogue endpoint answers; a test may change it while the bridge runs. Declared
  // before the fakes, whose handlers use it.
  CatalogueAnswer catalogueAnswer;
  catalogueAnswer.body = catalogue;
  // The fakes outlive the App (declared first, destroyed last).
  kvtest::FakeAuthService webApi;
  kvtest::FakeCm cm;
  kvtest::FakeContentServer content(served);
  const std::chrono::milliseconds contentDelay(options->contentDelayMs);
  content.SetChunkDelay(contentDelay, contentDelay);
  kvtest::FakeHttpsServer maker;

  std::atomic<int> refuseNextLogon{0};
  std::atomic<int> logons{0};
  cm.setDecoder(kvtest::DecodeFrame);
  cm.on(static_cast<std::uint32_t>(vapormesh::steamlang::EMsg_ClientLogon),
        [&](const kvtest::CmMessage&, kvtest::CmPeer& peer) {
          ++logons;
          CMsgClientLogonResponse response;
          const int refused = refuseNextLogon.exchange(0);
          response.set_eresult(refused != 0 ? refused : 1);
          response.set_heartbeat_seconds(9);
          peer.send(kvtest::ProtoFrame(vapormesh::steamlang::EMsg_ClientLogOnResponse, response));
        });
  kvtest::ContentJobOptions jobs;
  jobs.appId = kAppId;
  jobs.depotApps = depotApps;
  kvtest::answerContentJobs(cm, content.fixtures(), jobs);
  auto productInfoCounts = kvtest::answerProductInfo(cm, std::move(productInfo));

  maker.Handle("GET", "/kavrimonde/games.json", [&catalogueAnswer](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(catalogueAnswer.mutex);
    // A slow link: the answer comes after the delay (the lock is not held meanwhile).
    if (const auto delay = catalogueAnswer.delay; delay.count() > 0) {
      lock.unlock();
      std::this_thread::sleep_for(delay);
      lock.lock();
    }
    res.status = catalogueAnswer.status;
    res.set_content(catalogueAnswer.body, "application/json");
  });
  maker.Handle("GET", "/kavrimonde/version.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Json{{"version", std::string(app::kAppVersion)}}.dump(), "application/json");
  });
  maker.Handle("GET", "/manifest.yaml", [saveManifest](const httplib::Request&, httplib::Response& res) {
    res.set_content(saveManifest, "application/yaml");
  });

  app::AppSettings settings = app::DefaultAppSettings();
  settings.dataDir = dataDir.string();
  settings.steamPath = steamDir.string();
  settings.steamKind = game::SteamKind::kNative;
  settings.steamFound = true;
  const std::string makerHost = fmt::format("127.0.0.1:{}", maker.port());
  settings.catalogueHost = makerHost;
  settings.versionHost = makerHost;
  settings.http = {};
  settings.http.caFile = pki.caCertFile;
  auto& session = settings.session;
  session.client.cmUrl = cm.url();
  session.client.extraCaFile = pki.caCertFile;
  session.client.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  session.webApi.baseUrl = webApi.baseUrl();
  session.webApi.communityOrigin = "https://community.test";
  session.webApi.http.caFile = pki.caCertFile;
  session.credentials.dataDir = dataDir;
  session.credentials.machineIdFiles = {scratch.root / "machine-id"};
  session.content.host = content.host();
  session.content.caFile = pki.caCertFile;
  if (!options->freeSpace.empty()) {
    const std::uint64_t free = std::strtoull(options->freeSpace.c_str(), nullptr, 10);
    session.freeSpace = [free](const fs::path&) -> base::Result<std::uint64_t> { return free; };
  }
  // Quick enough for a browser test to watch a pending approval turn into a sign-in.
  session.pollInterval = std::chrono::milliseconds(500);
  if (!options->reconnectMs.empty()) {
    auto waits = parseWaits(options->reconnectMs);
    if (!waits) {
      fmt::print(stderr, "Error: --reconnect-ms takes a list of milliseconds: {}\n", options->reconnectMs);
      return 2;
    }
    session.reconnectDelays = std::move(*waits);
  }
  settings.networkRetryDelays = {std::chrono::milliseconds(500), std::chrono::seconds(1), std::chrono::seconds(2)};
  settings.resolver.manifestUrl = maker.url("/manifest.yaml");
  settings.resolver.http.caFile = pki.caCertFile;
  settings.resolver.dataDir = dataDir.string();
  settings.resolver.builtInManifest = saveManifest;
  settings.discordSocketDir = discordDir.string();
  settings.executablePath = (scratch.root / "kavrimonde").string();

  auto opener = std::make_shared<RecordingOpener>();
  app::AppServices services;
  services.opener = opener;
  services.print = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
  // The play session and the update task as in the program (the version host names this version,
  // so nothing is updated).
  app::PlayOptions play;
  if (options->askAfterMs >= 0) play.timings.askAfter = std::chrono::milliseconds(options->askAfterMs);
  app::addPlayServices(services, play);
  std::shared_ptr<app::App> application = app::NewApp(std::move(settings), std::move(services));
  std::shared_ptr<const app::OperationTable> table(application, &application->operations());

  shell::LoopbackBridgeOptions bridgeOptions;
  bridgeOptions.log = [](const std::string& line) { fmt::print(stderr, "bridge: {}\n", line); };
  shell::LoopbackBridge bridge(table, bridgeOptions);
  bridge.AddRoute("POST", "/test/picker", [&](const Json& in) -> base::Result<Json> {
    auto answer = in.find("answer");
    if (answer == in.end() || !answer->is_string()) return base::fail("answer must be a text");
    bridge.QueuePickerAnswer(answer->get<std::string>());
    return Json::object();
  });
  bridge.AddRoute("GET", "/test/picker", [&](const Json&) -> base::Result<Json> {
    return Json{{"titles", bridge.pickerTitles()}};
  });
  bridge.AddRoute("GET", "/test/opened", [&](const Json&) -> base::Result<Json> {
    return Json{{"folders", opener->folders()}};
  });
  bridge.AddRoute("POST", "/test/webapi", [&](const Json& in) -> base::Result<Json> {
    auto script = webApiScript(in);
    if (!script) return base::fail(script.error());
    int beginResult = 0;
    if (auto r = in.find("beginResult"); r != in.end()) {
      if (!r->is_number_integer() || r->get<int>() < 0) return base::fail("beginResult must be an EResult");
      beginResult = r->get<int>();
    }
    webApi.setScript(std::move(*script));
    webApi.clearFailures();
    if (beginResult != 0 && beginResult != 1) {
      webApi.setFailure(kvtest::FakeAuthService::kBegin,
                        {200, R"({"response":{}})", "application/json", std::chrono::milliseconds(0), beginResult});
    }
    return Json::object();
  });
  bridge.AddRoute("GET", "/test/webapi", [&](const Json&) -> base::Result<Json> {
    Json codes = Json::array();
    for (const auto& c : webApi.codesSent()) codes.push_back({{"code", c.code}, {"codeType", c.codeType}});
    return Json{{"codes", codes},
                {"polls", webApi.pollCount()},
                {"problems", webApi.problems()},
                {"qrSessions", webApi.qrSessionsBegun()},
                {"qrChallengeUrl", webApi.qrChallengeUrl()}};
  });
  bridge.AddRoute("POST", "/test/qr/scan", [&](const Json&) -> base::Result<Json> {
    if (webApi.qrChallengeUrl().empty()) return base::fail("no QR code to scan: no QR sign-in has begun");
    webApi.scanQR();
    return Json::object();
  });
  bridge.AddRoute("POST", "/test/qr/renew", [&](const Json&) -> base::Result<Json> {
    if (webApi.qrChallengeUrl().empty()) return base::fail("no QR code to renew: no QR sign-in has begun");
    webApi.renewQRChallenge();
    return Json::object();
  });
  bridge.AddRoute("POST", "/test/cm/offline", [&](const Json& in) -> base::Result<Json> {
    auto offline = in.find("offline");
    if (offline == in.end() || !offline->is_boolean()) return base::fail("offline must be true or false");
    cm.setRefusing(offline->get<bool>());
    return Json::object();
  });
  bridge.AddRoute("POST", "/test/cm/drop", [&](const Json&) -> base::Result<Json> {
    cm.dropAll();
    return Json::object();
  });
  bridge.AddRoute("POST", "/test/cm/close", [&](const Json&) -> base::Result<Json> {
    cm.closeAll();
    return Json::object();
  });
  bridge.AddRoute("POST", "/test/cm/refuse-logon", [&](const Json& in) -> base::Result<Json> {
    int result = 5;
    if (auto r = in.find("result"); r != in.end()) {
      if (!r->is_number_integer() || r->get<int>() <= 1) return base::fail("result must be an EResult other than OK");
      result = r->get<int>();
    }
    refuseNextLogon = result;
    return Json::object();
  });
  bridge.AddRoute("POST", "/test/content/offline", [&](const Json& in) -> base::Result<Json> {
    auto offline = in.find("offline");
    if (offline == in.end() || !offline->is_boolean()) return base::fail("offline must be true or false");
    if (offline->get<bool>()) {
      content.GoOffline();
    } else {
      content.ComeBack();
    }
    return Json::object();
  });
  bridge.AddRoute("POST", "/test/catalogue", [&](const Json& in) -> base::Result<Json> {
    std::lock_guard lock(catalogueAnswer.mutex);
    if (auto status = in.find("status"); status != in.end()) {
      if (!status->is_number_integer() || status->get<int>() < 100 || status->get<int>() > 599)
        return base::fail("status must be an HTTP status");
      catalogueAnswer.status = status->get<int>();
    }
    if (auto body = in.find("body"); body != in.end()) {
      if (!body->is_string()) return base::fail("body must be a text");
      catalogueAnswer.body = body->get<std::string>();
    }
    if (auto delay = in.find("delayMs"); delay != in.end()) {
      if (!delay->is_number_integer() || delay->get<int>() < 0 || delay->get<int>() > 120000)
        return base::fail("delayMs must be 0 to 120000");
      catalogueAnswer.delay = std::chrono::milliseconds(delay->get<int>());
    }
    return Json::object();
  });
  // An operation's full value (every field written), as in-process callers get it, beside the
  // page's form that /bridge/call sends.
  bridge.AddRoute("GET", "/test/full", [&](const Json& in) -> base::Result<Json> {
    auto method = in.find("method");
    if (method == in.end() || !method->is_string()) return base::fail("method must be a text");
    return table->Call(method->get<std::string>(), Json::array());
  });
  bridge.AddRoute("POST", "/test/list", [&](const Json& in) -> base::Result<Json> {
    auto path = in.find("path");
    if (path == in.end() || !path->is_string() || !path->get<std::string>().starts_with("/lists/"))
      return base::fail("path must be a text starting with /lists/");
    int status = 200;
    if (auto s = in.find("status"); s != in.end()) {
      if (!s->is_number_integer() || s->get<int>() < 100 || s->get<int>() > 599) return base::fail("status must be an HTTP status");
      status = s->get<int>();
    }
    auto body = in.find("body");
    if (body == in.end() || !body->is_string()) return base::fail("body must be a text");
    maker.Handle("GET", path->get<std::string>(), [status, text = body->get<std::string>()](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(text, "application/json");
    });
    return Json::object();
  });
  // Answers once the list's own fetches have ended (Steam's product information of the installed
  // games, the builds' headers of an opened game) and what they found has been told to the page.
  bridge.AddRoute("GET", "/test/settled", [&](const Json&) -> base::Result<Json> {
    auto& library = app::testing::library(*application);
    library.WaitForProductFetches();
    library.WaitForVersionHeaders();
    return Json::object();
  });
  bridge.AddRoute("GET", "/test/state", [&](const Json&) -> base::Result<Json> {
    return Json{{"dataDir", dataDir.string()},
                {"steamDir", steamDir.string()},
                {"homeDir", homeDir.string()},
                {"gameDir", (steamDir / "steamapps" / "common" / "Trailmakers").string()},
                {"logons", logons.load()},
                {"cmConnections", cm.connections()},
                {"chunkRequests", content.chunkRequests()},
                {"manifestRequests", content.manifestRequests()},
                {"productInfoRequests", productInfoCounts->infoRequests.load()},
                {"contentDelayMs", options->contentDelayMs},
                // What another program needs to reach the same fakes (the command-line tests).
                {"peers", {{"cmUrl", cm.url()},
                           {"webApiBaseUrl", webApi.baseUrl()},
                           {"contentHost", content.host()},
                           {"makerHost", makerHost},
                           {"caFile", pki.caCertFile.string()},
                           {"machineIdFile", (scratch.root / "machine-id").string()}}}};
  });

  if (auto started = bridge.Start(); !started) {
    fmt::print(stderr, "Error: {}\n", started.error().text());
    return 1;
  }
  // The page may connect from here on; the App gets its shell now on a thread of its own, as in
  // the window (its healing step may wait).
  std::thread starter([&] { application->startup(bridge.context()); });
  fmt::print("KV_BRIDGE_URL={}\n", bridge.url());
  std::fflush(stdout);

  waitForTheEnd(signals);
  // As the window's end: a session still running is put back first.
  if (!application->shutdown(app::kShutdownLimit)) fmt::print(stderr, "Warning: the play session did not end in time\n");
  bridge.Stop();
  starter.join();
  ::close(signals);
  return 0;
}
