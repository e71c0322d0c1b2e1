#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "steam/download_names.h"
#include "steam/download_rate.h"
#include "steam/kept_manifests.h"
#include "steam/partial_file.h"
#include "steam/session.h"
#include "testing/cm/fake_cm.h"
#include "testing/content/content_jobs_script.h"
#include "testing/content/fake_content_server.h"
#include "testing/support/patience.h"
#include "testing/support/temp_name.h"
#include "testing/tls/test_pki.h"
#include "vapormesh/cryptoutil/base64.h"

namespace steam {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kApp = 730;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed = seed * 1664525 + 1013904223;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// Every entry below root, relative, folders with a trailing "/"; the kept manifests aside.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it.depth() == 0 && it->path().filename() == ".manifests") {
      it.disable_recursion_pending();
      continue;
    }
    out.push_back(fs::relative(it->path(), root).string() + (it->is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Event {
  std::string name;
  nlohmann::json data;
};

class Recorder : public EventSink {
 public:
  void EmitEvent(const std::string& name, const nlohmann::json& data) override {
    std::lock_guard lock(mutex_);
    events_.push_back({name, data});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// The depots most tests use: plain names in one, encrypted names in the other.
kvtest::ContentFixture plainDepot() {
  kvtest::ContentFixture f;
  f.depotId = 11;
  f.manifestId = 111;
  f.requestCode = 1111;
  f.chunkSize = 4096;
  f.files = {
      {"readme.txt", "hello\n", 1, false},
      {"empty.dat", "", 1, false},
      {"bin\\win64\\game.exe", pattern(3 * 4096 + 5, 1), 1, false},
  };
  f.executables = {"bin\\win64\\game.exe"};
  return f;
}

kvtest::ContentFixture encryptedDepot() {
  kvtest::ContentFixture f;
  f.depotId = 22;
  f.manifestId = 222;
  f.requestCode = 2222;
  f.chunkSize = 4096;
  f.key = std::vector<std::uint8_t>(32, 0x22);
  f.filenamesEncrypted = true;
  f.folders = {"saves\\slots"};
  f.files = {{"data\\level1.pak", pattern(5000, 2), 1, false}};
  return f;
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    dir = fs::temp_directory_path() / ("kv-download-" + std::to_string(::getpid()) + "-" +
                                       kvtest::testFileName());
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    dest = dir / "game" / "v1";
  }
  ~DownloadTest() override {
    session.reset();
    fs::remove_all(dir);
  }

  // Serves the fixtures, answers their jobs and connects a session to both.
  void start(std::vector<kvtest::ContentFixture> fixtures, kvtest::ContentJobOptions options = {},
             bool withContext = true) {
    content = std::make_unique<kvtest::FakeContentServer>(std::move(fixtures));
    kvtest::answerContentJobs(cm, content->fixtures(), std::move(options));
    SessionSettings s;
    s.client.cmUrl = cm.url();
    s.client.extraCaFile = kvtest::testPki().caCertFile;
    s.client.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    s.client.jobLimit = kvtest::patient(3s);
    s.content.host = content->host();
    s.content.caFile = kvtest::testPki().caCertFile;
    s.credentials.dataDir = dir / "data";
    s.retryDelay = retryDelay;
    s.rateLimitWait = 5ms;
    s.rateLimitWaitMax = rateLimitWaitMax;
    s.rateLimitWaits = 20;
    if (chunksInFlight > 0) s.content.chunksInFlight = s.content.maxChunksPerFile = chunksInFlight;
    if (chunkSilence) s.content.chunkSilenceTimeout = *chunkSilence;
    if (stallTimeout) s.content.stallTimeout = *stallTimeout;
    s.syncBatch = syncBatch;
    s.resumableFrom = resumableFrom;
    s.partialRecordEvery = partialRecordEvery;
    s.freeSpace = freeSpace;
    if (clock) {
      s.now = [this] {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(clock->fetch_add(tick)));
      };
    }
    session = NewClient(std::move(s));
    if (withContext) session->SetContext(sink);
    auto connected = session->steamClient().ConnectWebSocket();
    ASSERT_TRUE(connected) << connected.error().text();
  }

  base::Result<void> download(const std::vector<std::uint32_t>& depots,
                              const std::vector<std::uint64_t>& manifests, const fs::path& to) {
    return session->DownloadDepots(kApp, depots, manifests, to);
  }
  base::Result<void> downloadBoth() { return download({11, 22}, {111, 222}, dest); }

  std::vector<Event> progressEvents() const {
    std::vector<Event> out;
    for (auto& e : sink->events()) {
      if (e.name == "download-progress") out.push_back(e);
    }
    return out;
  }

  fs::path dir;
  fs::path dest;
  kvtest::FakeCm cm;
  std::unique_ptr<kvtest::FakeContentServer> content;
  std::shared_ptr<Recorder> sink = std::make_shared<Recorder>();
  std::shared_ptr<std::atomic<std::int64_t>> clock;  // Unix ms when set
  std::int64_t tick = 0;                             // added to the clock at every reading
  std::chrono::milliseconds retryDelay = 5ms;
  std::chrono::milliseconds rateLimitWaitMax = 60s;
  int chunksInFlight = 0;  // of every file; 0: the client's own
  std::optional<std::chrono::milliseconds> chunkSilence;  // unset: the client's own
  std::optional<std::chrono::seconds> stallTimeout;
  std::function<int(int, const std::vector<fs::path>&)> syncBatch;  // unset: the real syncfs
  std::uint64_t resumableFrom = std::uint64_t{32} << 20;
  std::uint64_t partialRecordEvery = std::uint64_t{64} << 20;
  FreeSpaceFn freeSpace;  // unset: the real file system's

  // Serves depot 11's manifest with a changed payload in place of the published one.
  void serveManifest(const ContentManifestPayload& payload) {
    std::vector<std::uint8_t> file;
    const std::string body = payload.SerializeAsString();
    kvtest::appendManifestSection(file, vapormesh::kManifestPayloadMagic,
                                  std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    kvtest::appendManifestSection(file, vapormesh::kManifestEndMagic, {});
    const auto zip = kvtest::makeZip(file);
    auto served = std::make_shared<const std::string>(zip.begin(), zip.end());
    content->http().Handle("GET", "/depot/11/manifest/111/5/1111",
                           [served](const httplib::Request&, httplib::Response& res) {
                             res.set_content(*served, "application/octet-stream");
                           });
  }
  std::unique_ptr<Client> session;
};

TEST_F(DownloadTest, WritesEveryDepotAndEndsWithDone) {
  auto secret = encryptedDepot();
  // A stored name that decrypts to nothing is used as stored; pick an encoding without "/".
  secret.files.push_back({"blank", "kept under its stored name", 1, false});
  std::string stored;
  auto cipher = vapormesh::cryptoutil::NewAESCipher(secret.key);
  ASSERT_TRUE(cipher);
  for (std::uint8_t seed = 0; stored.empty() || stored.find('/') != std::string::npos; ++seed) {
    std::vector<std::uint8_t> out(32);
    std::array<std::uint8_t, 16> iv{};
    iv[0] = seed;
    vapormesh::cryptoutil::detail::symmetricEncryptWithIV(*cipher, out, {}, iv);
    stored = vapormesh::cryptoutil::encodeBase64(out);
  }
  secret.storedNames = {{"blank", stored}};
  start({plainDepot(), secret});

  auto done = downloadBoth();
  ASSERT_TRUE(done) << done.error().text();

  const auto plain = plainDepot();
  EXPECT_EQ(readFile(dest / "readme.txt"), "hello\n");
  EXPECT_EQ(readFile(dest / "bin/win64/game.exe"), plain.files[2].content);
  EXPECT_TRUE(fs::is_regular_file(dest / "empty.dat"));
  EXPECT_EQ(readFile(dest / "data/level1.pak"), secret.files[0].content);
  EXPECT_EQ(readFile(dest / stored), "kept under its stored name");
  std::vector<std::string> expected = {
      stored,      "bin/",       "bin/win64/", "bin/win64/game.exe", "data/", "data/level1.pak",
      "empty.dat", "readme.txt", "saves/",     "saves/slots/"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tree(dest), expected);
  struct stat st {};
  ASSERT_EQ(::stat((dest / "readme.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A file the manifest marks executable can be started.
  ASSERT_EQ(::stat((dest / "bin/win64/game.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dest / "saves/slots").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);

  std::uint64_t total = 0;
  for (const auto& fixture : {plainDepot(), secret}) {
    for (const auto& file : fixture.files) total += file.content.size();
  }
  auto events = progressEvents();
  ASSERT_FALSE(events.empty());
  const auto& last = events.back().data;
  EXPECT_EQ(last["filename"], "Done!");
  EXPECT_EQ(last["progress"], 1.0);
  EXPECT_EQ(last["bytesDone"], total);
  EXPECT_EQ(last["bytesTotal"], total);
  EXPECT_GE(last["bytesPerSecond"].get<double>(), 0.0);
  EXPECT_EQ(last["bytesReused"], 0u);  // nothing stored to reuse
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const auto& data = events[i].data;
    ASSERT_EQ(data.size(), 9u) << data.dump();
    EXPECT_EQ(data["rateLimit"], 0.0) << "no cap was set";
    // Manifest names as the manifest gives them (decrypted), not the converted paths.
    const std::set<std::string> names = {"readme.txt", "empty.dat", "bin\\win64\\game.exe",
                                         "data\\level1.pak", stored};
    EXPECT_TRUE(names.count(data["filename"].get<std::string>())) << data.dump();
    const double p = data["progress"].get<double>();
    EXPECT_GE(p, 0.0);
    EXPECT_LE(p, 1.0);
    EXPECT_EQ(data["bytesTotal"], total);
    EXPECT_DOUBLE_EQ(p, data["bytesDone"].get<double>() / static_cast<double>(total)) << data.dump();
    EXPECT_GE(data["bytesPerSecond"].get<double>(), 0.0);
  }

  const std::string log = readFile(dir / "data" / "debug.log");
  for (const std::string& line :
       {"Downloading App 730, Depots [11 22], Manifests [111 222] to " + dest.string(),
        std::string("Fetching Key and Manifest for Depot 22..."),
        std::string("Pre-creating directories for Depot 11..."),
        std::string("Multi-Depot Download Complete!")}) {
    EXPECT_NE(log.find(line + "\n"), std::string::npos) << line;
  }
}

// Files found with the manifest's size are kept as they are, others fetched again; a second call
// over a complete tree fetches nothing and still ends with "Done!".
TEST_F(DownloadTest, ResumesBySize) {
  start({plainDepot(), encryptedDepot()});
  const auto plain = plainDepot();
  const std::string sameSize(plain.files[2].content.size(), 'x');
  writeFile(dest / "bin/win64/game.exe", sameSize);
  writeFile(dest / "readme.txt", "a longer stale readme\n");
  fs::create_directories(dest / "empty.dat");  // a folder where a file belongs is not that file
  // Left by a download killed midway; the look-alike is somebody's own file.
  writeFile(dest / "bin/win64/.kvpart-Ab12Cd", "torn");
  writeFile(dest / ".kvpart-Zz9xY8", "");
  writeFile(dest / ".kvpart-notours", "mine");

  auto first = downloadBoth();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text().rfind("failed write empty.dat: ", 0), 0u) << first.error().text();
  fs::remove(dest / "empty.dat");

  auto done = downloadBoth();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(readFile(dest / "bin/win64/game.exe"), sameSize);
  EXPECT_EQ(content->chunkRequests(11, "bin\\win64\\game.exe"), 0);
  EXPECT_EQ(readFile(dest / "readme.txt"), "hello\n");
  EXPECT_TRUE(fs::is_regular_file(dest / "empty.dat"));
  EXPECT_FALSE(fs::exists(dest / "bin/win64/.kvpart-Ab12Cd"));
  EXPECT_FALSE(fs::exists(dest / ".kvpart-Zz9xY8"));
  EXPECT_EQ(readFile(dest / ".kvpart-notours"), "mine");

  const int requests = content->chunkRequests();
  const std::size_t eventsBefore = progressEvents().size();
  auto again = downloadBoth();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(content->chunkRequests(), requests);
  auto events = progressEvents();
  ASSERT_EQ(events.size(), eventsBefore + 1);
  EXPECT_EQ(events.back().data["filename"], "Done!");
}

// A file whose download fails never shows under its name, nor does its temporary file stay; the
// next call completes it.
TEST_F(DownloadTest, FailedFileLeavesNothingTorn) {
  start({plainDepot()});
  const auto& big = content->mapping(11, "bin\\win64\\game.exe");
  // Shared with the handler, which the server may still run for a request the client gave up on.
  auto broken = std::make_shared<std::atomic<bool>>(true);
  const std::string path = content->chunkPath(11, big.chunks(2));
  const auto plain = pattern(3 * 4096 + 5, 1).substr(2 * 4096, 4096);
  const auto encrypted = content->encryptChunk(
      11, kvtest::encodeVZip(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size())));
  auto body = std::make_shared<const std::string>(encrypted.begin(), encrypted.end());
  content->http().Handle("GET", path, [broken, body](const httplib::Request&, httplib::Response& res) {
    if (*broken) {
      res.status = 503;
      return;
    }
    res.set_content(*body, "application/octet-stream");
  });

  const auto started = std::chrono::steady_clock::now();
  auto failed = download({11}, {111}, dest);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text().rfind("failed download bin\\win64\\game.exe: ", 0), 0u)
      << failed.error().text();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);  // slept 5 + 10 + 15 ms between tries
  EXPECT_FALSE(fs::exists(dest / "bin/win64/game.exe"));
  for (const auto& entry : tree(dest))
    EXPECT_EQ(entry.find(vapormesh::kPartialFilePrefix), std::string::npos) << entry;
  EXPECT_EQ(readFile(dest / "readme.txt"), "hello\n");  // others of the depot are done
  EXPECT_TRUE(progressEvents().empty() || progressEvents().back().data["filename"] != "Done!");

  *broken = false;
  auto done = download({11}, {111}, dest);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(readFile(dest / "bin/win64/game.exe"), pattern(3 * 4096 + 5, 1));
}

struct FailureCase {
  const char* label;
  std::function<void(std::vector<kvtest::ContentFixture>&, kvtest::ContentJobOptions&)> setUp;
  std::vector<std::uint32_t> depots;
  std::vector<std::uint64_t> manifests;
  std::string error;  // the returned text starts with this
  bool destinationCreated;
  std::vector<std::string> present;  // files that are on disk afterwards
  std::vector<std::string> absent;   // relative to the destination; "../" ones are beside it
};

class DownloadFailureTest : public DownloadTest, public ::testing::WithParamInterface<FailureCase> {};

std::vector<std::uint8_t> wrongLengthKey() { return std::vector<std::uint8_t>(7, 1); }

const FailureCase kFailures[] = {
    {"CountsDiffer", nullptr, {11, 22}, {111}, "mismatched depot and manifest counts", false, {}, {}},
    {"KeyRefusedInLaterDepot",
     [](auto&, auto& o) { o.keyRefusals[22] = 15; },
     {11, 22},
     {111, 222},
     "failed to get decryption key for depot 22: depot key refused: EResult_AccessDenied",
     false,
     {},
     {}},
    {"UnknownManifest",
     nullptr,
     {11, 22},
     {111, 999},
     "failed to get manifest for depot 22: ",
     false,
     {},
     {}},
    {"UnusableKeyPlainNames",
     [](auto&, auto& o) { o.keyOverrides[11] = wrongLengthKey(); },
     {11},
     {111},
     "failed download ",
     true,
     {},
     {"readme.txt", "bin/win64/game.exe"}},
    {"UnusableKeyEncryptedNames",
     [](auto&, auto& o) { o.keyOverrides[22] = wrongLengthKey(); },
     {11, 22},
     {111, 222},
     "failed to init aes cipher: ",
     true,
     {"readme.txt"},
     {"data/level1.pak", "data/"}},
    {"SecondDepotFailsThirdNotStarted",
     [](auto& f, auto& o) {
       auto third = plainDepot();
       third.depotId = 33;
       third.manifestId = 333;
       third.files = {{"third.txt", "3", 1, false}};
       f.push_back(third);
       f[1].filenamesEncrypted = false;
       o.keyOverrides[22] = std::vector<std::uint8_t>(32, 0x77);  // chunks do not decrypt
     },
     {11, 22, 33},
     {111, 222, 333},
     "failed download data\\level1.pak: ",
     true,
     {"readme.txt", "bin/win64/game.exe"},
     {"data/level1.pak", "third.txt"}},
    {"TraversalName",
     [](auto& f, auto&) {
       f[0].files.push_back({"..\\..\\escaped.txt", "x", 1, false});
     },
     {11},
     {111},
     "failed write ..\\..\\escaped.txt: name leaves the destination",
     true,
     {},
     {"../../escaped.txt", "../escaped.txt"}},
    {"AbsoluteName",
     [](auto& f, auto&) {
       f[0].files.push_back({"\\absolute.txt", "x", 1, false});
     },
     {11},
     {111},
     "failed write \\absolute.txt: name is absolute",
     true,
     {},
     {"/absolute.txt"}},
    {"EncryptedNameNotBase64",
     [](auto& f, auto&) { f[1].storedNames["data\\level1.pak"] = "not*base64"; },
     {11, 22},
     {111, 222},
     "failed decode not*base64: ",
     true,
     {"readme.txt"},
     {"data/level1.pak"}},
    {"EncryptedNameNotWholeBlocks",
     [](auto& f, auto&) { f[1].storedNames["data\\level1.pak"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAA="; },
     {11, 22},
     {111, 222},
     "failed decrypt AAAAAAAAAAAAAAAAAAAAAAAAAAA=: ",
     true,
     {"readme.txt"},
     {"data/level1.pak"}},
};

TEST_P(DownloadFailureTest, ReturnsTheFirstErrorAndNoDone) {
  const FailureCase& c = GetParam();
  std::vector<kvtest::ContentFixture> fixtures = {plainDepot(), encryptedDepot()};
  kvtest::ContentJobOptions options;
  if (c.setUp) c.setUp(fixtures, options);
  start(fixtures, options);

  auto result = download(c.depots, c.manifests, dest);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text().rfind(c.error, 0), 0u) << result.error().text();
  EXPECT_EQ(fs::exists(dest), c.destinationCreated);
  for (const auto& name : c.present) EXPECT_TRUE(fs::exists(dest / name)) << name;
  for (const auto& name : c.absent) EXPECT_FALSE(fs::exists(dest / name)) << name;
  for (const auto& e : progressEvents()) EXPECT_NE(e.data["filename"], "Done!");
  if (c.depots.size() != c.manifests.size()) {
    EXPECT_EQ(kvtest::contentJobRequests(cm), 0);
  }
  if (c.depots.size() == 3) {
    EXPECT_EQ(content->chunkRequests(33, "third.txt"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloadFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(DownloadTest, ZeroDepotsAndEmptyDepots) {
  kvtest::ContentFixture empty;
  empty.depotId = 44;
  empty.manifestId = 444;
  empty.requestCode = 4444;
  start({empty, plainDepot()});

  auto none = download({}, {}, dest);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(fs::is_directory(dest));
  EXPECT_EQ(kvtest::contentJobRequests(cm), 0);
  ASSERT_EQ(progressEvents().size(), 1u);

  auto done = download({44, 11}, {444, 111}, dir / "other");
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(readFile(dir / "other" / "readme.txt"), "hello\n");
  EXPECT_EQ(progressEvents().back().data["filename"], "Done!");
}

// All files empty: nothing over nothing is reported as complete.
TEST_F(DownloadTest, EmptyFilesReportFullProgress) {
  clock = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  kvtest::ContentFixture f = plainDepot();
  f.files = {{"a", "", 1, false}, {"b", "", 1, false}};
  start({f});
  ASSERT_TRUE(download({11}, {111}, dest));
  auto events = progressEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data["progress"], 1.0);
  EXPECT_EQ(events[1].data["filename"], "Done!");
}

// One event per 100 ms across a call's workers; each call has its own interval, so a second
// download at the same instant still reports (a shared one left it silent until its "Done!").
TEST_F(DownloadTest, ThrottlesProgressWithinEachCall) {
  clock = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  start({plainDepot()}, {}, /*withContext=*/false);
  auto run = [&](const std::string& to) {
    const std::size_t before = progressEvents().size();
    auto done = download({11}, {111}, dir / to);
    EXPECT_TRUE(done) << done.error().text();
    auto events = progressEvents();
    EXPECT_EQ(events.back().data["filename"], "Done!");
    return events.size() - before - 1;  // without "Done!"
  };

  ASSERT_TRUE(download({11}, {111}, dir / "silent"));
  EXPECT_TRUE(sink->events().empty());
  session->SetContext(sink);
  EXPECT_EQ(run("a"), 1u);  // three files at one instant: one event
  EXPECT_EQ(run("b"), 1u);  // the same instant, another download: its own event
  *clock += 100;
  EXPECT_EQ(run("c"), 1u);
}

// Files are fetched side by side (each has one chunk here, so more than one file's worth of open
// chunk requests means several files at once), never by more than 32 workers. The fake server has
// 64 workers and holds each answer for a second, so every worker's request is open at once even on a
// loaded machine: a downloader with more than 32 would be seen.
TEST_F(DownloadTest, FilesDownloadInParallel) {
  kvtest::ContentFixture f = plainDepot();
  f.files.clear();
  for (int i = 0; i < 50; ++i) f.files.push_back({"f" + std::to_string(i), pattern(100, i), 1, false});
  start({f});
  content->SetChunkDelay(1s, 1s);
  auto done = download({11}, {111}, dest);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(tree(dest).size(), 50u);
  EXPECT_GT(content->peakOpenChunks(), 20);
  EXPECT_LE(content->peakOpenChunks(), 32);
}

// A depot of a few large files would leave most file workers idle: each of its files has more
// chunks in flight than the client's 4 a file, at most 8 (uncapped, each would have all 32). The
// fake counts an answer open until it is written, after the client may have sent its next
// request: it can see a few more than the client has open.
TEST_F(DownloadTest, FewLargeFilesHaveMoreChunksInFlight) {
  kvtest::ContentFixture f = plainDepot();
  f.files.clear();
  for (int i = 0; i < 2; ++i) f.files.push_back({"big" + std::to_string(i), pattern(32 * 4096, i), 1, false});
  start({f});
  content->SetChunkDelay(300ms, 300ms);
  auto done = download({11}, {111}, dest);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(readFile(dest / "big1"), pattern(32 * 4096, 1));
  for (const char* name : {"big0", "big1"}) {
    EXPECT_GT(content->peakConcurrent(name), 4) << name;
    EXPECT_LT(content->peakConcurrent(name), 16) << name;
  }
}

// Chunks that overlap or reach past the size fail their file before any request for it; a range
// that no chunk covers is left zero, as the manifest describes it.
TEST_F(DownloadTest, ChunksMustFitTheirFile) {
  using Mapping = ContentManifestPayload::FileMapping;
  struct Case {
    const char* name;
    std::function<void(Mapping&)> change;
    bool fits;
  };
  const Case cases[] = {
      {"overlap", [](Mapping& m) { m.mutable_chunks(1)->set_offset(4095); }, false},
      {"past the size", [](Mapping& m) { m.set_size(m.size() - 1); }, false},
      {"gap", [](Mapping& m) { m.mutable_chunks()->DeleteSubrange(1, 1); }, true},
  };
  start({plainDepot()});
  const std::string exe = plainDepot().files[2].content;
  for (const auto& c : cases) {
    ContentManifestPayload payload = content->payload(11);
    for (auto& m : *payload.mutable_mappings()) {
      if (m.filename() == "bin\\win64\\game.exe") c.change(m);
    }
    serveManifest(payload);
    const fs::path to = dir / c.name;
    const int before = content->chunkRequests(11, "bin\\win64\\game.exe");
    auto result = download({11}, {111}, to);
    if (!c.fits) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().text(), "chunks of bin\\win64\\game.exe do not fit its size") << c.name;
      EXPECT_EQ(content->chunkRequests(11, "bin\\win64\\game.exe"), before) << c.name;
      EXPECT_FALSE(fs::exists(to / "bin/win64/game.exe")) << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name << ": " << result.error().text();
    std::string expected = exe;
    expected.replace(4096, 4096, 4096, '\0');
    EXPECT_EQ(readFile(to / "bin/win64/game.exe"), expected);
  }
}

// A chunk whose bytes decode well but are not the ones the manifest names fails its try like a
// damaged one, and the file is fetched again.
TEST_F(DownloadTest, AChunkOfOtherBytesIsFetchedAgain) {
  clock = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  tick = 101;  // every chunk may report
  start({plainDepot()});
  const auto& big = content->mapping(11, "bin\\win64\\game.exe");
  const std::string exe = plainDepot().files[2].content;
  auto served = [&](std::string plain) {
    auto body = content->encryptChunk(
        11, kvtest::encodeVZip(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size())));
    return std::make_shared<const std::string>(body.begin(), body.end());
  };
  std::string wrong = exe.substr(2 * 4096, 4096);
  wrong[7] ^= 0x10;
  auto good = served(exe.substr(2 * 4096, 4096));
  auto bad = served(wrong);
  auto requests = std::make_shared<std::atomic<int>>(0);
  content->http().Handle("GET", content->chunkPath(11, big.chunks(2)),
                         [requests, good, bad](const httplib::Request&, httplib::Response& res) {
                           res.set_content(++*requests == 1 ? *bad : *good, "application/octet-stream");
                         });
  auto done = download({11}, {111}, dest);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(readFile(dest / "bin/win64/game.exe"), exe);
  EXPECT_EQ(*requests, 2);
  // The other chunks of the file were fetched for the second try too (or, having started before the
  // failure showed, at least once).
  EXPECT_GE(content->chunkRequests(11, "bin\\win64\\game.exe"), 3);
  // The failed try's chunks counted while it ran and were taken back: never more than the total,
  // and the file's last report (once it has its name) has everything.
  auto events = progressEvents();
  ASSERT_GE(events.size(), 2u);
  std::uint64_t most = 0;
  for (const auto& e : events) {
    EXPECT_LE(e.data["bytesDone"].get<std::uint64_t>(), e.data["bytesTotal"].get<std::uint64_t>()) << e.data.dump();
    if (e.data["filename"] != "Done!") most = std::max(most, e.data["bytesDone"].get<std::uint64_t>());
  }
  EXPECT_EQ(most, exe.size() + 6);
}

// A second call into a folder that a running call writes (or into a folder inside it, or one that
// holds it) is refused at once, as is a call into a folder another process downloads into; neither
// touches the other's files.
TEST_F(DownloadTest, OneDownloadPerDestination) {
  start({plainDepot()});
  const std::string exe = plainDepot().files[2].content;
  // The running call's chunks wait until the test lets them go.
  content->HoldFile("bin\\win64\\game.exe");
  std::optional<base::Result<void>> first;
  std::thread running([&] { first = download({11}, {111}, dest); });
  // Every chunk asked for (the held file's four at once), so the running call asks for nothing more
  // until the file is let go.
  ASSERT_TRUE(kvtest::eventually(
      [&] {
        return content->chunkRequests(11, "bin\\win64\\game.exe") == 4 &&
               content->chunkRequests(11, "readme.txt") == 1;
      },
      kvtest::patient(60s)));
  const int requestsBefore = content->chunkRequests();

  // The running call's folder, one inside it, and the folder that holds it.
  for (const fs::path& to : {dest, dest / "bin", dest / "." / "", dest.parent_path()}) {
    auto second = download({11}, {111}, to);
    ASSERT_FALSE(second) << to;
    EXPECT_EQ(second.error().text(), "a download into " + to.string() + " is already running");
  }
  EXPECT_EQ(content->chunkRequests(), requestsBefore);
  content->ReleaseFile("bin\\win64\\game.exe");
  running.join();
  ASSERT_TRUE(first && *first) << (first ? first->error().text() : "no result");
  EXPECT_EQ(readFile(dest / "bin/win64/game.exe"), exe);

  // Another process's download holds a lock on the folder.
  const int fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto locked = download({11}, {111}, dest);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().text(), "a download into " + dest.string() + " is already running");
  ::close(fd);
  auto again = download({11}, {111}, dest);
  EXPECT_TRUE(again) << again.error().text();
}

// A finished file takes its name while others are still downloading (a slow file does not hold the
// others' names back to the end of the call).
TEST_F(DownloadTest, FinishedFilesTakeTheirNamesBeforeTheEnd) {
  start({plainDepot()});
  content->HoldFile("bin\\win64\\game.exe");
  std::optional<base::Result<void>> done;
  std::thread running([&] { done = download({11}, {111}, dest); });
  const bool named = kvtest::eventually([&] { return fs::exists(dest / "readme.txt"); });
  const bool slowOneNamed = fs::exists(dest / "bin/win64/game.exe");
  content->ReleaseFile("bin\\win64\\game.exe");
  running.join();
  EXPECT_TRUE(named) << "readme.txt waited for the held file";
  EXPECT_FALSE(slowOneNamed);
  ASSERT_TRUE(done && *done) << (done ? done->error().text() : "no result");
  EXPECT_EQ(readFile(dest / "readme.txt"), "hello\n");
}

// Every progress value is the done bytes over the total at the time: with file sizes that are
// distinct powers of two, a value names exactly the files done, which must include the file it
// reports and grow from event to event (done bytes only increase); a file found complete counts
// but reports nothing.
TEST_F(DownloadTest, ProgressIsDoneBytesOverTotal) {
  clock = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  tick = 101;  // every reading is a new interval, so every file may report
  kvtest::ContentFixture f = plainDepot();
  f.files.clear();
  constexpr int kFiles = 12;
  for (int i = 0; i < kFiles; ++i) {
    f.files.push_back({"f" + std::to_string(i), pattern(std::size_t{1} << i, i), 1, false});
  }
  writeFile(dest / "f5", pattern(32, 5));  // complete already
  start({f});
  auto done = download({11}, {111}, dest);
  ASSERT_TRUE(done) << done.error().text();
  constexpr double kTotal = (1 << kFiles) - 1;

  auto events = progressEvents();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back().data["filename"], "Done!");
  events.pop_back();
  std::vector<std::uint64_t> masks;
  for (const auto& e : events) {
    const std::string name = e.data["filename"];
    const double p = e.data["progress"];
    const double bytes = p * kTotal;
    const auto mask = static_cast<std::uint64_t>(std::llround(bytes));
    EXPECT_NEAR(bytes, static_cast<double>(mask), 1e-6) << e.data.dump();
    const int file = std::stoi(name.substr(1));
    EXPECT_NE(file, 5) << "a file found complete reports nothing";
    EXPECT_TRUE(mask & (std::uint64_t{1} << file)) << e.data.dump() << " lacks its own bytes";
    masks.push_back(mask);
  }
  std::sort(masks.begin(), masks.end(), [](auto a, auto b) { return std::popcount(a) < std::popcount(b); });
  for (std::size_t i = 0; i + 1 < masks.size(); ++i) {
    EXPECT_EQ(masks[i] & masks[i + 1], masks[i])
        << "done bytes went back: " << masks[i] << " then " << masks[i + 1];
  }
}

// A file of many chunks moves the progress chunk by chunk, not only once it is whole.
TEST_F(DownloadTest, ProgressMovesInsideALargeFile) {
  clock = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  tick = 101;
  kvtest::ContentFixture f = plainDepot();
  constexpr std::size_t kChunk = 4096;
  constexpr std::size_t kChunks = 12;
  f.files = {{"big.pak", pattern(kChunks * kChunk, 9), 1, false}};
  start({f});
  auto done = download({11}, {111}, dest);
  ASSERT_TRUE(done) << done.error().text();

  std::set<std::uint64_t> inside;
  for (const auto& e : progressEvents()) {
    if (e.data["filename"] != "big.pak") continue;
    const auto bytes = e.data["bytesDone"].get<std::uint64_t>();
    EXPECT_EQ(e.data["bytesTotal"], kChunks * kChunk);
    EXPECT_EQ(bytes % kChunk, 0u) << "whole chunks only: " << bytes;
    if (bytes < kChunks * kChunk) inside.insert(bytes);
  }
  EXPECT_GE(inside.size(), 3u) << "the file reported too few steps";
}

// The speed is the bytes fetched over about the last five seconds.
TEST(DownloadRate, MovingAverage) {
  struct Step {
    std::int64_t atMs;
    std::uint64_t bytes;
    double perSecond;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"first sample", {{1000, 0, 0}}},
      {"since the start while younger than the window", {{0, 0, 0}, {500, 1000, 2000}, {2000, 2000, 1000}}},
      {"steady", {{0, 0, 0}, {1000, 100, 100}, {2000, 200, 100}, {7000, 700, 100}, {12000, 1200, 100}}},
      // A burst more than five seconds back no longer counts once a newer base is five seconds old.
      {"old burst forgotten",
       {{0, 0, 0}, {100, 1'000'000, 10'000'000}, {5100, 1'000'000, 0}, {10100, 1'000'500, 100}}},
      {"stall", {{0, 0, 0}, {1000, 1000, 1000}, {3000, 1000, 1000.0 * 1000.0 / 3000.0}, {6000, 1000, 0}}},
      {"same instant", {{0, 0, 0}, {1000, 500, 500}, {1000, 700, 700}}},
      {"a late sample joins the newest", {{0, 0, 0}, {1000, 1000, 1000}, {900, 900, 1000}, {2000, 3000, 1500}}},
      {"clock went back", {{10000, 0, 0}, {11000, 100, 100}, {2000, 200, 0}, {3000, 300, 100}}},
  };
  for (const auto& c : cases) {
    RateMeter meter;
    for (const auto& step : c.steps) {
      EXPECT_DOUBLE_EQ(meter.add(step.atMs, step.bytes), step.perSecond) << c.name << " at " << step.atMs;
    }
  }
}

// The bytes of a batch reach the disk before any file of it takes its name: a failed sync leaves
// the whole batch without names and fails the call, and the next call fetches exactly those again.
TEST_F(DownloadTest, AFailedBatchSyncNamesNoFileOfIt) {
  struct Syncs {
    std::mutex mutex;
    bool failNext = true;
    std::vector<fs::path> failed;
    std::vector<fs::path> namedTooEarly;
    int calls = 0;
  };
  auto syncs = std::make_shared<Syncs>();
  syncBatch = [syncs](int fd, const std::vector<fs::path>& targets) {
    std::lock_guard lock(syncs->mutex);
    ++syncs->calls;
    for (const auto& t : targets) {
      if (fs::exists(t)) syncs->namedTooEarly.push_back(t);
    }
    if (syncs->failNext) {
      syncs->failNext = false;
      syncs->failed = targets;
      return EIO;
    }
    return ::syncfs(fd) == 0 ? 0 : errno;
  };
  kvtest::ContentFixture f = plainDepot();
  f.files.clear();
  for (int i = 0; i < 40; ++i) f.files.push_back({"f" + std::to_string(i), pattern(100 + i, i), 1, false});
  start({f});

  auto failed = download({11}, {111}, dest);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text().rfind("failed write f", 0), 0u) << failed.error().text();
  EXPECT_NE(failed.error().text().find("input/output error"), std::string::npos) << failed.error().text();
  std::set<std::string> failedNames;
  {
    std::lock_guard lock(syncs->mutex);
    ASSERT_FALSE(syncs->failed.empty());
    for (const auto& t : syncs->failed) {
      EXPECT_FALSE(fs::exists(t)) << t << " took its name though its batch was not synced";
      failedNames.insert(t.filename().string());
    }
  }
  for (const auto& entry : tree(dest))
    EXPECT_EQ(entry.find(vapormesh::kPartialFilePrefix), std::string::npos) << entry;

  auto done = download({11}, {111}, dest);
  ASSERT_TRUE(done) << done.error().text();
  for (const auto& file : f.files) {
    EXPECT_EQ(readFile(dest / file.name), file.content) << file.name;
    // Files the first call named are kept; those of the failed batch come again.
    EXPECT_EQ(content->chunkRequests(11, file.name), failedNames.count(file.name) ? 2 : 1) << file.name;
  }
  std::lock_guard lock(syncs->mutex);
  EXPECT_GE(syncs->calls, 2);
  EXPECT_TRUE(syncs->namedTooEarly.empty()) << syncs->namedTooEarly.front();
}

// Files whose chunks were all written but which still waited for their batch's sync when a stop
// came are not fetched again by the next call, which keeps them once their chunks check out; one
// whose bytes did not survive (no sync was made for it) is fetched again.
TEST_F(DownloadTest, FilesWaitingForTheirBatchWhenAStopComesAreNotFetchedAgain) {
  struct Case {
    const char* name;
    bool damaged;  // the parked bytes are lost before the next call (a power cut)
    int requests;  // of the waiting file, over both calls
  };
  for (const Case c : {Case{"kept", false, 1}, Case{"bytes lost", true, 2}}) {
    SCOPED_TRACE(c.name);
    session.reset();
    fs::remove_all(dest);
    sink = std::make_shared<Recorder>();
    // A second passes between readings: every chunk written is reported.
    clock = std::make_shared<std::atomic<std::int64_t>>(0);
    tick = 1000;
    struct Gate {
      std::mutex mutex;
      std::condition_variable cv;
      bool entered = false;
      bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    // The first batch's sync waits for the test: what is written meanwhile waits for the next one.
    syncBatch = [gate](int fd, const std::vector<fs::path>&) {
      std::unique_lock lock(gate->mutex);
      gate->entered = true;
      gate->cv.notify_all();
      gate->cv.wait_for(lock, kvtest::patient(30s), [&] { return gate->open; });
      return ::syncfs(fd) == 0 ? 0 : errno;
    };
    kvtest::ContentFixture f = plainDepot();
    f.files = {{"a.txt", pattern(700, 1), 1, false}, {"b.txt", pattern(900, 2), 1, false}, {"late.txt", pattern(3000, 3), 1, false}};
    start({f});
    content->HoldFile("late.txt");
    auto running = std::async(std::launch::async, [&] { return download({11}, {111}, dest); });
    {
      std::unique_lock lock(gate->mutex);
      ASSERT_TRUE(gate->cv.wait_for(lock, kvtest::patient(30s), [&] { return gate->entered; }));
    }
    content->ReleaseFile("late.txt");
    // Every chunk written: late.txt waits for the next batch.
    ASSERT_TRUE(kvtest::eventually([&] {
      for (const auto& e : progressEvents()) {
        if (e.data["bytesDone"] == 4600) return true;
      }
      return false;
    }));
    ASSERT_TRUE(session->CancelDownload(dest));
    {
      std::lock_guard lock(gate->mutex);
      gate->open = true;
    }
    gate->cv.notify_all();
    auto stopped = running.get();
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().is(base::ErrorKind::kCancelled)) << stopped.error().text();
    EXPECT_EQ(readFile(dest / "a.txt"), f.files[0].content);
    EXPECT_FALSE(fs::exists(dest / "late.txt")) << "named without its sync";
    if (c.damaged) {
      std::ofstream(PartialFile::partialPathOf(dest / "late.txt"), std::ios::binary | std::ios::trunc)
          << std::string(3000, '\0');
    }

    auto resumed = download({11}, {111}, dest);
    ASSERT_TRUE(resumed) << resumed.error().text();
    for (const auto& file : f.files) EXPECT_EQ(readFile(dest / file.name), file.content) << file.name;
    EXPECT_EQ(content->chunkRequests(11, "late.txt"), c.requests);
    EXPECT_EQ(content->chunkRequests(11, "a.txt"), 1);
    for (const auto& entry : tree(dest))
      EXPECT_EQ(entry.find(vapormesh::kPartialFilePrefix), std::string::npos) << entry;
  }
}

// A cancelled download stops soon, whether its chunks are open or a file waits to retry: finished
// files keep their names, no partial file is left, and the next call resumes.
TEST_F(DownloadTest, CancelStopsTheDownloadAndTheNextCallResumes) {
  struct Case {
    const char* name;
    bool failChunk;  // else the chunks are held open
  };
  for (const Case c : {Case{"chunks open", false}, Case{"waiting to retry", true}}) {
    SCOPED_TRACE(c.name);
    session.reset();
    sink = std::make_shared<Recorder>();
    fs::remove_all(dest);
    retryDelay = c.failChunk ? 60s : 5ms;
    start({plainDepot()});
    const std::string exeName = "bin\\win64\\game.exe";
    const std::string exe = plainDepot().files[2].content;
    auto broken = std::make_shared<std::atomic<bool>>(true);
    auto failedTries = std::make_shared<std::atomic<int>>(0);
    if (c.failChunk) {
      const auto& big = content->mapping(11, exeName);
      auto body = content->encryptChunk(
          11, kvtest::encodeVZip(std::span(reinterpret_cast<const std::uint8_t*>(exe.data()) + 2 * 4096, 4096)));
      auto served = std::make_shared<const std::string>(body.begin(), body.end());
      content->http().Handle("GET", content->chunkPath(11, big.chunks(2)),
                             [broken, failedTries, served](const httplib::Request&, httplib::Response& res) {
                               if (*broken) {
                                 ++*failedTries;
                                 res.status = 503;
                                 return;
                               }
                               res.set_content(*served, "application/octet-stream");
                             });
    } else {
      content->HoldFile(exeName);
    }

    auto running = std::async(std::launch::async, [&] { return download({11}, {111}, dest); });
    ASSERT_TRUE(kvtest::eventually([&] {
      return fs::exists(dest / "readme.txt") &&
             (c.failChunk ? *failedTries >= 1 : content->chunkRequests(11, exeName) == 4);
    }));
    // Only the folder itself names the download, however it is spelled.
    for (const fs::path& other : {dest / "bin", dest.parent_path()}) {
      auto refused = session->CancelDownload(other);
      ASSERT_FALSE(refused) << other;
      EXPECT_EQ(refused.error().text(), "no download into " + other.string() + " is running");
    }
    const auto cancelledAt = std::chrono::steady_clock::now();
    auto cancel = session->CancelDownload(dest / "." / "");
    ASSERT_TRUE(cancel) << cancel.error().text();
    const bool ended = running.wait_for(kvtest::patient(10s)) == std::future_status::ready;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelledAt);
    if (!ended) {
      content->ReleaseFile(exeName);
      *broken = false;
    }
    auto result = running.get();
    ASSERT_TRUE(ended) << "still running " << took.count() << " ms after the cancel";
    RecordProperty(std::string("cancel_ms_") + (c.failChunk ? "retry" : "open"), static_cast<int>(took.count()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), kDownloadCancelled);
    EXPECT_TRUE(result.error().is(base::ErrorKind::kCancelled));

    EXPECT_EQ(readFile(dest / "readme.txt"), "hello\n");
    EXPECT_FALSE(fs::exists(dest / "bin/win64/game.exe"));
    for (const auto& entry : tree(dest))
      EXPECT_EQ(entry.find(vapormesh::kPartialFilePrefix), std::string::npos) << entry;
    for (const auto& e : progressEvents()) EXPECT_NE(e.data["filename"], "Done!");
    auto again = session->CancelDownload(dest);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "no download into " + dest.string() + " is running");

    content->ReleaseFile(exeName);
    *broken = false;
    auto resumed = download({11}, {111}, dest);
    ASSERT_TRUE(resumed) << resumed.error().text();
    EXPECT_EQ(readFile(dest / "bin/win64/game.exe"), exe);
    EXPECT_EQ(content->chunkRequests(11, "readme.txt"), 1) << "a finished file was fetched again";
    EXPECT_EQ(progressEvents().back().data["filename"], "Done!");
  }
}

