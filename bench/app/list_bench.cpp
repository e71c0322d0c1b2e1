// The game list over a large library, as the page's bridges answer it: 500 installed games with
// 30 catalogue versions each (the catalogue read from its disk copy, one app manifest per game).
// Times each share of one GetCuratedGames call: the listing, its JSON records, the page's text
// written from the records, and freeing them; then the call from outside, over the loopback bridge
// as a browser makes it (offering gzip) and uncompressed: bytes on the wire, the time to the last
// byte, and with the client's unpacking and parsing.
//   app_list_bench [--games 500] [--versions 30] [--runs 15]

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <httplib.h>
#include <zlib.h>

#include "app/app.h"
#include "shell/bridge_protocol.h"
#include "shell/loopback_bridge.h"
#include "steam/library.h"

// The bench times the list itself, behind the operation table (the app tests' harness does the same).
namespace app::testing {
struct AppAccess {
  static Library& library(App& a) { return *a.library_; }
};
}  // namespace app::testing

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void writeFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

int argOf(int argc, char** argv, std::string_view name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == fmt::format("--{}", name)) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

// The page bench's library: the same names, ids and texts.
std::string catalogueText(int games, int versions) {
  static const char* words[] = {"Iron", "Sky", "River", "Night", "Star", "Frost",
                                "Echo", "Stone", "Nova", "Drift", "Ember", "Pixel"};
  app::Json doc = app::Json::array();
  for (int g = 0; g < games; ++g) {
    const std::string name = fmt::format("{} {} {}", words[g % 12], words[(g * 7 + 3) % 12], g);
    app::Json list = app::Json::array();
    for (int v = 0; v < versions; ++v) {
      list.push_back({
          {"id", fmt::format("{}_{}_{}", v / 10, v % 10, g % 7)},
          {"name", v % 3 == 0 ? fmt::format("{}.{}.{}", v / 10, v % 10, g % 7)
                              : fmt::format("v{}.{}.{} - Update {}", v / 10, v % 10, g % 7, v)},
          {"description", fmt::format("Build {} of {}", v, name)},
          {"changelog", v % 2 ? fmt::format("Changes in build {}\nMore fixes", v) : ""},
          {"manifestId", std::to_string(1000000 + v)},
      });
    }
    doc.push_back({{"id", fmt::format("g{}", g)},
                   {"name", name},
                   {"appId", std::to_string(100000 + g)},
                   {"depotId", std::to_string(200000 + g)},
                   {"folderName", fmt::format("Game{}", g)},
                   {"imageUrl", fmt::format("http://127.0.0.1:9/cover/{}.jpg", g)},
                   {"versions", std::move(list)}});
  }
  return doc.dump();
}

