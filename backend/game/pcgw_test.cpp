/*
 * Tests for the save-path resolver. resolvePath fills placeholders from a Windows, POSIX-host or
 * compatibility-prefix table and drops a template's glob part. resolveSavePaths takes the first
 * entry by name whose Steam id matches and keeps templates tagged save or config. Stores and
 * operating systems then decide whether each template gets a host form, a prefix form or both. The
 * fixture runs PCGWResolver against a temporary data folder and a fake HTTPS server. It checks
 * downloads, cache permissions, refresh age, fallback to the built-in copy, prefix lookup through
 * Steam library folders, concurrent reads and destruction mid-load.
 */
#include "game/pcgw.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/http/fake_https_server.h"
#include "testing/support/temp_name.h"
#include "testing/tls/test_pki.h"

namespace game {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A Windows table with home "C:\Users\U", shared by the resolve tests that use Windows paths.
const PlaceholderTable kWin = windowsPlaceholders("C:\\Users\\U", "C:\\Program Files (x86)\\Steam");

// A small manifest in the published form.
constexpr const char* kManifest = R"(Alpha:
  files:
    "<winAppData>/Studio/Game/*.sav":
      tags:
        - save
      when:
        - os: windows
          store: steam
    "<winDocuments>/Game/save*/first":
      tags:
        - config
    "<winAppData>/Studio/Game/extra.cfg":
      tags:
        - save
        - config
    "<winLocalAppData>/Epic only":
      tags:
        - save
      when:
        - store: epic
    "<winLocalAppData>/Steam or Epic":
      tags:
        - save
      when:
        - store: steam
        - store: epic
    "<winLocalAppData>/Linux only":
      tags:
        - save
      when:
        - os: linux
    "<winLocalAppData>/Logs":
      tags:
        - other
    "<base>/saves":
      tags:
        - save
  steam:
    id: 440
Beta:
  files:
    "<home>/Beta":
      tags: [save]
  steam:
    id: [440, "441"]
)";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Truncates, so writing a cache replaces the whole earlier content.
void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Same as decodeOk in the manifest tests: a failed decode is reported, and the test goes on with
// an empty map.
ManifestMap decoded(const std::string& yaml) {
  auto m = decodeManifest(yaml);
  EXPECT_TRUE(m) << (m ? "" : m.error().text());
  return m ? std::move(m).value() : ManifestMap{};
}

TEST(PcgwResolve, WindowsPlaceholders) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"<winAppData>/Studio/Game/*.sav", "C:\\Users\\U\\AppData\\Roaming\\Studio\\Game"},
      {"<winDocuments>/Game/save*/first", "C:\\Users\\U\\Documents\\Game"},
      {"<winLocalAppData>/G/**/*.sav", "C:\\Users\\U\\AppData\\Local\\G"},
      {"<winPublic>/P", "C:\\Users\\Public\\P"},
      {"<winProgramData>/P", "C:\\ProgramData\\P"},
      {"<winDir>/P", "C:\\Windows\\P"},
      {"<home>/Saved Games/G", "C:\\Users\\U\\Saved Games\\G"},
      {"<home>/Documents/<osUserName>", "C:\\Users\\U\\Documents\\U"},
      {"<steam>/userdata/<storeUserId>/440", "C:\\Program Files (x86)\\Steam\\userdata\\<storeUserId>\\440"},
      {"<xdgData>/G", "C:\\Users\\U\\.local\\share\\G"},
      {"<xdgConfig>/G", "C:\\Users\\U\\.config\\G"},
      {"<macOsBase>/G", "C:\\Users\\U\\Library\\Application Support\\G"},
      {"<base>/saves/", "<base>\\saves\\"},  // unknown placeholders stay; no "*", so no cleaning
      {"<winAppData>/<game>/x", "C:\\Users\\U\\AppData\\Roaming\\<game>\\x"},
      {"<winappdata>/x", "<winappdata>\\x"},  // placeholders are case-sensitive
      {"*.sav", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(resolvePath(c.in, kWin), c.out) << c.in;

  // With an empty home, folders built on it become relative ("AppData\Roaming\S"), and <home>
  // itself becomes empty, which leaves a leading backslash.
  const PlaceholderTable noHome = windowsPlaceholders("", "C:\\Steam");
  EXPECT_EQ(resolvePath("<winAppData>/S", noHome), "AppData\\Roaming\\S");
  EXPECT_EQ(resolvePath("<home>/S", noHome), "\\S");
}