struct NameCase {
  const char* name;
  const char* path;  // empty: refused
  const char* why;
};

TEST(DownloadNames, RelativePaths) {
  const NameCase cases[] = {
      {"a.txt", "a.txt", ""},
      {"bin\\win64\\game.exe", "bin/win64/game.exe", ""},
      {"mixed/and\\back", "mixed/and/back", ""},
      {"dots..are.fine", "dots..are.fine", ""},
      {"./here", "./here", ""},
      {"", "", "name is empty"},
      {"/etc/passwd", "", "name is absolute"},
      {"\\\\server\\share", "", "name is absolute"},
      {"..", "", "name leaves the destination"},
      {"a\\..\\..\\b", "", "name leaves the destination"},
      {"a/../b", "", "name leaves the destination"},
  };
  for (const auto& c : cases) {
    auto got = relativeFilePath(c.name);
    if (*c.path != '\0') {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->string(), c.path);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.why) << c.name;
    }
  }
  auto nul = relativeFilePath(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "name contains a NUL byte");
}


// A finished download keeps its manifests (plain names) inside the version, and the version checks
// clean against them without the content server.
TEST_F(DownloadTest, KeepsItsManifestsAndVerifiesClean) {
  start({plainDepot(), encryptedDepot()});
  ASSERT_TRUE(downloadBoth());

  auto kept = readKeptManifests(dest);
  ASSERT_TRUE(kept) << kept.error().text();
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0].depotId, 11u);
  EXPECT_EQ((*kept)[0].manifestId, 111u);
  EXPECT_EQ((*kept)[1].depotId, 22u);
  std::set<std::string> names;
  for (const auto& m : (*kept)[1].payload.mappings()) names.insert(m.filename());
  EXPECT_TRUE(names.contains("data\\level1.pak"));
  struct stat st {};
  ASSERT_EQ(::stat((dest / ".manifests" / "22_222.manifest").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const int requests = content->chunkRequests();
  auto report = session->VerifyVersion(dest);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->checked, 4u);
  EXPECT_TRUE(report->damaged.empty());
  EXPECT_EQ(content->chunkRequests(), requests);
  std::vector<Event> verifyEvents;
  for (auto& e : sink->events()) {
    if (e.name == "verify-progress") verifyEvents.push_back(e);
  }
  ASSERT_FALSE(verifyEvents.empty());
  EXPECT_EQ(verifyEvents.back().data["filename"], "Done!");
  EXPECT_EQ(verifyEvents.back().data["progress"], 1.0);

  // A version downloaded before manifests were kept cannot be checked; it says so.
  fs::remove_all(dest / ".manifests");
  EXPECT_FALSE(session->VerifyVersion(dest));
}

