// The download queue through the page's operations, against the loopback CM and content server:
// order, reorder, pause and resume (also across a restart), the space check and per-download
// progress.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_harness_testing.h"
#include "app/download_queue.h"
#include "base/file_io.h"
#include "app/signin_fakes_testing.h"
#include "testing/content/content_jobs_script.h"
#include "testing/content/fake_content_server.h"
#include "testing/support/temp_dir.h"
#include "testing/tls/test_pki.h"

namespace app {
namespace {

using namespace app::testing;

std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed = seed * 1664525 + 1013904223;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

const std::string kBig = pattern(4 * 4096, 7);  // four chunks

kvtest::ContentFixture depot() {
  kvtest::ContentFixture f;
  f.depotId = 11;
  f.manifestId = 111;
  f.requestCode = 1111;
  f.chunkSize = 4096;
  f.files = {{"readme.txt", "hello\n", 1, false}, {"big.pak", kBig, 1, false}};
  return f;
}

Json args(std::initializer_list<Json> list) { return Json(list); }

// One chunk of a file that answers only once released, counting its requests.
struct HeldChunk {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool cut = false;  // answers break off mid-body until released (a lost link)
  int requests = 0;
  int served = 0;
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  void cutOff() {
    std::lock_guard lock(mu);
    cut = true;
    cv.notify_all();
  }
};

struct QueueWorld {
  QueueWorld() : content({depot()}) {
    kvtest::answerContentJobs(fakes.cm, content.fixtures());
    fakes.wire(w.settings);
    w.settings.session.content.host = content.host();
    w.settings.session.content.caFile = kvtest::testPki().caCertFile;
    w.settings.session.retryDelay = std::chrono::milliseconds(5);
    // Every chunk is a resumable file's: its place survives a pause.
    w.settings.session.resumableFrom = 4096;
    w.settings.session.partialRecordEvery = 4096;
    w.installGame("730", "Game");
  }
  ~QueueWorld() {
    if (held) held->release();
  }

  // Started and signed in.
  ::testing::AssertionResult start() {
    w.shell = std::make_shared<ScriptedShell>();
    w.make().startup(w.shell);
    const auto before = AppAccess::session(*w.app).Logons();
    if (auto r = w.call("ConnectToSteam", args({"gabe", "hunter2", "", ""})); !r) {
      return ::testing::AssertionFailure() << r.error().text();
    }
    if (!eventually([&] { return AppAccess::session(*w.app).Logons() > before; })) {
      return ::testing::AssertionFailure() << "not signed in";
    }
    return ::testing::AssertionSuccess();
  }