// XDG config comes from "/cfg". The empty XDG data value falls back to home plus ".local/share".
// <osUserName> is the last component of home, "u". <steam> is the given Steam folder.
TEST(PcgwResolve, PosixPlaceholders) {
  const PlaceholderTable t = posixPlaceholders("/home/u", "/home/u/.local/share/Steam", "", "/cfg");
  EXPECT_EQ(t.style, PathStyle::Posix);
  EXPECT_EQ(resolvePath("<xdgConfig>/unity3d/Studio/Game/*.profile", t), "/cfg/unity3d/Studio/Game");
  EXPECT_EQ(resolvePath("<xdgData>/Game", t), "/home/u/.local/share/Game");
  EXPECT_EQ(resolvePath("<home>/.game/save*", t), "/home/u/.game");
  EXPECT_EQ(resolvePath("<steam>/steamapps", t), "/home/u/.local/share/Steam/steamapps");
  // The Windows and macOS folders have no host form here (a Windows game's lie in its prefix).
  for (const char* t1 : {"<winAppData>/G", "<winLocalAppData>/G", "<winDocuments>/G", "<winPublic>/G",
                         "<winProgramData>/G", "<winDir>/G", "<macOsBase>/G"}) {
    EXPECT_EQ(resolvePath(t1, t), "") << t1;
  }
  EXPECT_EQ(resolvePath("<osUserName>/x", t), "u/x");
  EXPECT_EQ(resolvePath("<base>/saves", t), "<base>/saves");  // other placeholders stay
  // Relative XDG values do not count.
  const PlaceholderTable rel = posixPlaceholders("/home/u", "/s", "data", "cfg");
  // '|' is not a separator, so one call shows both home-based defaults at once.
  EXPECT_EQ(resolvePath("<xdgData>|<xdgConfig>", rel), "/home/u/.local/share|/home/u/.config");
}