// Two downloads, a check and a repair may run at once: every event names the version folder it
// belongs to, so the page can put it on that version's card.
TEST_F(DownloadTest, ProgressEventsNameTheirVersionFolder) {
  start({plainDepot(), encryptedDepot()});
  const fs::path other = dir / "Other Game" / "0_9";
  std::jthread second([&] { EXPECT_TRUE(download({11}, {111}, other)); });
  ASSERT_TRUE(downloadBoth());
  second.join();
  ASSERT_TRUE(session->VerifyVersion(dest));
  writeFile(dest / "readme.txt", "changed\n");
  ASSERT_TRUE(session->RepairVersion(kApp, dest));

  std::map<std::string, std::set<std::string>> seen;  // event name -> folder/version
  std::map<std::string, int> done;                   // "Done!" events per event name and folder
  for (const auto& e : sink->events()) {
    if (e.name != "download-progress" && e.name != "verify-progress") continue;
    ASSERT_TRUE(e.data.contains("folderName") && e.data.contains("versionName")) << e.data.dump();
    const std::string where = e.data["folderName"].get<std::string>() + "/" + e.data["versionName"].get<std::string>();
    seen[e.name].insert(where);
    if (e.data["filename"] == "Done!") ++done[e.name + " " + where];
  }
  EXPECT_EQ(seen["download-progress"], (std::set<std::string>{"game/v1", "Other Game/0_9"}));
  EXPECT_EQ(seen["verify-progress"], (std::set<std::string>{"game/v1"}));
  EXPECT_EQ(done["download-progress game/v1"], 1);
  EXPECT_EQ(done["download-progress Other Game/0_9"], 1);
  // One from the check, one from the repair's own check.
  EXPECT_EQ(done["verify-progress game/v1"], 2);
}

