/*
 * Exercises the self-updater declared in updater.h against a local HTTPS server with a test CA and
 * a signing key made per run. A Fixture builds a temporary folder holding a fake executable,
 * starts the server and a recording restarter, and its settings() points an Updater at all of
 * them, with no package lists and an idle hook that only counts its calls. The tests cover version
 * comparison, record parsing and signatures alone, then checks, refusals, a good swap, planted
 * links and the start-up task end to end. Besides each error's text and kind, most tests assert
 * what the folder holds afterwards, so every failure path is shown to leave only the executable.
 */
#include "update/updater.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "testing/http/fake_https_server.h"
#include "testing/support/temp_dir.h"
#include "testing/support/unprivileged.h"
#include "testing/tls/signing_key.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using kvtest::FakeHttpsServer;

using kvtest::TempDir;

// The whole file as raw bytes; a file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates or truncates the file; binary mode keeps the random payloads byte for byte.
void writeFile(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// What a folder holds, sorted: a download that failed or finished leaves no file of its own.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  // directory_iterator yields entries in no set order, so the sort below makes the lists
  // comparable.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string randomBytes(std::size_t n) {
  std::string s(n, '\0');
  // Random payloads make every download unique, so a signature made for one payload cannot pass
  // for another.
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

using kvtest::SigningKey;

// Records each restart instead of ending the process, which is what lets ApplyUpdate return in
// these tests; the list is guarded by mu.
class RecordingRestarter final : public Restarter {
 public:
  void Restart(const fs::path& executable) override {
    std::lock_guard lock(mu);
    restarts.push_back(executable);
  }
  std::mutex mu;
  std::vector<fs::path> restarts;
};

// Answers every GET of path with status and body; the body is captured by value, so the caller's
// string may go away.
void serve(FakeHttpsServer& server, const std::string& path, int status, std::string body) {
  server.Handle("GET", path, [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/octet-stream");
  });
}

TEST(UpdateVersions, WhatCountsAsAnUpdate) {
  struct Case {
    const char* latest;
    bool update;
  } cases[] = {{"v1.1.2", false}, {"1.1.2", false}, {"v", false},      {"", false},
               {"v1.1.3", true},  {"1.0.0", true},  {"vv1.1.2", true}, {"1.1.2 ", true}};
  for (const auto& c : cases) EXPECT_EQ(isOtherVersion(c.latest, currentVersion()), c.update) << c.latest;
  // Pins the running version the cases above were written against.
  EXPECT_EQ(currentVersion(), "v1.1.2");
}

TEST(UpdateVersions, RecordParsing) {
  // Only the first JSON value counts: the trailing text after it and the unknown "extra" key are
  // ignored.
  auto r = parseVersionResponse(
      R"({"version":"v2.0.0","downloadUrlWindows":"w","downloadUrlLinux":"l","releaseNotes":"n","extra":[1]} trailing)");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->version, "v2.0.0");
  EXPECT_EQ(r->downloadUrlWindows, "w");
  EXPECT_EQ(r->downloadUrlLinux, "l");
  EXPECT_EQ(r->releaseNotes, "n");
  auto partial = parseVersionResponse(R"({"version":"3"})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->downloadUrlLinux, "");
  // A JSON null is accepted as a record with every field empty.
  EXPECT_TRUE(parseVersionResponse("null"));
  // An empty body, an HTML page, an array, a numeric version, a cut-off object and a bare string
  // must all be refused with the same prefix.
  for (const char* bad : {"", "<html>404</html>", "[1,2]", R"({"version":3})", "{\"version\":", "\"v1\""}) {
    auto e = parseVersionResponse(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_TRUE(e.error().text().starts_with("invalid version record")) << e.error().text();
  }
}

// A signature must cover exactly these bytes with this key: an extra byte, another key, a 63-byte
// signature, no key and a malformed PEM each fail.
TEST(UpdateSignature, ChecksKeyLengthAndBytes) {
  SigningKey key, other;
  const std::string data = "the exact bytes";
  EXPECT_TRUE(verifySignature(key.publicPem(), data, key.sign(data)));
  EXPECT_FALSE(verifySignature(key.publicPem(), data + "x", key.sign(data)));
  EXPECT_FALSE(verifySignature(key.publicPem(), data, other.sign(data)));
  EXPECT_FALSE(verifySignature(key.publicPem(), data, key.sign(data).substr(0, 63)));
  auto noKey = verifySignature("", data, key.sign(data));
  ASSERT_FALSE(noKey);
  // An empty key is refused with its own text rather than a verification failure.
  EXPECT_EQ(noKey.error().text(), "update refused: no update key is built into this program");
  EXPECT_FALSE(
      verifySignature("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", data, key.sign(data)));
}

// One temporary folder, server, key and restarter per test; idleHolds counts how often the idle
// hook was reached.
struct Fixture {
  TempDir dir{"update-apply"};
  FakeHttpsServer server;
  SigningKey key;
  std::shared_ptr<RecordingRestarter> restarter = std::make_shared<RecordingRestarter>();
  fs::path exe = dir.path / "kavrimonde";
  std::string oldBytes = "old program bytes";
  int idleHolds = 0;

  Fixture() {
    writeFile(exe, oldBytes);
    // Mode 0700, so the 0755 expected after a swap cannot have been copied from this file.
    fs::permissions(exe, fs::perms::owner_all);
  }
  Settings settings() {
    Settings s;
    // No lists, so the package list named in the default settings is never read on the machine
    // running the tests.
    s.packageLists = {};
    s.versionHost = "127.0.0.1:" + std::to_string(server.port());
    // The fake server's certificate is issued by the test CA, so trusting exactly that file lets
    // verification succeed.
    s.http.caFile = kvtest::testPki().caCertFile;
    s.publicKeyPem = key.publicPem();
    s.executable = exe;
    // Stands in for the application's wait for idleness: it counts and returns an empty holder at
    // once.
    s.holdIdle = [this](std::stop_token) {
      ++idleHolds;
      return std::shared_ptr<void>();
    };
    return s;
  }
};

TEST(UpdateCheck, AgainstTheVersionEndpoint) {
  Fixture f;
  Updater updater(f.settings(), f.restarter);
  struct Case {
    int status;
    std::string body;
    bool ok;
    bool available;
    base::ErrorKind kind = base::ErrorKind::kOther;  // of a failed check
  } cases[] = {
      {200,
       R"({"version":"v1.2.0","downloadUrlWindows":"https://x/w.exe","downloadUrlLinux":"https://x/l","releaseNotes":"notes"})",
       true, true},
      {500, R"({"version":"1.3.0","downloadUrlLinux":"https://x/l"})", true, true},
      {200, R"({"version":"1.1.2"})", true, false},
      {200, "Service down", false, false},
      // No record in the body: the status says why.
      {503, "Service down", false, false, base::ErrorKind::kUnavailable},
      {404, "<html>gone</html>", false, false, base::ErrorKind::kNotFound},
  };
  for (const auto& c : cases) {
    // Each case answers the same path, and each check must see that case's answer.
    serve(f.server, "/kavrimonde/version.json", c.status, c.body);
    auto info = updater.CheckForUpdates();
    ASSERT_EQ(bool(info), c.ok) << c.body;
    if (!info) {
      EXPECT_TRUE(info.error().text().starts_with("invalid version record")) << info.error().text();
      // Kinds are compared by name so a mismatch prints readable names.
      EXPECT_EQ(base::kindName(info.error().kind()), base::kindName(c.kind)) << c.body;
      continue;
    }
    EXPECT_EQ(info->updateAvailable, c.available);
    EXPECT_EQ(info->currentVersion, "v1.1.2");
    if (c.available) {
      // The Linux address is the one taken, never the Windows one.
      EXPECT_EQ(info->downloadUrl, "https://x/l");
    }
  }
  // With the server stopped the check fails instead of reporting no update.
  f.server.Stop();
  auto down = updater.CheckForUpdates();
  EXPECT_FALSE(down);
  Settings none = f.settings();
  none.versionHost.clear();
  // Without a version host the check fails and HasVersionHost says so.
  EXPECT_FALSE(Updater(none, f.restarter).CheckForUpdates());
  EXPECT_FALSE(Updater(none, f.restarter).HasVersionHost());
}

TEST(UpdateApply, RefusalsChangeNothing) {
  Fixture f;
  SigningKey stranger;
  // 1,200,000 bytes clears the 1,000,000-byte floor; 999,999 is one byte short of it.
  const std::string good = randomBytes(1200000);
  const std::string small = randomBytes(999999);
  struct Case {
    const char* name;
    int status;
    std::string body;
    // With no .sig route the fake server answers the signature request with 404, which the nosig
    // case expects.
    int sigStatus;  // 0: no .sig route at all
    std::string sig;
    std::string says;
    base::ErrorKind kind = base::ErrorKind::kRefused;
    std::uint64_t maxBytes = std::uint64_t{1} << 30;
    bool noKey = false;
  } cases[] = {
      {"small", 200, small, 200, f.key.sign(small),
       "update file is too small, likely corrupted or a 404 page"},
      {"empty", 200, "", 200, "", "update file is too small, likely corrupted or a 404 page"},
      {"badsig", 200, good, 200, randomBytes(64), "update refused: the download is not signed by the maker"},
      {"otherkey", 200, good, 200, stranger.sign(good),
       "update refused: the download is not signed by the maker"},
      {"nosig", 200, good, 0, "", "update refused: failed to fetch the signature: HTTP status 404",
       base::ErrorKind::kNotFound},
      {"shortsig", 200, good, 200, f.key.sign(good).substr(0, 63),
       "update refused: the signature has 63 bytes"},
      {"hugesig", 200, good, 200, std::string(10000, 's'), "update refused: the signature file is too large"},
      {"missing", 404, "<html>not found</html>", 200, "", "failed to download update: HTTP status 404",
       base::ErrorKind::kNotFound},
      {"busy", 503, "<html>later</html>", 200, "", "failed to download update: HTTP status 503",
       base::ErrorKind::kUnavailable},
      {"huge", 200, good, 200, f.key.sign(good),
       "failed to write update file: the download is larger than 1100000", base::ErrorKind::kRefused,
       1100000},
      {"nokey", 200, good, 200, f.key.sign(good), "update refused: no update key is built into this program",
       base::ErrorKind::kRefused, std::uint64_t{1} << 30, true},
  };
  for (const auto& c : cases) {
    // Each case has its own path, so routes served for one case cannot answer another.
    const std::string path = std::string("/") + c.name;
    serve(f.server, path, c.status, c.body);
    if (c.sigStatus != 0) serve(f.server, path + ".sig", c.sigStatus, c.sig);
    Settings s = f.settings();
    s.maxDownloadBytes = c.maxBytes;
    if (c.noKey) s.publicKeyPem.clear();
    // Taken so the nokey case can show that a missing key is refused before anything is fetched.
    auto before = f.server.requestCount();
    auto ok = Updater(s, f.restarter).ApplyUpdate(f.server.url(path));
    ASSERT_FALSE(ok) << c.name;
    EXPECT_TRUE(ok.error().text().starts_with(c.says)) << c.name << ": " << ok.error().text();
    EXPECT_EQ(base::kindName(ok.error().kind()), base::kindName(c.kind)) << c.name;
    // Every refusal leaves the executable's bytes as they were and no temporary or ".old" file
    // beside it.
    EXPECT_EQ(readFile(f.exe), f.oldBytes) << c.name;
    EXPECT_EQ(namesIn(f.dir.path), std::vector<std::string>{"kavrimonde"}) << c.name;
    if (c.noKey) {
      EXPECT_EQ(f.server.requestCount(), before);
    }
  }
  EXPECT_TRUE(f.restarter->restarts.empty());
  // No refusal reached the idle hook, which runs only after a download has passed its checks.
  EXPECT_EQ(f.idleHolds, 0);
}

TEST(UpdateApply, CutDownloadAndUnreachableHost) {
  Fixture f;
  f.server.Handle("GET", "/cut", [](const httplib::Request&, httplib::Response& res) {
    // Announces 2,000,000 bytes but ends after ten 100,000-byte pieces: at offset 1,000,000 the
    // provider returns false and the transfer is cut short.
    res.set_content_provider(2000000, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= 1000000) return false;
                               std::string piece(100000, 'x');
                               sink.write(piece.data(), piece.size());
                               return true;
                             });
  });
  auto cut = Updater(f.settings(), f.restarter).ApplyUpdate(f.server.url("/cut"));
  ASSERT_FALSE(cut);
  // A cut transfer is reported as a failed write of the update file, and its partial file is
  // removed.
  EXPECT_TRUE(cut.error().text().starts_with("failed to write update file: ")) << cut.error().text();
  EXPECT_EQ(namesIn(f.dir.path), std::vector<std::string>{"kavrimonde"});

  // The address is taken before the server stops.
  const std::string url = f.server.url("/gone");
  f.server.Stop();
  auto gone = Updater(f.settings(), f.restarter).ApplyUpdate(url);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text().starts_with("failed to download update: ")) << gone.error().text();
  EXPECT_EQ(namesIn(f.dir.path), std::vector<std::string>{"kavrimonde"});
  EXPECT_EQ(readFile(f.exe), f.oldBytes);
}