// Windows folders map under the prefix's drive_c: per-user folders under users/steamuser, plus
// Public, ProgramData and windows. <osUserName> becomes "steamuser". XDG folders have no form
// inside a prefix and give "".
TEST(PcgwResolve, PrefixPlaceholders) {
  const PlaceholderTable t = prefixPlaceholders("/lib/steamapps/compatdata/7/pfx", "/steam");
  const std::string user = "/lib/steamapps/compatdata/7/pfx/drive_c/users/steamuser";
  struct Case {
    const char* in;
    std::string out;
  };
  const Case cases[] = {
      {"<home>/Saved Games/G", user + "/Saved Games/G"},
      {"<winAppData>/S/G/*.sav", user + "/AppData/Roaming/S/G"},
      {"<winLocalAppData>/G", user + "/AppData/Local/G"},
      {"<winDocuments>/My Games/G", user + "/Documents/My Games/G"},
      {"<winPublic>/G", "/lib/steamapps/compatdata/7/pfx/drive_c/users/Public/G"},
      {"<winProgramData>/G", "/lib/steamapps/compatdata/7/pfx/drive_c/ProgramData/G"},
      {"<winDir>/G.ini", "/lib/steamapps/compatdata/7/pfx/drive_c/windows/G.ini"},
      {"<home>/<osUserName>", user + "/steamuser"},
      {"<steam>/userdata", "/steam/userdata"},
      {"<xdgConfig>/G", ""},
      {"<xdgData>/G", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolvePath(c.in, t), c.out) << c.in;
}

// "<home>/win" (windows only) gets only the prefix form, and "<home>/linux" gets only the host
// form. "<home>/mac" gets neither. Templates with no OS get both, except "<winAppData>/G/any",
// which has no host form. "<home>/store only" is tagged config with a steam condition and still
// gets both.
TEST(PcgwResolve, HostAndPrefixFormsByTheTemplatesOsSet) {
  const ManifestMap m = decoded(R"(G:
  steam: {id: 7}
  files:
    "<winAppData>/G/any": {tags: [save]}
    "<home>/any": {tags: [save]}
    "<home>/win": {tags: [save], when: [{os: windows}]}
    "<home>/linux": {tags: [save], when: [{os: linux, store: steam}]}
    "<home>/mac": {tags: [save], when: [{os: mac}]}
    "<home>/win or linux": {tags: [save], when: [{os: windows}, {os: linux}]}
    "<home>/store only": {tags: [config], when: [{store: steam}]}
    "<xdgConfig>/G": {tags: [save], when: [{os: linux}]}
    "<base>/saves": {tags: [save]}
)");
  // Empty XDG values, so the home-based defaults ".config" and ".local/share" apply.
  const PlaceholderTable host = posixPlaceholders("/home/u", "/steam", "", "");
  const PlaceholderTable pfx = prefixPlaceholders("/pfx", "/steam");
  const std::string u = "/pfx/drive_c/users/steamuser";
  // Byte order of the templates; per template the host form first; repeats ("<base>") once.
  EXPECT_EQ(resolveSavePaths(m, "7", host, &pfx), (std::vector<std::string>{
                                                      "<base>/saves",
                                                      "/home/u/any",
                                                      u + "/any",
                                                      "/home/u/linux",
                                                      "/home/u/store only",
                                                      u + "/store only",
                                                      u + "/win",
                                                      "/home/u/win or linux",
                                                      u + "/win or linux",
                                                      u + "/AppData/Roaming/G/any",
                                                      "/home/u/.config/G",
                                                  }));
  // Without a prefix nothing points into one, and a Windows-only or macOS-only template has no
  // form at all.
  EXPECT_EQ(resolveSavePaths(m, "7", host, nullptr),
            (std::vector<std::string>{"<base>/saves", "/home/u/any", "/home/u/linux", "/home/u/store only",
                                      "/home/u/win or linux", "/home/u/.config/G"}));
}

TEST(PcgwResolve, OnTheHostOnlyTemplatesForAnyOsOrLinux) {
  // Entries of the published manifest with templates for Linux, Windows and macOS.
  const ManifestMap m = decoded(readFile(std::string(KV_GAME_TEST_DATA) + "/save-templates-by-os.yaml"));
  // Host table with empty XDG values, plus a prefix under "/pfx" for the with-prefix cases.
  const PlaceholderTable host = posixPlaceholders("/home/u", "/steam", "", "");
  const PlaceholderTable pfx = prefixPlaceholders("/pfx", "/steam");
  const std::string u = "/pfx/drive_c/users/steamuser";
  struct Case {
    const char* app;
    bool prefix;
    std::vector<std::string> paths;
  };
  // Prefix forms join the list only when a prefix is passed. "<root>/userdata/<storeUserId>" stays
  // as text because neither table knows those placeholders.
  const Case cases[] = {
      {"646460", false,  // CompliKATed
       {"/home/u/.config/unity3d/Lite Microsystems/CompliKATed",
        "/home/u/.config/unity3d/Lite Microsystems/CompliKATed/saves"}},
      {"646460", true,
       {"/home/u/.config/unity3d/Lite Microsystems/CompliKATed",
        "/home/u/.config/unity3d/Lite Microsystems/CompliKATed/saves",
        u + "/AppData/LocalLow/Lite Microsystems/CompliKATed",
        u + "/AppData/LocalLow/Lite Microsystems/CompliKATed/saves"}},
      {"590380", false,  // Into the Breach
       {"/home/u/.local/share/IntoTheBreach", "/home/u/.local/share/IntoTheBreach/settings.lua"}},
      {"590380", true,
       {u + "/Documents/My Games/Into The Breach", "/home/u/.local/share/IntoTheBreach",
        "/home/u/.local/share/IntoTheBreach/settings.lua"}},
      {"892970", false,  // Valheim: the userdata template is for any OS
       {"<root>/userdata/<storeUserId>/892970", "/home/u/.config/unity3d/IronGate/Valheim",
        "/home/u/.config/unity3d/IronGate/Valheim/prefs"}},
      {"892970", true,
       {u + "/AppData/LocalLow/IronGate/Valheim", "<root>/userdata/<storeUserId>/892970",
        "/home/u/.config/unity3d/IronGate/Valheim", "/home/u/.config/unity3d/IronGate/Valheim/prefs"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveSavePaths(m, c.app, host, c.prefix ? &pfx : nullptr), c.paths)
        << c.app << (c.prefix ? " with a prefix" : "");
  }
  // No macOS folder is ever a save folder on this host, in any entry of the whole sample.
  const ManifestMap sample = decoded(readFile(std::string(KV_GAME_TEST_DATA) + "/save-manifest-sample.yaml"));
  std::size_t looked = 0;
  for (const auto& [name, entry] : sample) {
    // Text and List ids are skipped, because entry.Steam.ID.text would not be a plain app id for
    // them.
    if (entry.Steam.ID.kind != ManifestId::Kind::Integer) continue;
    ++looked;
    for (const auto& p : resolveSavePaths(sample, entry.Steam.ID.text, host, &pfx)) {
      EXPECT_EQ(p.find("Library/Application Support"), std::string::npos) << name << ": " << p;
    }
  }
  // More than 100 entries must be looked at, so the check above cannot pass on an almost empty
  // set.
  EXPECT_GT(looked, 100u);
}

TEST(PcgwResolve, SavePathsOfTheFirstMatchingEntry) {
  const ManifestMap m = decoded(kManifest);
  // Templates in byte order; other stores, untagged files and repeats left out.
  const std::vector<std::string> want = {
      "<base>\\saves",
      "C:\\Users\\U\\AppData\\Roaming\\Studio\\Game",
      "C:\\Users\\U\\AppData\\Roaming\\Studio\\Game\\extra.cfg",
      "C:\\Users\\U\\Documents\\Game",
      "C:\\Users\\U\\AppData\\Local\\Linux only",
  };
  // Beta also carries 440, but Alpha comes first in byte order.
  EXPECT_EQ(resolveSavePaths(m, "440", kWin), want);
  // 441 appears only in Beta, as the Text item of its id list.
  EXPECT_EQ(resolveSavePaths(m, "441", kWin), std::vector<std::string>{"C:\\Users\\U\\Beta"});
  EXPECT_TRUE(resolveSavePaths(m, "442", kWin).empty());
  // The app id is not trimmed, so " 440" matches no entry.
  EXPECT_TRUE(resolveSavePaths(m, " 440", kWin).empty());
  // Two calls give equal lists, so the order does not depend on anything that changes between
  // calls.
  EXPECT_EQ(resolveSavePaths(m, "440", kWin), resolveSavePaths(m, "440", kWin));
}

// "*.sav", "*.ini" and the bare folder all cut back to the same folder. Duplicates are removed
// across templates and tags, so one path remains.
TEST(PcgwResolve, TwoTemplatesOfOnePathGiveOneElement) {
  const ManifestMap m = decoded(
      "G:\n  steam: {id: 7}\n  files:\n"
      "    \"<winAppData>/S/G/*.sav\": {tags: [save]}\n"
      "    \"<winAppData>/S/G/*.ini\": {tags: [config]}\n"
      "    \"<winAppData>/S/G\": {tags: [save, config]}\n");
  EXPECT_EQ(resolveSavePaths(m, "7", kWin), std::vector<std::string>{"C:\\Users\\U\\AppData\\Roaming\\S\\G"});
}

// A refresh is due when no time is known, or when the age is strictly greater than the maximum. So
// exactly one week is not due, and one week plus one second is due.
TEST(PcgwResolve, RefreshAge) {
  const auto now = Clock::now();
  const auto week = std::chrono::seconds(7 * 24 * 3600);
  EXPECT_TRUE(refreshDue(std::nullopt, now, week));
  EXPECT_FALSE(refreshDue(now - 6 * 24h, now, week));
  EXPECT_FALSE(refreshDue(now - week, now, week));
  EXPECT_TRUE(refreshDue(now - week - 1s, now, week));
  EXPECT_FALSE(refreshDue(now + 1h, now, week));  // a clock set back is no reason to fetch
}

// A data folder, a fake manifest server and a resolver over them.
class ResolverTest : public ::testing::Test {
 protected:
  // Each test gets a folder named after the process id and the test. HOME and XDG_CONFIG_HOME are
  // fixed so expected paths sit under /home/tester. XDG_DATA_HOME is unset, so its home-based
  // default applies.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-pcgw-" + std::to_string(::getpid()) + "-" +
                                        kvtest::testFileName());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("HOME", "/home/tester", 1);
    ::setenv("XDG_CONFIG_HOME", "/home/tester/.config", 1);
    ::unsetenv("XDG_DATA_HOME");
    // Serves body_ at the default manifest URL. Tests that need other replies add handlers at
    // other paths.
    server_.Handle("GET", "/manifest.yaml", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_, "text/yaml");
    });
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path data() const { return dir_ / "data"; }
  // The resolver keeps its cache under this name; several tests read it and set its times.
  fs::path cache() const { return data() / "manifest.yaml"; }

  // Points at the fake server with the test CA and 5 s timeouts. The clock reads now_, so cache
  // ages are measured against the time writeCache used. The built-in copy maps 440 to
  // "<home>/builtin", which tells a fallback apart from the cache and the download.
  PCGWSettings settings() {
    PCGWSettings s;
    s.manifestUrl = server_.url("/manifest.yaml");
    s.http.caFile = kvtest::testPki().caCertFile;
    s.http.connectTimeout = 5s;
    s.requestTimeout = 5s;
    s.dataDir = data().string();
    s.now = [this] { return now_; };
    s.builtInManifest = "BuiltIn:\n  steam: {id: 440}\n  files:\n    \"<home>/builtin\": {tags: [save]}\n";
    return s;
  }

  // Runs one resolver to the end of its load; returns what was printed.
  std::string load(PCGWSettings s, std::vector<std::string>* paths = nullptr) {
    ::testing::internal::CaptureStdout();
    {
      // The resolver is destroyed inside the capture, so anything printed while it shuts down is
      // returned too.
      PCGWResolver resolver("/steam", std::move(s));
      EXPECT_TRUE(resolver.WaitUntilLoaded(30s));
      // Paths are taken after the load, so they come from whichever manifest won: download, cache
      // or built-in copy.
      if (paths != nullptr) *paths = resolver.GetSavePaths("440");
    }
    return ::testing::internal::GetCapturedStdout();
  }

  // Sets both access and modification times to now_ minus age, so the resolver's refresh check
  // sees exactly that age.
  void writeCache(const std::string& content, std::chrono::seconds age) {
    fs::create_directories(data());
    writeFile(cache(), content);
    const auto t = now_ - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec times[2];
    // Splits the nanosecond count into whole seconds and the remainder, as timespec needs.
    times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, cache().c_str(), times, 0), 0);
  }

  // Used to show that a failed download leaves the cache file's modification time untouched.
  struct timespec mtime() const {
    struct stat st {};
    EXPECT_EQ(::stat(cache().c_str(), &st), 0);
    return st.st_mtim;
  }

  // Sorted names of the data folder. A leftover temporary file would show up here.
  std::vector<std::string> dataEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  std::string body_ = "Fresh:\n  steam: {id: 440}\n  files:\n    \"<home>/fresh/*.sav\": {tags: [save]}\n";
  // Fixed once per test, so every age in a test is measured from the same instant.
  Clock::time_point now_ = Clock::now();
  const std::string cached_ =
      "Cached:\n  steam: {id: 440}\n  files:\n    \"<home>/cached\": {tags: [save]}\n";
  // Last, so it stops (and its handlers end) before the members they read go.
  kvtest::FakeHttpsServer server_;
};