// Damage of one file is reported as exactly that file, and a repair fetches only the chunks that
// no longer hold their bytes; the rest of the file is taken from the file itself.
TEST_F(DownloadTest, VerifyFindsTheDamagedFileAndRepairFetchesOnlyItsChunks) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    int chunksFetched;  // of game.exe's 4
  };
  const std::string exe = plainDepot().files[2].content;
  const Case cases[] = {
      {"one byte changed in the second chunk",
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(4096 + 17);
         f.put('\x7f' ^ static_cast<char>(readFile(p)[4096 + 17]));
       },
       1},
      // The first chunk is still whole.
      {"cut short", [](const fs::path& p) { fs::resize_file(p, 4096 + 3); }, 3},
      {"gone", [](const fs::path& p) { fs::remove(p); }, 4},
      // Every chunk still reads whole: only the size tells.
      {"a byte appended", [](const fs::path& p) { std::ofstream(p, std::ios::app | std::ios::binary).put('x'); }, 0},
  };
  start({plainDepot(), encryptedDepot()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(downloadBoth());
    const fs::path target = dest / "bin/win64/game.exe";
    // The damaged file shares its data with another stored copy: the repair must not write into it.
    const fs::path twin = dir / "twin.exe";
    fs::remove(twin);
    fs::create_hard_link(target, twin);
    c.damage(target);
    writeFile(dest / ".needs_repair", "bin/win64/game.exe\n");
    const std::string twinBefore = readFile(twin);

    auto report = session->VerifyVersion(dest);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->damaged, std::vector<std::string>{"bin/win64/game.exe"});

    const int before = content->chunkRequests(11, "bin\\win64\\game.exe");
    const int all = content->chunkRequests();
    auto repaired = session->RepairVersion(kApp, dest);
    ASSERT_TRUE(repaired) << repaired.error().text();
    EXPECT_EQ(content->chunkRequests(11, "bin\\win64\\game.exe") - before, c.chunksFetched);
    EXPECT_EQ(content->chunkRequests() - all, c.chunksFetched);
    EXPECT_EQ(readFile(target), exe);
    EXPECT_FALSE(fs::exists(dest / ".needs_repair"));
    EXPECT_EQ(readFile(twin), twinBefore);
    auto again = session->VerifyVersion(dest);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->damaged.empty());
    fs::remove(twin);
  }
}