TEST(UpdateApply, GoodUpdateSwapsAndRestartsOnce) {
  Fixture f;
  // Exactly 1,000,000 bytes is accepted, so the floor itself passes.
  const std::string good = randomBytes(1000000);  // exactly the floor
  serve(f.server, "/kv-linux", 200, good);
  serve(f.server, "/kv-linux.sig", 200, f.key.sign(good));
  // A leftover ".old" from an earlier update is replaced by the bytes that were running.
  writeFile(f.exe.string() + ".old", "left from an earlier update");
  ::umask(022);
  auto ok = Updater(f.settings(), f.restarter).ApplyUpdate(f.server.url("/kv-linux"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(readFile(f.exe), good);
  EXPECT_EQ(readFile(f.exe.string() + ".old"), f.oldBytes);
  EXPECT_EQ(namesIn(f.dir.path), (std::vector<std::string>{"kavrimonde", "kavrimonde.old"}));
  struct stat st {};
  ASSERT_EQ(::stat(f.exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // One restart, of the executable's own path, after exactly one pass through the idle hook.
  ASSERT_EQ(f.restarter->restarts.size(), 1u);
  EXPECT_EQ(f.restarter->restarts[0], f.exe);
  EXPECT_EQ(f.idleHolds, 1);
}

TEST(UpdateApply, PlantedLinksAtTheDownloadNameAreNotFollowed) {
  // Someone who may create names beside the executable plants links where the download could go.
  struct Case {
    const char* name;
    bool dangling;
  } cases[] = {{"to a file", false}, {"to nothing yet", true}};
  for (const auto& c : cases) {
    Fixture f;
    TempDir elsewhere{"update-victim"};
    const fs::path victim = elsewhere.path / "victim";
    if (!c.dangling) writeFile(victim, "victim bytes");
    // Links are planted both at "<name>.update" and at the literal template name
    // "<name>.update.XXXXXX".
    for (const char* suffix : {".update", ".update.XXXXXX"}) fs::create_symlink(victim, f.exe.string() + suffix);
    const std::string good = randomBytes(1000000);
    serve(f.server, "/kv", 200, good);
    serve(f.server, "/kv.sig", 200, f.key.sign(good));
    auto ok = Updater(f.settings(), f.restarter).ApplyUpdate(f.server.url("/kv"));
    ASSERT_TRUE(ok) << c.name << ": " << ok.error().text();
    // The download still succeeds, and the executable becomes a regular file rather than either
    // link.
    EXPECT_FALSE(fs::is_symlink(f.exe)) << c.name;
    EXPECT_EQ(readFile(f.exe), good) << c.name;
    if (c.dangling) {
      // A dangling link's target must not be created, and an existing target must keep its bytes.
      EXPECT_FALSE(fs::exists(victim)) << c.name;
    } else {
      EXPECT_EQ(readFile(victim), "victim bytes") << c.name;
    }
    // The links stay as planted; the download left no other name behind.
    EXPECT_EQ(namesIn(f.dir.path), (std::vector<std::string>{"kavrimonde", "kavrimonde.old", "kavrimonde.update",
                                                              "kavrimonde.update.XXXXXX"}))
        << c.name;
    // The planted link still points where it was planted.
    EXPECT_EQ(fs::read_symlink(f.exe.string() + ".update"), victim);
  }
}

// An update is on offer each time: for an executable this user cannot replace, the task neither
// asks for it nor touches anything, and says so once; a direct call is refused with the same text.
void serveAnUpdate(Fixture& f) {
  // Offers v9.9.9 with a signed 1,000,000-byte Linux download on this same server.
  const std::string good = randomBytes(1000000);
  serve(f.server, "/kavrimonde/version.json", 200,
        R"({"version":"v9.9.9","downloadUrlLinux":")" + f.server.url("/linux") + R"("})");
  serve(f.server, "/linux", 200, good);
  serve(f.server, "/linux.sig", 200, f.key.sign(good));
}

void runTaskAndApply(Fixture& f, Settings s, const std::string& name) {
  // The precondition of the case: this user cannot replace the executable under these settings.
  EXPECT_FALSE(canReplace(f.exe, s.packageLists)) << name;
  std::vector<std::string> printed;
  s.print = [&](const std::string& line) { printed.push_back(line); };
  Updater updater(s, f.restarter);
  updater.RunUpdateTask();
  // The task prints exactly one line, the managed-install text, and nothing about a new version.
  EXPECT_EQ(printed, std::vector<std::string>{std::string(kManagedInstallText)}) << name;
  // A direct call is refused with the same text, not left to fail at the file system.
  auto direct = updater.ApplyUpdate(f.server.url("/linux"));
  ASSERT_FALSE(direct) << name;
  EXPECT_EQ(direct.error().text(), kManagedInstallText) << name;
}

void expectUntouched(Fixture& f, const std::string& name) {
  // Zero requests: neither the version record nor the download was asked for.
  EXPECT_EQ(f.server.requestCount(), 0u) << name;
  EXPECT_EQ(readFile(f.exe), f.oldBytes) << name;
  EXPECT_EQ(namesIn(f.dir.path), std::vector<std::string>{"kavrimonde"}) << name;
  EXPECT_TRUE(f.restarter->restarts.empty()) << name;
}

TEST(UpdateTask, AReadOnlyExecutableOrFolderIsLeftAlone) {
  struct Case {
    const char* name;
    fs::perms exeMode;
    fs::perms folderMode;
  } cases[] = {
      {"read-only executable", fs::perms(0555), fs::perms(0755)},
      {"read-only folder", fs::perms(0755), fs::perms(0555)},
  };
  for (const auto& c : cases) {
    Fixture f;
    serveAnUpdate(f);
    fs::permissions(f.exe, c.exeMode);
    // Root may write anything: as root this runs as another user, who is handed the folder.
    const bool ran = kvtest::runUnprivileged({f.dir.path}, [&] {
      fs::permissions(f.dir.path, c.folderMode);
      runTaskAndApply(f, f.settings(), c.name);
      // Restores the folder inside the unprivileged run so the steps after it can read the folder.
      fs::permissions(f.dir.path, fs::perms(0755));
    });
    if (!ran) GTEST_SKIP() << "cannot drop privileges here";
    // Restored again outside the run, so expectUntouched can list the folder whatever happened
    // inside.
    fs::permissions(f.dir.path, fs::perms(0755));
    expectUntouched(f, c.name);
  }
  // The same executable, writable, is one this user can replace.
  Fixture f;
  // The same fixture with its normal modes and no lists is replaceable, so the refusals above come
  // from the modes alone.
  EXPECT_TRUE(canReplace(f.exe, {}));
}

TEST(UpdateTask, AnExecutableThatAPackageListsIsLeftAlone) {
  // Writable (as root everything is), but the package manager installed it.
  Fixture f;
  serveAnUpdate(f);
  TempDir lists{"update-lists"};
  const fs::path list = lists.path / "kavrimonde.list";
  // The list names the executable's exact path among directory entries.
  writeFile(list, "/.\n/usr\n/usr/bin\n" + f.exe.string() + "\n");
  Settings s = f.settings();
  // A list file that does not exist is passed over, and the next list still counts.
  s.packageLists = {lists.path / "missing.list", list};
  runTaskAndApply(f, s, "listed");
  expectUntouched(f, "listed");
  // A list that names another file does not count.
  writeFile(list, "/usr/bin/kavrimonde\n" + f.exe.string() + ".old\n");
  EXPECT_TRUE(canReplace(f.exe, s.packageLists));
}

TEST(UpdateApply, StopWhileWaitingForIdleChangesNothing) {
  Fixture f;
  const std::string good = randomBytes(1000000);
  serve(f.server, "/kv", 200, good);
  serve(f.server, "/kv.sig", 200, f.key.sign(good));
  std::stop_source stop;
  Settings s = f.settings();
  // Asks for a stop from inside the hook, after the download has passed its checks but before the
  // swap.
  s.holdIdle = [&](std::stop_token) {
    stop.request_stop();  // the program ends while the update waits for a session to finish
    return std::shared_ptr<void>();
  };
  auto ok = Updater(s, f.restarter).ApplyUpdate(f.server.url("/kv"), stop.get_token());
  ASSERT_FALSE(ok);
  // The cancellation is reported with kCancelled, and the checked download is removed instead of
  // being installed.
  EXPECT_EQ(ok.error().text(), "update cancelled");
  EXPECT_TRUE(ok.error().is(base::ErrorKind::kCancelled));
  EXPECT_EQ(readFile(f.exe), f.oldBytes);
  EXPECT_EQ(namesIn(f.dir.path), std::vector<std::string>{"kavrimonde"});
  EXPECT_TRUE(f.restarter->restarts.empty());
}

TEST(UpdateTask, FindsInstallsAndSaysSo) {
  Fixture f;
  const std::string good = randomBytes(1100000);
  serve(f.server, "/kavrimonde/version.json", 200,
        R"({"version":"v1.2.0","downloadUrlWindows":")" + f.server.url("/win.exe") +
            R"(","downloadUrlLinux":")" + f.server.url("/linux") + R"("})");
  serve(f.server, "/linux", 200, good);
  serve(f.server, "/linux.sig", 200, f.key.sign(good));
  std::vector<std::string> printed;
  Settings s = f.settings();
  s.print = [&](const std::string& line) { printed.push_back(line); };
  Updater(s, f.restarter).RunUpdateTask();
  // One line names the new version; the task then installs and restarts once.
  EXPECT_EQ(printed, std::vector<std::string>{"Auto-updater: Found new version v1.2.0"});
  EXPECT_EQ(readFile(f.exe), good);
  EXPECT_EQ(f.restarter->restarts.size(), 1u);
  // The Windows address in the record is never requested.
  for (const auto& r : f.server.requests()) EXPECT_NE(r.path, "/win.exe");

  // No version host: nothing is asked.
  Settings none = f.settings();
  none.versionHost.clear();
  auto before = f.server.requestCount();
  Updater(none, f.restarter).RunUpdateTask();
  // Without a version host the task makes no request at all.
  EXPECT_EQ(f.server.requestCount(), before);
}

}  // namespace
}  // namespace update