  fs::path version(const std::string& name) const { return w.installDir() / "Game" / name; }
  Json queueArgs(const std::string& name) const {
    return args({"730", Json{"11"}, Json{"111"}, version(name).string()});
  }
  Json queue() {
    auto q = w.call("GetQueue");
    EXPECT_TRUE(q) << q.error().text();
    return q ? *q : Json::array();
  }
  std::string stateOf(const std::string& name) {
    for (const auto& item : queue()) {
      if (item["versionName"] == name) return item["state"];
    }
    return "";
  }
  // The versions in the order they became "running", from the queue's events.
  std::vector<std::string> runningOrder(int* mostAtOnce = nullptr) const {
    std::vector<std::string> order;
    int most = 0;
    for (const auto& e : w.shell->events()) {
      if (e.name != "queue-changed") continue;
      int now = 0;
      for (const auto& item : e.data) {
        if (item["state"] != "running") continue;
        ++now;
        const std::string name = item["versionName"];
        if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
      }
      most = std::max(most, now);
    }
    if (mostAtOnce) *mostAtOnce = most;
    return order;
  }
  // The last chunk of big.pak answers only once released.
  void holdLastChunk() {
    held = std::make_shared<HeldChunk>();
    const auto& big = content.mapping(11, "big.pak");
    const auto body = content.encryptChunk(
        11, kvtest::encodeVZip(std::span(reinterpret_cast<const std::uint8_t*>(kBig.data()) + 3 * 4096, 4096)));
    auto served = std::make_shared<const std::string>(body.begin(), body.end());
    auto h = held;
    content.http().Handle("GET", content.chunkPath(11, big.chunks(3)),
                          [h, served](const httplib::Request&, httplib::Response& res) {
                            std::unique_lock lock(h->mu);
                            ++h->requests;
                            h->cv.wait(lock, [&] { return h->released || h->cut; });
                            if (!h->released) {
                              res.set_content_provider(
                                  served->size(), "application/octet-stream",
                                  [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
                              return;
                            }
                            ++h->served;
                            res.set_content(*served, "application/octet-stream");
                          });
  }

  SignInFakes fakes;
  kvtest::FakeContentServer content;
  World w;
  std::shared_ptr<HeldChunk> held;
};

// Three versions queued run one after another; moving the last one up makes it run next.
TEST(DownloadQueue, QueuedVersionsRunOneAtATimeInTheirOrder) {
  QueueWorld q;
  ASSERT_TRUE(q.start());
  q.content.HoldFile("big.pak");
  for (const char* v : {"v1", "v2", "v3"}) ASSERT_TRUE(q.w.call("QueueDownload", q.queueArgs(v)));
  ASSERT_TRUE(eventually([&] { return q.stateOf("v1") == "running"; }));
  EXPECT_EQ(q.stateOf("v2"), "queued");
  ASSERT_TRUE(q.w.call("MoveInQueue", args({"Game", "v3", 1})));
  std::vector<std::string> names;
  for (const auto& item : q.queue()) names.push_back(item["versionName"]);
  EXPECT_EQ(names, (std::vector<std::string>{"v1", "v3", "v2"}));
  q.content.ReleaseFile("big.pak");
  ASSERT_TRUE(eventually([&] { return q.queue().empty(); }));

  int mostAtOnce = 0;
  EXPECT_EQ(q.runningOrder(&mostAtOnce), (std::vector<std::string>{"v1", "v3", "v2"}));
  EXPECT_EQ(mostAtOnce, 1);
  for (const char* v : {"v1", "v2", "v3"}) {
    EXPECT_EQ(readFile(q.version(v) / "big.pak"), kBig) << v;
    EXPECT_TRUE(fs::exists(q.version(v) / ".download_complete")) << v;
  }
}

// Pause stops the running download at once and keeps its place; Resume, in the same run of the
// program or after a restart, fetches only the chunk that was missing and completes the file.
TEST(DownloadQueue, PauseKeepsThePlaceAndResumeFetchesOnlyWhatIsMissing) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "resumed after a restart" : "resumed in the same run");
    QueueWorld q;
    // A second passes between any two readings: every chunk written is reported.
    auto clock = std::make_shared<std::atomic<std::int64_t>>(0);
    q.w.settings.session.now = [clock] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(clock->fetch_add(1) + 1'000'000));
    };
    ASSERT_TRUE(q.start());
    q.holdLastChunk();
    ASSERT_TRUE(q.w.call("QueueDownload", q.queueArgs("v1")));
    // The first three chunks are written, the fourth is asked for and held; the small file has
    // taken its name.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(q.held->mu);
      return q.held->requests == 1 && q.content.chunkRequests(11, "big.pak") == 3 &&
             fs::exists(q.version("v1") / "readme.txt") &&
             !q.queue().empty() && q.queue()[0]["bytesDone"] == 6 + 3 * 4096;
    })) << q.queue().dump();

    // A busy machine's scheduling can hold any one pause up; a wait of the program's own shows in
    // every one, so the quickest of a few pauses is held to the limit. Each resume in between finds
    // the chunk still held: its run asks for it again and waits there.
    constexpr int kPauses = 3;
    std::vector<std::int64_t> tookMs;
    for (int n = 0; n < kPauses; ++n) {
      if (n > 0) {
        ASSERT_TRUE(q.w.call("ResumeDownload", args({"Game", "v1"})));
        ASSERT_TRUE(eventually([&] {
          std::lock_guard lock(q.held->mu);
          return q.held->requests == n + 1;
        }));
      }
      const auto asked = std::chrono::steady_clock::now();
      auto paused = q.w.call("PauseDownload", args({"Game", "v1"}));
      ASSERT_TRUE(paused) << paused.error().text();
      ASSERT_TRUE(eventually([&] { return q.stateOf("v1") == "paused"; }));
      tookMs.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count());
    }
    const std::int64_t quickest = *std::min_element(tookMs.begin(), tookMs.end());
    EXPECT_LT(std::chrono::milliseconds(quickest), kvtest::patient(std::chrono::milliseconds(100)))
        << fmt::format("{} ms", fmt::join(tookMs, ", "));
    RecordProperty(restart ? "pause_ms_restart" : "pause_ms", static_cast<int>(quickest));
    EXPECT_FALSE(fs::exists(q.version("v1") / ".download_complete"));
    EXPECT_EQ(readFile(q.version("v1") / "readme.txt"), "hello\n");
    bool partial = false;
    for (const auto& entry : fs::directory_iterator(q.version("v1"))) {
      partial = partial || entry.path().filename().string().starts_with(base::kPartialFilePrefix);
    }
    EXPECT_TRUE(partial) << "the cut file's chunks were not kept";

    if (restart) {
      q.w.app.reset();
      ASSERT_TRUE(q.start());
      const Json items = q.queue();
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0]["state"], "paused");
      EXPECT_EQ(items[0]["appId"], "730");
      EXPECT_EQ(items[0]["bytesTotal"], 6 + 4 * 4096);
    }
    q.held->release();
    ASSERT_TRUE(q.w.call("ResumeDownload", args({"Game", "v1"})));
    ASSERT_TRUE(eventually([&] { return q.queue().empty(); })) << q.queue().dump();
    EXPECT_EQ(readFile(q.version("v1") / "big.pak"), kBig);
    EXPECT_TRUE(fs::exists(q.version("v1") / ".download_complete"));
    EXPECT_EQ(q.content.chunkRequests(11, "big.pak"), 3) << "written chunks were fetched again";
    EXPECT_EQ(q.content.chunkRequests(11, "readme.txt"), 1);
    std::lock_guard lock(q.held->mu);
    EXPECT_EQ(q.held->requests, kPauses + 1);
  }
}