// A second version of the game takes what the first one stored: a file whose content is unchanged
// becomes a further name of the stored one, and of a changed file only chunks that are not on disk
// move. A stored chunk whose bytes changed since (a game wrote into it) is fetched, not copied.
TEST_F(DownloadTest, ReusesStoredVersionsButFetchesAChunkWhoseLocalCopyChanged) {
  start({plainDepot()});
  ASSERT_TRUE(download({11}, {111}, dest));
  const fs::path exe = dest / "bin/win64/game.exe";
  {
    std::fstream f(exe, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(2 * 4096 + 9);
    f.put('\x01' ^ readFile(exe)[2 * 4096 + 9]);
  }
  const int exeBefore = content->chunkRequests(11, "bin\\win64\\game.exe");
  const int all = content->chunkRequests();
  const fs::path v2 = dir / "game" / "v2";
  auto done = download({11}, {111}, v2);
  ASSERT_TRUE(done) << done.error().text();

  EXPECT_EQ(content->chunkRequests(11, "bin\\win64\\game.exe") - exeBefore, 1);
  EXPECT_EQ(content->chunkRequests() - all, 1);
  const auto plain = plainDepot();
  EXPECT_EQ(readFile(v2 / "bin/win64/game.exe"), plain.files[2].content);
  EXPECT_EQ(readFile(v2 / "readme.txt"), "hello\n");
  struct stat a {}, b {};
  ASSERT_EQ(::stat((dest / "readme.txt").c_str(), &a), 0);
  ASSERT_EQ(::stat((v2 / "readme.txt").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);  // linked
  ASSERT_EQ(::stat((v2 / "bin/win64/game.exe").c_str(), &b), 0);
  EXPECT_EQ(b.st_nlink, 1u);  // its own copy: the stored one differs
  ASSERT_EQ(::stat(exe.c_str(), &a), 0);
  EXPECT_NE(a.st_ino, b.st_ino);

  const auto last = progressEvents().back().data;
  EXPECT_EQ(last["filename"], "Done!");
  std::uint64_t total = 0;
  for (const auto& f : plain.files) total += f.content.size();
  EXPECT_EQ(last["bytesReused"], total - 4096);
  EXPECT_EQ(tree(v2), tree(dest));
}


// The installed game is a source too: its manifest (names encrypted here) is fetched once and kept
// in the data folder, its files are only read, and a chunk is taken from it only while its bytes
// still have their SHA-1.
TEST_F(DownloadTest, TakesChunksFromTheLiveInstallButFetchesOnesThatChangedThere) {
  const std::string exe = plainDepot().files[2].content;
  std::string liveExe = exe;
  liveExe[2 * 4096 + 100] ^= 0x55;  // the live build differs in the third chunk
  kvtest::ContentFixture installed = plainDepot();
  installed.manifestId = 112;
  installed.requestCode = 1121;
  installed.filenamesEncrypted = true;
  installed.files = {{"readme.txt", "hello\n", 1, false},
                     {"bin\\win64\\game.exe", liveExe, 1, false},
                     {"only\\live.txt", "not in the old build", 1, false}};
  start({plainDepot(), installed});
  LiveInstall live{dir / "steam" / "steamapps" / "common" / "Game", {{11, 112}, {99, 5}}};
  writeFile(live.root / "readme.txt", "hello\n");
  writeFile(live.root / "bin/win64/game.exe", liveExe);
  writeFile(live.root / "only/live.txt", "not in the old build");

  auto done = session->DownloadDepots(kApp, {11}, {111}, dest, live);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(readFile(dest / "readme.txt"), "hello\n");
  EXPECT_EQ(readFile(dest / "bin/win64/game.exe"), exe);
  EXPECT_EQ(content->chunkRequests(), 1);  // the third chunk of game.exe
  EXPECT_EQ(content->manifestRequests(), 2);
  struct stat st {};
  ASSERT_EQ(::stat((dest / "readme.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u) << "a file of the live install was linked";
  EXPECT_EQ(readFile(live.root / "bin/win64/game.exe"), liveExe);
  std::uint64_t total = 0;
  for (const auto& f : plainDepot().files) total += f.content.size();
  EXPECT_EQ(progressEvents().back().data["bytesReused"], total - 4096);

  const fs::path kept = dir / "data" / "installed-manifests" / "11_112.manifest";
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ContentManifestPayload payload;
  ASSERT_TRUE(payload.ParseFromString(readFile(kept)));
  std::set<std::string> names;
  for (const auto& m : payload.mappings()) names.insert(m.filename());
  EXPECT_EQ(names, (std::set<std::string>{"readme.txt", "bin\\win64\\game.exe", "only\\live.txt"}));

  // Steam (or the game) wrote into the first chunk since: that chunk moves over the network.
  {
    std::fstream f(live.root / "bin/win64/game.exe", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(7);
    f.put('\x01' ^ liveExe[7]);
  }
  const fs::path other = dir / "other-game" / "v1";  // no stored version beside it
  done = session->DownloadDepots(kApp, {11}, {111}, other, live);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(readFile(other / "bin/win64/game.exe"), exe);
  EXPECT_EQ(content->chunkRequests(), 1 + 2);
  EXPECT_EQ(content->manifestRequests(), 2 + 1) << "the installed manifest was fetched again";
}


// A large file whose download is cut part-way: fixture with one, chunks of 4 KiB, resumable.
constexpr int kBigChunks = 64;
kvtest::ContentFixture bigDepot() {
  kvtest::ContentFixture f = plainDepot();
  f.files.push_back({"big.pak", pattern(kBigChunks * 4096, 7), 1, false});
  return f;
}

// One digit per chunk of big.pak, '1' where its partial file's record names it as written.
std::string recordedMarks(const fs::path& target) {
  std::string record = readFile(PartialFile::recordPathOf(target));
  if (record.size() < 2) return {};
  record.pop_back();  // the last line holds the digits
  return record.substr(record.rfind('\n') + 1);
}

int recordedChunks(const fs::path& target) {
  const std::string marks = recordedMarks(target);
  return static_cast<int>(std::count(marks.begin(), marks.end(), '1'));
}

// Serves chunk `index` of big.pak through `serve` instead of the fake's own handler.
void replaceBigChunk(kvtest::FakeContentServer& content, int index,
                     std::function<void(const std::shared_ptr<const std::string>&, httplib::Response&)> serve) {
  const std::string plain = pattern(kBigChunks * 4096, 7).substr(static_cast<std::size_t>(index) * 4096, 4096);
  const auto body = content.encryptChunk(
      11, kvtest::encodeVZip(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size())));
  auto served = std::make_shared<const std::string>(body.begin(), body.end());
  content.http().Handle("GET", content.chunkPath(11, content.mapping(11, "big.pak").chunks(index)),
                        [served, serve](const httplib::Request&, httplib::Response& res) { serve(served, res); });
}

// A cut inside a large file keeps the chunks written before it; the next call fetches only those
// missing and those whose bytes no longer have their SHA-1.
TEST_F(DownloadTest, ACutLargeFileResumesWithTheChunksItHad) {
  struct Case {
    const char* what;
    bool cancel;  // else the cut chunk fails every try
  };
  resumableFrom = 64 * 1024;
  partialRecordEvery = 8 * 4096;
  for (const Case c : {Case{"a chunk fails", false}, Case{"cancelled", true}}) {
    SCOPED_TRACE(c.what);
    session.reset();
    fs::remove_all(dest);
    start({bigDepot()});
    const fs::path target = dest / "big.pak";
    constexpr int kCut = 40;
    auto cutOpen = std::make_shared<std::atomic<bool>>(true);
    auto cutRequests = std::make_shared<std::atomic<int>>(0);
    replaceBigChunk(*content, kCut, [cutOpen, cutRequests](const auto& served, httplib::Response& res) {
      ++*cutRequests;
      if (*cutOpen) {
        res.status = 503;
        return;
      }
      res.set_content(*served, "application/octet-stream");
    });
    if (c.cancel) {
      // The cut chunk hangs instead, until the download is cancelled.
      replaceBigChunk(*content, kCut, [cutOpen, cutRequests](const auto& served, httplib::Response& res) {
        ++*cutRequests;
        while (*cutOpen) std::this_thread::sleep_for(5ms);
        res.set_content(*served, "application/octet-stream");
      });
      auto running = std::async(std::launch::async, [&] { return download({11}, {111}, dest); });
      ASSERT_TRUE(kvtest::eventually([&] { return *cutRequests >= 1; }));
      ASSERT_TRUE(session->CancelDownload(dest));
      auto result = running.get();
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().is(base::ErrorKind::kCancelled));
    } else {
      auto result = download({11}, {111}, dest);
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().text().find("failed download big.pak"), std::string::npos) << result.error().text();
    }
    EXPECT_FALSE(fs::exists(target));
    ASSERT_TRUE(fs::exists(PartialFile::partialPathOf(target)));
    const int kept = recordedChunks(target);
    // Up to 8 chunks of a lone large file are open at once: the last few before the cut may be.
    EXPECT_GE(kept, kCut - 8) << "chunks before the cut were lost";
    EXPECT_LT(kept, kBigChunks);
    // Damage one recorded chunk: the record is not trusted blindly. Which chunks are recorded
    // depends on the timing (a slow early request can still be open at the cut), so take one it names.
    {
      const std::size_t damaged = recordedMarks(target).find('1');
      ASSERT_NE(damaged, std::string::npos);
      const std::size_t at = damaged * 4096 + 5;
      std::fstream f(PartialFile::partialPathOf(target), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(at));
      f.put(static_cast<char>('\x42' ^ pattern(kBigChunks * 4096, 7)[at]));
    }

    *cutOpen = false;
    const int before = content->chunkRequests(11, "big.pak") + *cutRequests;
    auto resumed = download({11}, {111}, dest);
    ASSERT_TRUE(resumed) << resumed.error().text();
    EXPECT_EQ(readFile(target), pattern(kBigChunks * 4096, 7));
    EXPECT_EQ(content->chunkRequests(11, "big.pak") + *cutRequests - before, kBigChunks - kept + 1);
    EXPECT_FALSE(fs::exists(PartialFile::partialPathOf(target)));
    EXPECT_FALSE(fs::exists(PartialFile::recordPathOf(target)));
    const auto last = progressEvents().back().data;
    EXPECT_EQ(last["filename"], "Done!");
    EXPECT_EQ(last["bytesDone"], last["bytesTotal"]);
  }
}

// The child side of the next test: runs one download as the environment describes, then ends.
TEST(DownloadChild, RunsOneDownload) {
  const char* spec = std::getenv("KV_DOWNLOAD_CHILD");
  if (spec == nullptr) GTEST_SKIP() << "only as the child of KilledWhileResumingLeavesNoTornFile";
  std::vector<std::string> parts;
  for (std::string_view rest = spec; !rest.empty();) {
    const auto bar = rest.find('|');
    parts.emplace_back(rest.substr(0, bar));
    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  }
  ASSERT_EQ(parts.size(), 5u);
  SessionSettings s;
  s.client.cmUrl = parts[0];
  s.client.extraCaFile = parts[2];
  s.client.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  s.content.host = parts[1];
  s.content.caFile = parts[2];
  s.credentials.dataDir = parts[3];
  s.retryDelay = 5ms;
  s.resumableFrom = 64 * 1024;
  s.partialRecordEvery = 4 * 4096;
  auto session = NewClient(std::move(s));
  ASSERT_TRUE(session->steamClient().ConnectWebSocket());
  auto done = session->DownloadDepots(kApp, {11}, {111}, parts[4]);
  std::fflush(nullptr);
  ::_exit(done ? 0 : 3);
}

// A process killed with SIGKILL while it writes a resumed file leaves no torn file under the final
// name, and the next call completes the file byte for byte from what is left.
TEST_F(DownloadTest, KilledWhileResumingLeavesNoTornFile) {
  resumableFrom = 64 * 1024;
  partialRecordEvery = 4 * 4096;
  start({bigDepot()});
  const fs::path target = dest / "big.pak";
  const std::string big = pattern(kBigChunks * 4096, 7);
  // The first call is cut at chunk 16.
  auto cutOpen = std::make_shared<std::atomic<bool>>(true);
  replaceBigChunk(*content, 16, [cutOpen](const auto& served, httplib::Response& res) {
    if (*cutOpen) {
      res.status = 503;
      return;
    }
    res.set_content(*served, "application/octet-stream");
  });
  ASSERT_FALSE(download({11}, {111}, dest));
  const int firstKept = recordedChunks(target);
  ASSERT_GT(firstKept, 0);
  *cutOpen = false;

  // The resumed call runs in a child, slowed so that it is killed in the middle of the file.
  content->SetChunkDelay(kvtest::patient(50ms), kvtest::patient(50ms));
  const std::string spec = cm.url() + "|" + content->host() + "|" + kvtest::testPki().caCertFile.string() + "|" +
                           (dir / "data").string() + "|" + dest.string();
  const std::string specVar = "KV_DOWNLOAD_CHILD=" + spec;
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=DownloadChild.RunsOneDownload"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  std::string specCopy = specVar;
  envp.push_back(specCopy.data());
  std::vector<std::string> inherited;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("KV_DOWNLOAD_CHILD=")) continue;
    inherited.emplace_back(*e);
  }
  for (auto& e : inherited) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
  const bool progressed = kvtest::eventually([&] {
    return fs::exists(PartialFile::recordPathOf(target)) && recordedChunks(target) >= firstKept + 8;
  });
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(progressed) << "the child wrote nothing into the resumed file";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished before it was killed";
  if (fs::exists(target)) {
    EXPECT_EQ(readFile(target), big) << "a torn file under the final name";
  }
  EXPECT_LT(recordedChunks(target), kBigChunks);

  content->SetChunkDelay(0ms, 0ms);
  const int before = content->chunkRequests(11, "big.pak");
  const int kept = recordedChunks(target);
  auto done = download({11}, {111}, dest);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(readFile(target), big);
  EXPECT_LE(content->chunkRequests(11, "big.pak") - before, kBigChunks - kept);
  for (const auto& entry : tree(dest))
    EXPECT_EQ(entry.find(vapormesh::kPartialFilePrefix), std::string::npos) << entry;
}

// The free space is known before the first chunk: a download that does not fit asks for none and
// says what it needs and what is free; one whose files are mostly there already needs only the rest.
TEST_F(DownloadTest, ADownloadThatDoesNotFitIsRefusedBeforeAnyChunk) {
  const std::uint64_t margin = std::uint64_t{256} << 20;
  const std::uint64_t exeSize = 3 * 4096 + 5;
  const std::uint64_t all = 6 + exeSize;
  auto seen = std::make_shared<std::vector<fs::path>>();
  freeSpace = [seen](const fs::path& at) -> base::Result<std::uint64_t> {
    seen->push_back(at);
    return margin + 100;  // room for the small files only
  };
  start({plainDepot()});
  DownloadSize sized;
  DownloadWatch watch;
  watch.sized = [&](const DownloadSize& s) { sized = s; };

  auto refused = session->DownloadDepots(kApp, {11}, {111}, dest, {}, watch);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(base::ErrorKind::kNoSpace));
  const std::string text = refused.error().text();
  EXPECT_NE(text.find(std::to_string(all) + " bytes"), std::string::npos) << text;
  EXPECT_NE(text.find(std::to_string(margin + 100) + " bytes"), std::string::npos) << text;
  EXPECT_EQ(content->chunkRequests(), 0);
  EXPECT_FALSE(fs::exists(dest)) << "a refused download made its folder";
  EXPECT_EQ(sized.total, all);
  EXPECT_EQ(sized.toWrite, all);
  ASSERT_FALSE(seen->empty());
  EXPECT_EQ(seen->back(), dest);

  // The big file is there already: only the rest has to fit.
  writeFile(dest / "bin/win64/game.exe", plainDepot().files[2].content);
  auto done = session->DownloadDepots(kApp, {11}, {111}, dest, {}, watch);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(sized.onDisk, exeSize);
  EXPECT_EQ(sized.toWrite, 6u);
  EXPECT_EQ(content->chunkRequests(11, "bin\\win64\\game.exe"), 0);
}