// The body of a gzip answer unpacked; empty when it does not unpack.
std::string gunzip(const std::string& packed) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return {};
  std::string out;
  char buffer[1 << 16];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  return status == Z_STREAM_END ? out : std::string();
}

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Series {
  const char* name;
  std::vector<double> ms;
  void print() const {
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    fmt::print("{:<28} median {:7.2f} ms  min {:7.2f}  max {:7.2f}  (n={})\n", name, s[s.size() / 2], s.front(),
               s.back(), s.size());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int games = argOf(argc, argv, "games", 500);
  const int versions = argOf(argc, argv, "versions", 30);
  const int runs = std::max(1, argOf(argc, argv, "runs", 15));

  std::string pattern = (fs::temp_directory_path() / "kv-list-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  const fs::path data = root / "data", steam = root / "Steam";
  const char* manifest = "Unrelated:\n  steam:\n    id: 1\n";
  writeFile(data / "manifest.yaml", manifest);  // fresh: never fetched
  writeFile(data / "games_cache.json", catalogueText(games, versions));
  for (int g = 0; g < games; ++g) {
    const std::string appId = std::to_string(100000 + g);
    writeFile(steam / "steamapps" / fmt::format("appmanifest_{}.acf", appId),
              fmt::format("\"AppState\"\n{{\n\t\"appid\"\t\t\"{}\"\n\t\"installdir\"\t\t\"Game{}\"\n}}\n", appId, g));
    writeFile(steam / "steamapps/common" / fmt::format("Game{}", g) / "modern.txt", "modern");
  }

  // The program keeps an app manifest only once it is a little older than its last change.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));

  app::AppSettings settings;
  settings.dataDir = data.string();
  settings.steamPath = steam.string();
  settings.catalogueHost = "";
  settings.session.credentials.dataDir = data;
  settings.session.client.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  settings.session.client.cmUrl = "wss://127.0.0.1:9/cmsocket/";
  settings.resolver.dataDir = data.string();
  settings.resolver.manifestUrl = "https://127.0.0.1:9/manifest.yaml";
  settings.resolver.builtInManifest = manifest;
  settings.executablePath = (root / "bin/kavrimonde").string();
  app::AppServices services;
  services.print = [](std::string_view) {};
  int status = 0;
  {
    std::shared_ptr<app::App> a = app::NewApp(settings, services);
    const app::Json noArgs = app::Json::array();
    // The first call loads the catalogue and reads every version's state.
    auto first = a->operations().Call("GetCuratedGames", noArgs);
    if (!first || first->size() != static_cast<std::size_t>(games)) {
      fmt::print(stderr, "GetCuratedGames listed {} games, expected {}\n", first ? first->size() : 0, games);
      status = 1;
    }

    Series manifests{"  app manifests, uncached", {}};
    Series listing{"listing (GetCuratedGames)", {}}, call{"operation call", {}},
        dump{"bridge: text of the answer", {}}, destroy{"free the records", {}}, whole{"whole answer", {}};
    std::size_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
      auto t = Clock::now();
      { auto list = app::testing::AppAccess::library(*a).GetCuratedGames(); }
      listing.ms.push_back(msSince(t));
      t = Clock::now();
      { auto apps = steam::GetInstalledApps(steam.string()); }
      manifests.ms.push_back(msSince(t));

      const auto start = Clock::now();
      t = start;
      auto result = a->operations().Call("GetCuratedGames", noArgs);
      call.ms.push_back(msSince(t));
      t = Clock::now();
      std::string text = shell::EncodeResult(*result);
      dump.ms.push_back(msSince(t));
      bytes = text.size();
      t = Clock::now();
      result = app::Json(nullptr);
      destroy.ms.push_back(msSince(t));
      whole.ms.push_back(msSince(start));
    }
    fmt::print("{} games x {} versions, full answer {:.2f} MB, {} runs\n", games, versions, bytes / 1e6, runs);
    for (const Series* s : {&listing, &manifests, &call, &dump, &destroy, &whole}) s->print();
    fmt::print("toJson share: operation call minus listing\n");

    Series text{"page's text (CallText)", {}};
    for (int i = 0; i < runs; ++i) {
      const auto t = Clock::now();
      auto answer = a->operations().CallText("GetCuratedGames", noArgs);
      text.ms.push_back(msSince(t));
      if (!answer) status = 1;
      bytes = answer ? answer->size() : 0;
    }
    fmt::print("page's text {:.2f} MB\n", bytes / 1e6);
    text.print();

    // From outside: the loopback bridge over the same App.
    shell::LoopbackBridge bridge(std::shared_ptr<const app::OperationTable>(a, &a->operations()));
    if (auto ok = bridge.Start(); !ok) {
      fmt::print(stderr, "Error: {}\n", ok.error().text());
      return 1;
    }
    httplib::Client client("127.0.0.1", bridge.port());
    client.set_decompress(false);  // the bytes as they came
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);  // as browsers do
    const std::string body = R"({"method":"GetCuratedGames","args":[]})";
    for (const char* encoding : {"gzip, deflate, br", "identity"}) {
      Series received{"  to the last byte", {}}, parsed{"  with unpacking + parsing", {}};
      std::size_t wire = 0, unpacked = 0;
      for (int i = 0; i < runs; ++i) {
        const auto t = Clock::now();
        auto res = client.Post("/bridge/call", {{"X-Kv-Token", bridge.token()}, {"Accept-Encoding", encoding}}, body,
                               "application/json");
        received.ms.push_back(msSince(t));
        if (!res || res->status != 200) {
          fmt::print(stderr, "the bridge did not answer ({})\n", res ? res->status : -1);
          return 1;
        }
        wire = res->body.size();
        const std::string plain = res->get_header_value("Content-Encoding") == "gzip" ? gunzip(res->body) : res->body;
        const auto answer = app::Json::parse(plain, nullptr, false);
        parsed.ms.push_back(msSince(t));
        unpacked = plain.size();
        if (!answer.is_object() || !answer["result"].is_array() || answer["result"].size() != static_cast<std::size_t>(games)) {
          fmt::print(stderr, "the bridge's answer does not list {} games\n", games);
          status = 1;
        }
      }
      fmt::print("from outside, Accept-Encoding \"{}\": {:.3f} MB on the wire ({:.2f} MB unpacked)\n", encoding,
                 wire / 1e6, unpacked / 1e6);
      received.print();
      parsed.print();
    }
    bridge.Stop();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