// The content server goes away mid-download (the answer under way breaks off, then connections are
// refused): the item waits for the network, asking again with a back-off, and once the server is
// back it goes on by itself, fetching only the chunk that was missing. DownloadDepots, which asked
// for it, answers only at that end.
TEST(DownloadQueue, ADownloadCutOffByTheNetworkGoesOnByItselfWhenItReturns) {
  QueueWorld q;
  q.w.settings.networkRetryDelays = {std::chrono::milliseconds(20), std::chrono::milliseconds(40)};
  auto clock = std::make_shared<std::atomic<std::int64_t>>(0);
  q.w.settings.session.now = [clock] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(clock->fetch_add(1) + 1'000'000));
  };
  ASSERT_TRUE(q.start());
  q.holdLastChunk();
  auto download = std::async(std::launch::async, [&] { return q.w.call("DownloadDepots", q.queueArgs("v1")); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(q.held->mu);
    return q.held->requests == 1 && !q.queue().empty() && q.queue()[0]["bytesDone"] == 6 + 3 * 4096;
  })) << q.queue().dump();

  q.held->cutOff();
  q.content.GoOffline();
  ASSERT_TRUE(eventually([&] { return q.stateOf("v1") == "waiting-for-network"; })) << q.queue().dump();
  EXPECT_EQ(q.queue()[0]["errorKind"], "connection_lost");
  // Out of reach it keeps waiting (several asks of the back-off go by), and DownloadDepots with it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(q.stateOf("v1"), "waiting-for-network");
  EXPECT_EQ(download.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  const int manifestsBefore = q.content.manifestRequests();

  q.held->release();
  q.content.ComeBack();
  ASSERT_EQ(download.wait_for(kvtest::patient(std::chrono::seconds(20))), std::future_status::ready);
  auto done = download.get();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(q.queue().empty()) << q.queue().dump();
  EXPECT_EQ(readFile(q.version("v1") / "big.pak"), kBig);
  EXPECT_EQ(readFile(q.version("v1") / "readme.txt"), "hello\n");
  EXPECT_TRUE(fs::exists(q.version("v1") / ".download_complete"));
  EXPECT_EQ(q.content.chunkRequests(11, "big.pak"), 3) << "written chunks were fetched again";
  EXPECT_EQ(q.content.chunkRequests(11, "readme.txt"), 1);
  EXPECT_GT(q.content.manifestRequests(), manifestsBefore);
  std::lock_guard lock(q.held->mu);
  EXPECT_EQ(q.held->served, 1);
  bool sawWaiting = false;
  for (const auto& e : q.w.shell->events()) {
    if (e.name != "queue-changed") continue;
    for (const auto& item : e.data) sawWaiting = sawWaiting || item["state"] == "waiting-for-network";
  }
  EXPECT_TRUE(sawWaiting);
}