// The speed cap holds a running download back and takes effect while it runs: capped to a
// trickle it does not finish; lifted, it finishes at once. The events show the cap.
TEST_F(DownloadTest, TheSpeedCapChangesWhileADownloadRuns) {
  start({plainDepot()});
  session->SetDownloadRateLimit(1000);  // the 12 KB of the big file would take many seconds
  auto running = std::async(std::launch::async, [&] { return download({11}, {111}, dest); });
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout)
      << "the cap did not hold the download back";
  const auto lifted = std::chrono::steady_clock::now();
  session->SetDownloadRateLimit(0);
  ASSERT_EQ(running.wait_for(kvtest::patient(5s)), std::future_status::ready);
  RecordProperty("lifted_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - lifted)
                                                   .count()));
  auto done = running.get();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(readFile(dest / "bin/win64/game.exe"), plainDepot().files[2].content);
  bool capShown = false;
  for (const auto& e : progressEvents()) capShown = capShown || e.data.value("rateLimit", 0.0) == 1000.0;
  EXPECT_TRUE(capShown) << "no event showed the cap";
  EXPECT_GT(session->DownloadBytesReceived(), 3u * 4096);
}

// A depot file named like one of the program's own records would be taken for it (a marker that
// makes half a version count as downloaded, a kept manifest written over) or taken by it (removed
// as a leftover): such a depot is refused before anything is written.
TEST_F(DownloadTest, ADepotNamingTheProgramsOwnFilesIsRefused) {
  const char* names[] = {".download_complete", ".needs_repair", ".manifests\\11_111.manifest", ".manifests",
                         "bin\\.kvpart-abc123", "..kvpart-abc123.tmp-x1y2z3"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    session.reset();
    fs::remove_all(dest);
    kvtest::ContentFixture depot = plainDepot();
    depot.files.push_back({name, "1", 1, false});
    start({depot});
    auto result = download({11}, {111}, dest);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(base::ErrorKind::kRefused)) << result.error().text();
    EXPECT_NE(result.error().text().find(fs::path(relativeFilePath(name).value()).generic_string()), std::string::npos)
        << result.error().text();
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(content->chunkRequests(), 0);
  }
}