// Nothing is printed and exactly one request is made. The cache holds the served bytes exactly,
// with mode 0644, and no other file is left.
TEST_F(ResolverTest, DownloadsWhenThereIsNoCache) {
  std::vector<std::string> paths;
  EXPECT_EQ(load(settings(), &paths), "");
  EXPECT_EQ(paths, std::vector<std::string>{"/home/tester/fresh"});
  EXPECT_EQ(readFile(cache()), body_);
  struct stat st {};
  ASSERT_EQ(::stat(cache().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // no other user may rewrite where the saves are
  EXPECT_EQ(dataEntries(), std::vector<std::string>{"manifest.yaml"});
  EXPECT_EQ(server_.requestCount(), 1u);
}

// A world-writable (0666) or group-writable (0620) cache is set aside even though it is only an
// hour old. The download replaces it, and the mode goes back to 0644.
TEST_F(ResolverTest, ACacheOthersCouldRewriteIsNeverTrusted) {
  // Another local user rewrote a world-writable cache to make a folder of ours the "save folder".
  const std::string planted = "Planted:\n  steam: {id: 440}\n  files:\n    \"<home>/victim\": {tags: [save]}\n";
  for (mode_t mode : {0666, 0620}) {
    writeCache(planted, 1h);  // fresh: no refresh would be due
    ASSERT_EQ(::chmod(cache().c_str(), mode), 0);
    std::vector<std::string> paths;
    EXPECT_EQ(load(settings(), &paths), "");
    EXPECT_EQ(paths, std::vector<std::string>{"/home/tester/fresh"}) << std::oct << mode;
    EXPECT_EQ(readFile(cache()), body_);
    struct stat st {};
    ASSERT_EQ(::stat(cache().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  // Without the network the built-in copy serves, never the planted one.
  writeCache(planted, 1h);
  ASSERT_EQ(::chmod(cache().c_str(), 0666), 0);
  server_.Stop();
  std::vector<std::string> paths;
  EXPECT_EQ(load(settings(), &paths), std::string(kCacheReadWarning) + "\n");
  EXPECT_EQ(paths, std::vector<std::string>{"/home/tester/builtin"});
}

// With no server and no cache, the read warning is printed, the built-in copy serves, and nothing
// is written to the data folder.
TEST_F(ResolverTest, FallsBackToTheBuiltInCopyWithoutNetworkOrCache) {
  PCGWSettings s = settings();
  server_.Stop();
  std::vector<std::string> paths;
  EXPECT_EQ(load(std::move(s), &paths), std::string(kCacheReadWarning) + "\n");
  EXPECT_EQ(paths, std::vector<std::string>{"/home/tester/builtin"});
  EXPECT_EQ(dataEntries(), std::vector<std::string>{});
}

TEST_F(ResolverTest, RefreshesOnlyACacheOlderThanAWeek) {
  struct Case {
    std::chrono::seconds age;
    bool fetched;
  };
  // Six days and exactly seven days use the cache without a request. Seven days and one second
  // fetch and rewrite it.
  const Case cases[] = {{6 * 24h, false}, {7 * 24h, false}, {7 * 24h + 1s, true}};
  for (const auto& c : cases) {
    writeCache(cached_, c.age);
    const size_t before = server_.requestCount();
    std::vector<std::string> paths;
    EXPECT_EQ(load(settings(), &paths), "");
    EXPECT_EQ(server_.requestCount() - before, c.fetched ? 1u : 0u) << c.age.count();
    EXPECT_EQ(paths, std::vector<std::string>{c.fetched ? "/home/tester/fresh" : "/home/tester/cached"});
    EXPECT_EQ(readFile(cache()), c.fetched ? body_ : cached_);
  }
}

// Four failures: a 404, a body cut short, a body that is not YAML, and a reply that stalls past
// the 1 s request timeout. Each must leave the cache's content and time as they were, print
// nothing, leave no temporary file and finish within 5 s.
TEST_F(ResolverTest, RefusedOrBrokenDownloadsLeaveTheCache) {
  server_.Handle("GET", "/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  server_.Handle("GET", "/cut", [this](const httplib::Request&, httplib::Response& res) {
    // Announces the whole body, sends half of it, then drops the connection.
    res.set_content_provider(body_.size(), "text/yaml",
                             [this](size_t offset, size_t, httplib::DataSink& sink) {
                               // The first call writes half the body and returns true. The next
                               // call comes at the half offset and returns false, which ends the
                               // reply short of its announced length.
                               if (offset == 0) sink.write(body_.data(), body_.size() / 2);
                               return offset == 0;
                             });
  });
  server_.Handle("GET", "/garbage", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>a captive portal, not YAML: [</html>", "text/html");
  });
  server_.Handle("GET", "/slow",
                 [this](const httplib::Request&, httplib::Response&) { server_.HoldUntilStopped(10s); });
  for (const char* path : {"/missing", "/cut", "/garbage", "/slow"}) {
    // Eight days old, so every round makes a refresh due and reaches the failing URL.
    writeCache(cached_, 8 * 24h);
    const struct timespec before = mtime();
    PCGWSettings s = settings();
    s.manifestUrl = server_.url(path);
    s.requestTimeout = 1s;
    std::vector<std::string> paths;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(load(std::move(s), &paths), "") << path;
    // Under 5 s shows that the 1 s request timeout, not the 10 s hold, ends the /slow case.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << path;
    EXPECT_EQ(paths, std::vector<std::string>{"/home/tester/cached"}) << path;
    EXPECT_EQ(readFile(cache()), cached_) << path;
    const struct timespec after = mtime();
    EXPECT_EQ(after.tv_sec, before.tv_sec) << path;
    EXPECT_EQ(after.tv_nsec, before.tv_nsec) << path;
    EXPECT_EQ(dataEntries(), std::vector<std::string>{"manifest.yaml"}) << path;  // no temporary left
  }
}

// An hour-old cache, so no download is tried. The decode failure prints the decode warning, and
// the built-in copy takes over.
TEST_F(ResolverTest, UndecodableCacheFallsBackToTheBuiltInCopy) {
  writeCache("Cached: [unclosed\n", 1h);
  std::vector<std::string> paths;
  EXPECT_EQ(load(settings(), &paths), std::string(kCacheDecodeWarning) + "\n");
  EXPECT_EQ(paths, std::vector<std::string>{"/home/tester/builtin"});
}

// A 16-byte limit is smaller than cached_, so the cache is treated as unreadable and the read
// warning is printed.
TEST_F(ResolverTest, OversizedCacheCountsAsUnreadable) {
  writeCache(cached_, 1h);
  PCGWSettings s = settings();
  s.maxManifestBytes = 16;
  EXPECT_EQ(load(std::move(s)), std::string(kCacheReadWarning) + "\n");
}

// No server, no cache and a built-in copy of "[" that cannot decode. paths starts as {"x"}, so an
// empty result proves GetSavePaths returned nothing.
TEST_F(ResolverTest, UndecodableBuiltInCopyLeavesEveryGameWithoutPaths) {
  server_.Stop();
  PCGWSettings s = settings();
  s.builtInManifest = "[";
  std::vector<std::string> paths{"x"};
  load(std::move(s), &paths);
  EXPECT_TRUE(paths.empty());
}

// "/steam" does not exist, so no game has a prefix. Templates for Windows only give nothing, while
// "<base>" templates stay as text.
TEST_F(ResolverTest, TheSampleManifestResolves) {
  writeCache(readFile(std::string(KV_GAME_TEST_DATA) + "/save-manifest-sample.yaml"), 1h);
  PCGWResolver resolver("/steam", settings());
  ASSERT_TRUE(resolver.WaitUntilLoaded(30s));
  ASSERT_TRUE(resolver.HasManifest());
  // No Steam folder here, so no prefix: the Windows-only templates have no folder on this host.
  EXPECT_EQ(resolver.GetSavePaths("1473350"), (std::vector<std::string>{"<base>/options.ron", "<base>/saves"}));
  EXPECT_EQ(resolver.GetSavePaths("771710"),
            (std::vector<std::string>{
                "/home/tester/.config/unity3d/Veslo Games/Test Expected Behaviour/default.profile",
                "/home/tester/.config/unity3d/Veslo Games/Test Expected Behaviour/pref",
            }));
  // The entry for this id leads to no path at all.
  EXPECT_TRUE(resolver.GetSavePaths("449940").empty());   // registry only
  EXPECT_TRUE(resolver.GetSavePaths("1059220").empty());  // files without tags
}

// The prefix counts only if it sits in the compatdata folder of the library whose appmanifest
// lists the game. When that library has none, the Steam folder's compatdata is used.
TEST_F(ResolverTest, WindowsTemplatesResolveInsideTheGamesPrefix) {
  writeCache(readFile(std::string(KV_GAME_TEST_DATA) + "/save-manifest-sample.yaml"), 1h);
  // A Steam folder with a second library: Valheim (892970) is installed there with its prefix;
  // Company of Heroes 2 (231430) is installed in the main library and has no prefix; Into the
  // Breach (590380) sits in the second library but its prefix is the Steam folder's.
  const fs::path steam = dir_ / "Steam", lib = dir_ / "Library";
  fs::create_directories(steam / "steamapps");
  fs::create_directories(lib / "steamapps");
  // A libraryfolders.vdf with entries "0" and "1", whose "path" values are the Steam folder and
  // the second library.
  writeFile(steam / "steamapps/libraryfolders.vdf",
            "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() +
                "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + lib.string() + "\"\n\t}\n}\n");
  // Empty app manifests are enough: only which library holds each file matters here.
  writeFile(lib / "steamapps/appmanifest_892970.acf", "");
  writeFile(steam / "steamapps/appmanifest_231430.acf", "");
  writeFile(lib / "steamapps/appmanifest_590380.acf", "");
  const fs::path valheim = lib / "steamapps/compatdata/892970/pfx";
  const fs::path breach = steam / "steamapps/compatdata/590380/pfx";
  fs::create_directories(valheim / "drive_c");
  fs::create_directories(breach);
  fs::create_directories(steam / "steamapps/compatdata/892970/pfx");  // not the library that holds it

  PCGWResolver resolver(steam.string(), settings());
  ASSERT_TRUE(resolver.WaitUntilLoaded(30s));
  ASSERT_TRUE(resolver.HasManifest());
  const std::string user = valheim.string() + "/drive_c/users/steamuser";
  const std::vector<std::string> valheimPaths = {
      user + "/AppData/LocalLow/IronGate/Valheim",
      "<root>/userdata/<storeUserId>/892970",
      "/home/tester/.config/unity3d/IronGate/Valheim",
      "/home/tester/.config/unity3d/IronGate/Valheim/prefs",
  };
  EXPECT_EQ(resolver.GetSavePaths("892970"), valheimPaths);
  EXPECT_EQ(resolver.GetSavePaths("892970"), valheimPaths);  // the same list, call after call
  // compatPrefix reports the prefix that GetSavePaths used for the same id.
  EXPECT_EQ(resolver.compatPrefix("892970"), valheim.string());
  EXPECT_EQ(resolver.GetSavePaths("231430"),
            std::vector<std::string>{"/home/tester/.local/share/feral-interactive/CompanyOfHeroes2"});
  // With no prefix directory for this id, the result is "" and only host paths are returned.
  EXPECT_EQ(resolver.compatPrefix("231430"), "");
  EXPECT_EQ(resolver.GetSavePaths("590380"),
            (std::vector<std::string>{
                breach.string() + "/drive_c/users/steamuser/Documents/My Games/Into The Breach",
                "/home/tester/.local/share/IntoTheBreach",
                "/home/tester/.local/share/IntoTheBreach/settings.lua",
            }));
  // A game without a prefix never gets a path inside compatdata.
  for (const char* app : {"231430", "771710"}) {
    for (const auto& p : resolver.GetSavePaths(app)) EXPECT_EQ(p.find("compatdata"), std::string::npos) << p;
  }
}

// With no cache, the load waits on the held download. Until then GetSavePaths gives an empty list,
// and a 50 ms wait times out. Four readers then poll while the result is published, and each must
// see the complete list, never part of it.
TEST_F(ResolverTest, EmptyWhileLoadingAndSafeToReadDuringThePublish) {
  std::atomic<bool> release{false};
  server_.Handle("GET", "/held", [&](const httplib::Request&, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(5ms);
    res.set_content(body_, "text/yaml");
  });
  PCGWSettings s = settings();
  s.manifestUrl = server_.url("/held");
  PCGWResolver resolver("/steam", std::move(s));
  EXPECT_TRUE(resolver.GetSavePaths("440").empty());
  EXPECT_FALSE(resolver.WaitUntilLoaded(50ms));

  std::vector<std::jthread> readers;
  std::atomic<int> sawPaths{0};
  for (int i = 0; i < 4; ++i) {
    // Each reader returns as soon as it sees paths, so the count below reaches 4 only if every
    // reader saw the full list.
    readers.emplace_back([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto paths = resolver.GetSavePaths("440");
        if (!paths.empty()) {
          EXPECT_EQ(paths, std::vector<std::string>{"/home/tester/fresh"});
          ++sawPaths;
          return;
        }
      }
    });
  }
  // Lets the held reply go out, which starts decoding and publishing while the readers poll.
  release = true;
  ASSERT_TRUE(resolver.WaitUntilLoaded(30s));
  for (auto& r : readers) r.join();
  EXPECT_EQ(sawPaths.load(), 4);
}

// The request would hang for 20 s, yet destroying the resolver after 200 ms must finish within 5
// s. No cache file may be written.
TEST_F(ResolverTest, DestroyedWhileLoading) {
  server_.Handle("GET", "/slow",
                 [this](const httplib::Request&, httplib::Response&) { server_.HoldUntilStopped(20s); });
  PCGWSettings s = settings();
  s.manifestUrl = server_.url("/slow");
  s.requestTimeout = 20s;
  const auto start = std::chrono::steady_clock::now();
  {
    PCGWResolver resolver("/steam", std::move(s));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(fs::exists(cache()));
}

// A fresh cache of 200000 entries, so the resolver decodes it without downloading. Each round
// destroys a resolver after a different delay, and the test passes if every destruction returns.
TEST_F(ResolverTest, DestroyedWhileDecoding) {
  // Big enough that the stop arrives while the decode runs, for at least some of the rounds.
  std::string big;
  for (int i = 0; i < 200000; ++i)
    big += "G" + std::to_string(i) + ":\n  steam: {id: " + std::to_string(i) + "}\n";
  writeCache(big, 1h);
  for (int round = 0; round < 5; ++round) {
    PCGWResolver resolver("/steam", settings());
    // The delays are 0, 20, 40, 60 and 80 ms, so the stop lands at different points of the load.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 20));
  }
}

}  // namespace
}  // namespace game