// A download that does not fit is refused before any chunk is asked for, both numbers in its
// text; the queue keeps it as failed for no space.
TEST(DownloadQueue, ADownloadThatDoesNotFitIsRefusedBeforeAnyChunk) {
  QueueWorld q;
  q.w.settings.session.freeSpace = [](const fs::path&) -> base::Result<std::uint64_t> {
    return std::uint64_t{300} << 20;
  };
  q.w.settings.session.spaceMargin = (std::uint64_t{300} << 20) - 1000;  // leaves 1000 bytes
  ASSERT_TRUE(q.start());
  auto r = q.w.call("DownloadDepots", q.queueArgs("v1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrorKind::kNoSpace));
  EXPECT_NE(r.error().text().find("16390 bytes"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find(std::to_string(std::uint64_t{300} << 20) + " bytes"), std::string::npos)
      << r.error().text();
  EXPECT_EQ(q.content.chunkRequests(), 0);
  EXPECT_FALSE(fs::exists(q.version("v1")));
  const Json items = q.queue();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["state"], "failed");
  EXPECT_EQ(items[0]["errorKind"], "no_space");
  EXPECT_EQ(items[0]["bytesToFetch"], 16390);
}

// Two downloads at once (the setting allows it) each send their own progress: with the clock
// standing still, one throttle for both would let only the first speak before its "Done!".
TEST(DownloadQueue, TwoDownloadsEachGetTheirOwnProgress) {
  QueueWorld q;
  q.w.settings.session.now = [] { return std::chrono::system_clock::time_point(std::chrono::hours(500000)); };
  ASSERT_TRUE(q.start());
  auto settings = q.w.call("GetSettings");
  ASSERT_TRUE(settings);
  (*settings)["parallelDownloads"] = 2;
  ASSERT_TRUE(q.w.call("SaveSettings", args({*settings})));
  q.content.HoldFile("big.pak");
  ASSERT_TRUE(q.w.call("QueueDownload", q.queueArgs("v1")));
  ASSERT_TRUE(q.w.call("QueueDownload", q.queueArgs("v2")));
  ASSERT_TRUE(eventually([&] { return q.stateOf("v1") == "running" && q.stateOf("v2") == "running"; }));
  q.content.ReleaseFile("big.pak");
  ASSERT_TRUE(eventually([&] { return q.queue().empty(); }));
  std::map<std::string, int> progress;
  for (const auto& e : q.w.shell->events()) {
    if (e.name == "download-progress" && e.data["filename"] != "Done!") ++progress[e.data["versionName"]];
  }
  EXPECT_GE(progress["v1"], 1);
  EXPECT_GE(progress["v2"], 1);
}

// The operations refuse what they cannot act on before touching anything.
TEST(DownloadQueue, RefusalsOfTheOperations) {
  QueueWorld q;
  ASSERT_TRUE(q.start());
  q.content.HoldFile("big.pak");
  ASSERT_TRUE(q.w.call("QueueDownload", q.queueArgs("v1")));
  struct Case {
    const char* op;
    Json args;
    const char* text;
  };
  const Case cases[] = {
      {"PauseDownload", args({"Game", "v9"}), "Game v9 is not in the download queue"},
      {"ResumeDownload", args({"Game", ".."}), nullptr},
      {"MoveInQueue", args({"Game", "v1", 1}), "position 1 is outside the queue of 1"},
      {"MoveInQueue", args({"Game", "v1", -1}), "position -1 is outside the queue of 1"},
      {"RemoveFromQueue", args({"Game", "v1", "yes"}), "RemoveFromQueue: argument 3 must be true or false"},
      {"QueueDownload", args({"730", Json{"11"}, Json{"111"}, (q.w.root.path() / "elsewhere" / "v1").string()}),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    auto r = q.w.call(c.op, c.args);
    ASSERT_FALSE(r);
    if (c.text) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  EXPECT_EQ(q.queue().size(), 1u);
  // Removed with what it fetched: the version's folder goes.
  ASSERT_TRUE(eventually([&] { return fs::exists(q.version("v1") / "readme.txt"); }));
  ASSERT_TRUE(q.w.call("RemoveFromQueue", args({"Game", "v1", true})));
  EXPECT_TRUE(q.queue().empty());
  EXPECT_FALSE(fs::exists(q.version("v1")));
  // A cancel (the card's, not a pause) takes the running item out of the queue; its files stay.
  ASSERT_TRUE(q.w.call("QueueDownload", q.queueArgs("v2")));
  ASSERT_TRUE(eventually([&] { return fs::exists(q.version("v2") / "readme.txt"); }));
  ASSERT_TRUE(q.w.call("CancelDownload", args({"Game", "v2"})));
  EXPECT_TRUE(eventually([&] { return q.queue().empty(); })) << q.queue().dump();
  EXPECT_TRUE(fs::exists(q.version("v2") / "readme.txt"));
  q.content.ReleaseFile("big.pak");
}

// The command line ends its process as soon as a pause returns: the pause must be on disk by then,
// also when another thread is still writing the file for the run's end (a sync on a busy disk).
TEST(DownloadQueueFile, APauseIsOnDiskWhenItReturnsWhileAnotherThreadWrites) {
  kvtest::TempDir dir("queue-file");
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> slow{false};
  QueueParts parts;
  parts.dataDir = dir.path.string();
  parts.run = [](const DownloadRequest&, const steam::DownloadWatch&, std::stop_token stop) -> base::Result<void> {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return base::fail(base::ErrorKind::kCancelled, steam::kDownloadCancelled);
  };
  parts.writeFile = [&](const fs::path& file, std::string_view text) {
    if (std::this_thread::get_id() != caller && slow.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return base::writeFileDurably(file, text, 0644);
  };
  DownloadQueue queue(std::move(parts));
  auto run = std::async(std::launch::async, [&] { return queue.RunNow({"730", {"11"}, {"111"}, "Game", "Large"}); });
  ASSERT_TRUE(eventually([&] {
    const auto items = queue.Items();
    return items.size() == 1 && items[0].state == QueueState::kRunning;
  }));
  slow = true;
  ASSERT_TRUE(queue.Pause("Game", "Large"));
  auto text = base::readWholeFile(dir.path / std::string(kQueueFileName));
  ASSERT_TRUE(text);
  const auto items = Json::parse(*text)["items"];
  ASSERT_EQ(items.size(), 1u) << *text;
  EXPECT_EQ(items[0]["state"], "paused") << *text;
  EXPECT_TRUE(run.get().error().is(base::ErrorKind::kCancelled));
}

}  // namespace
}  // namespace app