// The partial file a resume continues in may have been replaced by anyone who can write the version
// folder: only the downloader's own single-name file is written; anything else is replaced, so the
// download neither writes into another file nor fails for ever.
TEST_F(DownloadTest, APartialFileThatIsNotTheDownloadersOwnIsReplaced) {
  resumableFrom = 64 * 1024;
  const std::string big = pattern(kBigChunks * 4096, 7);
  struct Case {
    const char* what;
    std::function<void(const fs::path& partial, const fs::path& victim)> plant;
    bool needsRoot;
  };
  const Case cases[] = {
      {"a hard link to another file", [](const fs::path& p, const fs::path& v) { fs::create_hard_link(v, p); }, false},
      {"a symbolic link", [](const fs::path& p, const fs::path& v) { fs::create_symlink(v, p); }, false},
      {"another user's file",
       [](const fs::path& p, const fs::path&) {
         writeFile(p, "planted");
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;
    session.reset();
    fs::remove_all(dest);
    start({bigDepot()});
    const fs::path target = dest / "big.pak";
    const fs::path victim = dir / "victim.txt";
    writeFile(victim, "the victim's own bytes");
    fs::create_directories(dest);
    c.plant(PartialFile::partialPathOf(target), victim);
    auto result = download({11}, {111}, dest);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(readFile(target), big);
    EXPECT_EQ(readFile(victim), "the victim's own bytes");
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

// What a killed step left: a resume record half written, a repair's unfinished file. The next try
// clears them; a repair cut off leaves the version marked for repair.
TEST_F(DownloadTest, WhatAKilledStepLeftIsClearedAtTheNextTry) {
  start({plainDepot()});
  fs::create_directories(dest / "bin");
  const fs::path halfRecord = dest / "bin" / "..kvpart-abc123.tmp-q1w2e3";
  writeFile(halfRecord, "kvpart 1\n");
  ASSERT_TRUE(download({11}, {111}, dest));
  EXPECT_FALSE(fs::exists(halfRecord));

  // A repair whose fetch fails part-way (as one killed would stop): the version was marked first.
  const fs::path exe = dest / "bin/win64/game.exe";
  fs::resize_file(exe, 10);
  const fs::path leftover = dest / "bin/win64/.kvpart-zz9zz9";
  writeFile(leftover, std::string(4096, 'x'));
  const auto& mapping = content->mapping(11, "bin\\win64\\game.exe");
  content->http().Handle("GET", content->chunkPath(11, mapping.chunks(1)),
                         [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  std::vector<std::string> marked;
  auto repaired = session->RepairVersion(kApp, dest, [&](const std::vector<std::string>& damaged) -> base::Result<void> {
    marked = damaged;
    return {};
  });
  ASSERT_FALSE(repaired);
  EXPECT_EQ(marked, std::vector<std::string>{"bin/win64/game.exe"});
  EXPECT_FALSE(fs::exists(leftover));
}

// A file whose last bytes no chunk covers (zeros): cutting them leaves every chunk whole, and only
// the file's size shows the damage.
TEST_F(DownloadTest, VerifyFindsATailNoChunkCoversCut) {
  start({plainDepot()});
  ContentManifestPayload payload = content->payload(11);
  for (auto& m : *payload.mutable_mappings()) {
    if (m.filename() == "bin\\win64\\game.exe") m.set_size(m.size() + 100);
  }
  serveManifest(payload);
  ASSERT_TRUE(download({11}, {111}, dest));
  const fs::path exe = dest / "bin/win64/game.exe";
  const std::string whole = readFile(exe);
  ASSERT_EQ(whole.size(), plainDepot().files[2].content.size() + 100);
  fs::resize_file(exe, whole.size() - 100);
  auto report = session->VerifyVersion(dest);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->damaged, std::vector<std::string>{"bin/win64/game.exe"});
  ASSERT_TRUE(session->RepairVersion(kApp, dest));
  EXPECT_EQ(readFile(exe), whole);
}


// A manifest that lists one name twice: in a fresh folder the file is fetched and written once.
TEST_F(DownloadTest, ANameListedTwiceIsWrittenOnce) {
  kvtest::ContentFixture depot = plainDepot();
  depot.files.push_back(depot.files[2]);
  start({depot});
  ASSERT_TRUE(download({11}, {111}, dest));
  EXPECT_EQ(readFile(dest / "bin/win64/game.exe"), plainDepot().files[2].content);
  EXPECT_EQ(content->chunkRequests(), 1 + 4);
  EXPECT_EQ(progressEvents().back().data["bytesDone"], progressEvents().back().data["bytesTotal"]);
}

}  // namespace
}  // namespace steam

namespace steam {
namespace {

// A content server that answers 429 to more chunk requests than a file's tries: the download waits,
// says so, and completes on the same connection. One chunk at a time per file makes every refusal
// a refused try, so some file is refused more often than it may try; the short cap keeps every wait
// under a second, however the refusals fall on the files.
TEST_F(DownloadTest, ARateLimitStormIsWaitedOutWithoutUsingUpTriesOrConnectingAgain) {
  chunksInFlight = 1;
  rateLimitWaitMax = 40ms;
  start({plainDepot(), encryptedDepot()});
  content->RateLimitChunks(12);
  // The fake counts the session's connection once its side of the upgrade has run, which can be
  // just after the client's connect returned.
  ASSERT_TRUE(cm.waitForConnections(1));
  const auto connects = cm.connections();
  auto done = downloadBoth();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(content->rateLimitedAnswers(), 12);
  EXPECT_EQ(cm.connections(), connects);
  int waits = 0;
  for (const auto& e : sink->events()) {
    if (e.name != "download-waiting") continue;
    ++waits;
    EXPECT_EQ(e.data["text"], "Steam is limiting requests: waiting 1 s") << e.data.dump();
    EXPECT_EQ(e.data["seconds"], 1);
    EXPECT_EQ(e.data["folder"], dest.string());
    EXPECT_EQ(e.data["versionName"], dest.filename().string());
  }
  EXPECT_EQ(waits, 12);
  EXPECT_EQ(progressEvents().back().data["filename"], "Done!");
}


// A content server gone silent on some chunk requests: each is dropped once it has heard nothing for
// the silence limit and its file is fetched again, long before the low-speed limit would give up on
// it; the download completes by itself.
TEST_F(DownloadTest, ASilentChunkRequestIsDroppedAndTriedAgain) {
  chunkSilence = 200ms;
  stallTimeout = 600s;
  start({plainDepot(), encryptedDepot()});
  content->StallChunks(2);
  const int before = content->chunkRequests();
  auto pending = std::async(std::launch::async, [this] { return downloadBoth(); });
  if (pending.wait_for(kvtest::patient(10s)) != std::future_status::ready) {
    content->GoOffline();  // ends the silent answers, so the download returns
    FAIL() << "the download still waits on its silent chunk requests";
  }
  auto done = pending.get();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(readFile(dest / "data/level1.pak"), encryptedDepot().files[0].content);
  // The two silent requests and the requests that replaced them.
  EXPECT_GE(content->chunkRequests() - before, 2 + 2);
  EXPECT_EQ(progressEvents().back().data["filename"], "Done!");
}


// A content server that serves nothing without a CDN auth token: the download asks Steam for one
// per depot, with the app it downloads, and completes; the token stays out of debug.log.
TEST_F(DownloadTest, AContentServerThatWantsACdnTokenGetsOnePerDepot) {
  kvtest::ContentJobOptions options;
  options.appId = kApp;
  options.cdnTokens = [this](std::uint32_t depot, const std::string&) {
    return std::optional(content->IssueCdnToken(depot));
  };
  start({plainDepot(), encryptedDepot()}, options);
  content->RequireCdnTokens();
  auto done = downloadBoth();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(readFile(dest / "data/level1.pak"), encryptedDepot().files[0].content);
  const auto asked = kvtest::cdnTokenRequests(cm);
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& a : asked) EXPECT_EQ(a.app_id(), kApp);
  EXPECT_EQ(content->cdnTokenRefusals(), 2);
  const std::string log = readFile(dir / "data" / "debug.log");
  EXPECT_NE(log.find("wants a CDN auth token for depot 11"), std::string::npos) << log;
  EXPECT_EQ(log.find("token="), std::string::npos) << log;
}

}  // namespace
}  // namespace steam
