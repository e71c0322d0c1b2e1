/*
 * Drives a Steam sign-in client from start to finish against a fake Web API auth service and a
 * fake connection manager (CM), each test checking what the page hears, what the fakes received,
 * the saved credentials file and the debug log. Harness builds settings that point the client at
 * both fakes and at a fresh data folder. Recorder is the event sink that stands in for the page.
 * Tests call ConnectAndLogin, BeginQRLogin, CancelLogin and Disconnect, then wait on the Recorder
 * or poll the fakes, because each outcome arrives later on the client's own threads. The fakes and
 * their history outlive restart(), so several tests compare counts taken before and after each
 * case.
 */
#include "steam/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "steammessages_base.pb.h"
#include "steammessages_clientserver_login.pb.h"
#include "steam/qr_code.h"
#include "testing/cm/fake_cm.h"
#include "testing/frames/frames.h"
#include "testing/http/fake_auth_service.h"
#include "testing/support/patience.h"
#include "testing/tls/test_pki.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kvtest::FakeAuthService;
using vapormesh::steamlang::EMsg;

// The fake CM keys its handlers and its received messages by the plain unsigned message number, so
// each EMsg is converted before it is compared or registered.
constexpr std::uint32_t raw(EMsg type) { return static_cast<std::uint32_t>(type); }

// Event names the client emits and the mobile prompt text, each matched exactly by
// Recorder::waitFor unless the wanted text ends in "*".
constexpr char kFailed[] = "steam-login-failed";
constexpr char kPending[] = "steam-auth-pending";
constexpr char kLoggedIn[] = "steam-logged-in";
constexpr char kApprove[] = "Please approve the login request on your Steam Mobile App...";

// One heard event reduced to its name and a flat text; the defaulted == lets whole event sequences
// be compared with EXPECT_EQ.
struct PageEvent {
  std::string name;
  std::string text;
  bool operator==(const PageEvent&) const = default;
};

// Lets gtest print events readably when a sequence comparison fails.
std::ostream& operator<<(std::ostream& out, const PageEvent& e) {
  return out << e.name << " \"" << e.text << "\"";
}

// A sign-in that waits for a typed code is reported to the page as a failure with the text
// "AccountLogonDenied", so kDenied is what the page hears while a code is awaited, not a final
// refusal.
const PageEvent kMobile{kPending, kApprove};
const PageEvent kDenied{kFailed, "AccountLogonDenied"};
const PageEvent kSuccess{kLoggedIn, "success"};

// Records every event under one mutex, from whatever thread the client emits on, and wakes waiters
// through a condition variable. events_ and data_ grow together, so index i of one always belongs
// to index i of the other.
class Recorder : public steam::EventSink {
 public:
  // A sign-in failure is matched by its technical text; the whole object is kept beside it.
  void EmitEvent(const std::string& name, const nlohmann::json& data) override {
    std::lock_guard lock(mutex_);
    // A string payload is used as it is and anything else as its JSON dump; an object whose "text"
    // member is a string replaces that with the member, so a failure object compares by its
    // technical text alone.
    std::string text = data.is_string() ? data.get<std::string>() : data.dump();
    if (data.is_object() && data.contains("text") && data["text"].is_string()) text = data["text"].get<std::string>();
    events_.push_back({name, std::move(text)});
    // Pushed under the same lock as events_, which keeps the two vectors the same length; dataOf
    // depends on this.
    data_.push_back(data);
    // Wakes every waitFor so each can re-check the whole list against its own wanted event.
    changed_.notify_all();
  }
  // Returns a copy, so callers can compare or loop over it without holding the lock while the
  // client goes on emitting.
  std::vector<PageEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The data of every event of that name, in order.
  std::vector<nlohmann::json> dataOf(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    // Walks by index because the name lives in events_ while the payload lives at the same index
    // in data_.
    for (std::size_t i = 0; i < events_.size(); ++i)
      if (events_[i].name == name) out.push_back(data_[i]);
    return out;
  }
  // Waits for an event that matches; a text ending in "*" matches by prefix.
  bool waitFor(const PageEvent& wanted, std::chrono::milliseconds limit = kvtest::patient(30s)) const {
    std::unique_lock lock(mutex_);
    // The predicate scans every event from the start, so an event heard before the call also
    // counts; false means the limit passed with no match.
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (e.name != wanted.name) continue;
        // For example, wanted "Connection Error: *" drops the star and matches any text starting
        // with "Connection Error: ", such as "Connection Error: Error reading from the connection:
        // ...".
        if (wanted.text.ends_with("*") ? e.text.starts_with(wanted.text.substr(0, wanted.text.size() - 1))
                                       : e.text == wanted.text)
          return true;
      }
      return false;
    });
  }

 private:
  // Mutable so that the const readers events, dataOf and waitFor can lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<PageEvent> events_;
  std::vector<nlohmann::json> data_;
};

// Time for anything that should not happen to show up.
void settle() { std::this_thread::sleep_for(100ms); }

using kvtest::eventually;

// Returns the whole file as bytes; a file that does not exist yet gives an empty string, so log()
// can be polled before the client has written anything.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One ClientLogon as the fake CM received it: which connection it came on, its account name and
// its access_token field, which these tests expect to hold the refresh token.
struct Logon {
  int connection;
  std::string account;
  std::string token;
};

// A session against a fake Web API and a fake connection manager, with its own data folder.
struct Harness {
  using Tweak = std::function<void(steam::SessionSettings&)>;

  // Each Harness gets its own folder, named from the process id and a counter, and clears any
  // leftover first. It writes the machine-id file that settings() names, installs the CM's logon
  // handler, and only then starts a session, so the client cannot reach the fake before the
  // handler is in place.
  explicit Harness(FakeAuthService::Script script = {}, Tweak tweak = {}, bool withContext = true)
      : auth(std::move(script)), tweak_(std::move(tweak)) {
    // Static and atomic, so every Harness in the process gets a distinct folder, even when several
    // are built at once.
    static std::atomic<int> serial{0};
    dir = fs::temp_directory_path() /
          ("kv-session-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "machine-id") << "3f9a1c0e5b7d4e2f8a6b9c0d1e2f3a4b\n";
    // The decoder lets the fake CM split incoming frames so that handlers and received() see typed
    // messages.
    cm.setDecoder(kvtest::DecodeFrame);
    cm.on(raw(vapormesh::steamlang::EMsg_ClientLogon),
          [this](const kvtest::CmMessage& m, kvtest::CmPeer& peer) {
            // The extra script is copied under its lock and called outside it, so a script may
            // block or send without holding the lock against onLogon().
            std::function<void(const kvtest::CmMessage&, kvtest::CmPeer&)> extra;
            {
              std::lock_guard lock(onLogonMutex_);
              extra = onLogon_;
            }
            if (extra) extra(m, peer);
            // Read only after the script has run, so a script can pick the answer for each
            // connection, as the superseded-worker test does with 0 for connection 1.
            int result = logonResult.load();
            // 0 leaves the logon unanswered, which keeps that connection waiting for its result.
            if (result == 0) return;
            CMsgClientLogonResponse response;
            // The eresult is the library's result number: tests treat 1 as the answer that leads
            // to "steam-logged-in", and expect 5 to be named EResult_InvalidPassword.
            response.set_eresult(result);
            peer.send(kvtest::ProtoFrame(vapormesh::steamlang::EMsg_ClientLogOnResponse, response));
          });
    start(withContext);
  }
  // The session goes first so its workers stop before the folder they write into is removed.
  ~Harness() {
    session.reset();
    fs::remove_all(dir);
  }

  // Settings aimed at the fakes: both the CM and the Web API trust the test CA, the environment
  // lookup answers nothing for every name so outside variables cannot change the setup, and short
  // limits keep tests fast. The tweak runs last, so it can override any of these values.
  steam::SessionSettings settings() const {
    steam::SessionSettings s;
    s.client.cmUrl = cm.url();
    s.client.extraCaFile = kvtest::testPki().caCertFile;
    s.client.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    s.client.logOffLimit = 200ms;
    s.webApi.baseUrl = auth.baseUrl();
    s.webApi.communityOrigin = "https://community.test";
    s.webApi.http.caFile = kvtest::testPki().caCertFile;
    s.credentials.dataDir = dir;
    s.credentials.machineIdFiles = {dir / "machine-id"};
    s.pollInterval = 10ms;
    if (tweak_) tweak_(s);
    return s;
  }

  // A new Recorder for each start, so events from an earlier session are never counted; with
  // withContext false the session has no sink and its events have nowhere to go.
  void start(bool withContext = true) {
    sink = std::make_shared<Recorder>();
    session = steam::NewClient(settings());
    if (withContext) session->SetContext(sink);
  }
  // A new session and an empty data folder; the fakes stay.
  void restart() {
    // The session is reset before its files are deleted, so no worker is still writing
    // credentials.bin or debug.log while they are removed.
    session.reset();
    fs::remove(dir / "credentials.bin");
    fs::remove(dir / "debug.log");
    // Undoes per-case failures and logon answers. The auth script is left as it is, so each test
    // sets its own script after restart().
    auth.clearFailures();
    logonResult = 1;
    start();
  }

  void signIn(const std::string& name, const std::string& password, const std::string& guard = "",
              const std::string& device = "") {
    // The ASSERT inside this helper returns only from the helper; a true result only means the
    // call went ahead, and the outcome still has to be awaited through the sink.
    ASSERT_TRUE(session->ConnectAndLogin(name, password, guard, device));
  }
  void saveLogin(const std::string& name, const std::string& token) {
    // Saved with the same credentials settings the session uses, so the session finds and reads
    // exactly this record.
    ASSERT_TRUE(steam::SaveCredentials(settings().credentials, name, token));
  }
  base::Result<steam::SavedCredentials> savedLogin() const {
    // Reads back whatever the session left in the data folder; an error result means there is
    // nothing usable.
    return steam::LoadCredentials(settings().credentials);
  }
  std::string log() const { return readFile(dir / "debug.log"); }
  bool waitForLog(std::string_view text) const {
    // Polls the log file every 10 ms for up to a patient five seconds, since the client appends to
    // it from its own threads.
    const auto end = std::chrono::steady_clock::now() + kvtest::patient(5s);
    while (log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::vector<Logon> logons() const {
    std::vector<Logon> out;
    // Goes through everything the fake CM received, across all its connections, in arrival order,
    // and decodes each ClientLogon body.
    for (const auto& m : cm.received()) {
      if (m.rawType != raw(vapormesh::steamlang::EMsg_ClientLogon)) continue;
      auto body = kvtest::ProtoBodyOf<CMsgClientLogon>(m.data);
      out.push_back({m.connection, body.account_name(), body.access_token()});
    }
    return out;
  }
  std::size_t requestsTo(const char* method) {
    std::size_t n = 0;
    // Counts by substring of the request path, so a method name matches any request whose path
    // contains it.
    for (const auto& r : auth.server().requests())
      if (r.path.find(method) != std::string::npos) ++n;
    return n;
  }

  fs::path dir;
  FakeAuthService auth;
  kvtest::FakeCm cm;
  // The result the fake CM answers a logon with; 0: no answer.
  std::atomic<int> logonResult{1};
  // Runs before the answer, on the fake's thread.
  void onLogon(std::function<void(const kvtest::CmMessage&, kvtest::CmPeer&)> script) {
    std::lock_guard lock(onLogonMutex_);
    onLogon_ = std::move(script);
  }
  std::shared_ptr<Recorder> sink;
  // Declared after the fakes, so even without the explicit reset in the destructor it would be
  // destroyed before them.
  std::unique_ptr<steam::Client> session;

 private:
  Tweak tweak_;
  // Guards onLogon_ between the test thread that sets it and the fake's thread that runs it.
  std::mutex onLogonMutex_;
  std::function<void(const kvtest::CmMessage&, kvtest::CmPeer&)> onLogon_;
};

// confirmations are the guard types the fake offers for the new session. pendingPolls is how many
// polls are answered without tokens; the poll after them carries tokens. For example, 2 gives two
// empty polls and tokens on the third, which is why the first test expects pollCount 3.
FakeAuthService::Script scriptWith(std::vector<int> confirmations, int pendingPolls = 0) {
  FakeAuthService::Script script;
  script.confirmations = std::move(confirmations);
  script.pendingPolls = pendingPolls;
  return script;
}

// Only confirmation type 3 brings the mobile prompt. Code types, device confirmation (4) and no
// guard (1) each produce a single kDenied, and an empty list produces nothing at all. In every
// case the fake still hands out tokens on the third poll, so each ends in a logon with the fake
// refresh token.
TEST(SignIn, ConfirmationsDecideWhatThePageHearsBeforeTheLogon) {
  struct Case {
    const char* name;
    std::vector<int> confirmations;
    std::vector<PageEvent> before;  // what precedes "steam-logged-in"
  };
  const std::vector<Case> cases = {
      {"mobile approval", {3}, {kMobile}}, {"code or mobile", {2, 3}, {kMobile}},
      {"code only", {2}, {kDenied}},       {"device confirmation is not type 3", {4}, {kDenied}},
      {"no guard at all", {1}, {kDenied}}, {"nothing offered", {}, {}},
  };
  // One Harness serves every case; restart() gives each case a new session, sink and empty folder.
  Harness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.restart();
    h.auth.setScript(scriptWith(c.confirmations, 2));
    h.signIn("gabe", "hunter2");
    ASSERT_TRUE(h.sink->waitFor(kSuccess));
    settle();
    auto expected = c.before;
    expected.push_back(kSuccess);
    EXPECT_EQ(h.sink->events(), expected);
    // Two empty polls plus the one that brings the tokens.
    EXPECT_EQ(h.auth.pollCount(), 3);
    EXPECT_TRUE(h.auth.problems().empty());
    // The tokens came by polling, so no case may send a guard code.
    EXPECT_TRUE(h.auth.codesSent().empty());
    auto logons = h.logons();
    ASSERT_FALSE(logons.empty());
    EXPECT_EQ(logons.back().account, "gabe");
    EXPECT_EQ(logons.back().token, "fake.refresh.token");
    auto saved = h.savedLogin();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->username, "gabe");
    EXPECT_EQ(saved->refreshToken, "fake.refresh.token");
    EXPECT_EQ(h.session->Username(), "gabe");
  }
}

// The first call polls a session that wants a code; the second, with the code, takes it over.
TEST(SignIn, CodeTypedWhileTheFirstCallPollsContinuesItsSession) {
  struct Case {
    const char* name;
    std::string guard, device;
    std::string sentCode, sentType;
  };
  const std::vector<Case> cases = {
      {"guard code", "GUARD1", "", "GUARD1", "2"},
      {"device code", "", "DEV42", "DEV42", "3"},
      {"both: the device code wins", "GUARD1", "DEV42", "DEV42", "3"},
  };
  // The first poll has no tokens; the first worker then pauses long enough for the second call.
  Harness h(scriptWith({2}, 1), [](steam::SessionSettings& s) { s.pollInterval = 3s; });
  // Each case restarts into a session that wants a code (type 2) and whose first poll is empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.restart();
    h.auth.setScript(scriptWith({2}, 1));
    // Baselines, because the fakes keep their history across restart().
    const auto codesBefore = h.auth.codesSent().size();
    const auto passwordsBefore = h.auth.passwordsSeen().size();
    const auto logonsBefore = h.logons().size();
    h.signIn("gabe", "hunter2");
    ASSERT_TRUE(h.sink->waitFor(kDenied));
    // After the first poll the first worker sits in its three-second pause, which is the window in
    // which the second call must arrive.
    ASSERT_TRUE(eventually([&] { return h.auth.pollCount() == 1; }));
    // The second call carries the code; instead of beginning a new session it sends the code for
    // the one already pending.
    h.signIn("gabe", "hunter2", c.guard, c.device);
    ASSERT_TRUE(h.sink->waitFor(kSuccess));
    settle();
    EXPECT_EQ(h.sink->events(), (std::vector<PageEvent>{kDenied, kSuccess}));
    auto codes = h.auth.codesSent();
    ASSERT_EQ(codes.size(), codesBefore + 1);
    EXPECT_EQ(codes.back().code, c.sentCode);
    // Guard codes go out as type "2" and device codes as type "3"; when both are typed, only the
    // device code is sent.
    EXPECT_EQ(codes.back().codeType, c.sentType);
    EXPECT_EQ(h.auth.passwordsSeen().size(), passwordsBefore + 1);  // the session was not begun again
    // The first worker's empty poll plus one poll after the code; the paused worker adds none.
    EXPECT_EQ(h.auth.pollCount(), 2);
    EXPECT_EQ(h.logons().size(), logonsBefore + 1);
    EXPECT_TRUE(h.auth.problems().empty());
  }
}

// The code came with an emptied name field: the tokens arrive, but the CM logon needs a name.
TEST(SignIn, CodeSignInWithoutANameIsReportedInsteadOfLeftWaiting) {
  // The same pending-code setup as above: one empty poll, then a long pause in which the second
  // call lands.
  Harness h(scriptWith({2}, 1), [](steam::SessionSettings& s) { s.pollInterval = 3s; });
  h.signIn("gabe", "hunter2");
  ASSERT_TRUE(h.sink->waitFor(kDenied));
  ASSERT_TRUE(eventually([&] { return h.auth.pollCount() == 1; }));
  // An empty name and password with only a guard code, as if the name field had been cleared
  // before the code was typed.
  h.signIn("", "", "GUARD1");
  const PageEvent refused{kFailed, "Username must be set!"};
  ASSERT_TRUE(h.sink->waitFor(refused));
  settle();
  EXPECT_EQ(h.sink->events(), (std::vector<PageEvent>{kDenied, refused}));
  // The code still reaches the Web API; the refusal comes afterwards, at the CM logon, which is
  // never sent.
  EXPECT_EQ(h.auth.codesSent().size(), 1u);
  EXPECT_TRUE(h.logons().empty());
}

// With no pending session the typed code is ignored and a full password sign-in starts. Under the
// default script this brings the mobile prompt, and no code is ever sent.
TEST(SignIn, CodeWithoutAPendingSessionStartsOver) {
  Harness h;
  h.signIn("gabe", "hunter2", "GUARD1", "");
  ASSERT_TRUE(h.sink->waitFor(kSuccess));
  settle();
  EXPECT_EQ(h.sink->events(), (std::vector<PageEvent>{kMobile, kSuccess}));
  EXPECT_TRUE(h.auth.codesSent().empty());
  EXPECT_EQ(h.auth.passwordsSeen(), std::vector<std::string>{"hunter2"});
}

// Polling stops after 30 tries. With 29 empty polls the 30th brings tokens; with 30 empty polls
// every try is spent and the sign-in times out. Both cases therefore end with pollCount 30.
TEST(SignIn, PollingGivesUpAfterExactlyThirtyTries) {
  struct Case {
    int pendingPolls;
    PageEvent last;
    const char* logLine;
  };
  const std::vector<Case> cases = {
      {29, kSuccess, "Poll 29 succeeded."},
      {30, {kFailed, "Login timed out. Please try again."}, "Poll timed out."},
  };
  Harness h({}, [](steam::SessionSettings& s) { s.pollInterval = 1ms; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pendingPolls);
    h.restart();
    h.auth.setScript(scriptWith({3}, c.pendingPolls));
    h.signIn("gabe", "hunter2");
    ASSERT_TRUE(h.sink->waitFor(c.last));
    settle();
    EXPECT_EQ(h.sink->events(), (std::vector<PageEvent>{kMobile, c.last}));
    EXPECT_EQ(h.auth.pollCount(), 30);
    const auto log = h.log();
    // Log lines number polls from 0, so "Poll 28: err=" is the 29th try, an empty one in both
    // cases.
    EXPECT_NE(log.find("Poll 28: err="), std::string::npos) << log;
    EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
  }
  // Checked after the loop, so this reflects the last case: the timed-out sign-in saved nothing.
  // The single logon is the one from the first case, because the fake CM's history spans both
  // cases.
  EXPECT_FALSE(h.savedLogin());
  EXPECT_EQ(h.logons().size(), 1u);
}

// A saved name and token sign in at the CM directly, with no request to the Web API and no prompt,
// and the session takes the saved name.
TEST(SignIn, SavedTokenSignsInWithoutTheWebApi) {
  Harness h;
  h.saveLogin("alice", "saved.refresh.token");
  h.signIn("", "");
  ASSERT_TRUE(h.sink->waitFor(kSuccess));
  settle();
  EXPECT_EQ(h.sink->events(), std::vector<PageEvent>{kSuccess});
  auto logons = h.logons();
  ASSERT_EQ(logons.size(), 1u);
  EXPECT_EQ(logons[0].account, "alice");
  EXPECT_EQ(logons[0].token, "saved.refresh.token");
  EXPECT_EQ(h.auth.server().requestCount(), 0u);
  EXPECT_EQ(h.session->Username(), "alice");
  EXPECT_NE(h.log().find("Auto-login triggered with saved token for: alice"), std::string::npos);
}

// Each kind of unusable record (missing, unreadable, without a name, without a token) is skipped,
// and the empty-name call goes on to the password route. The key fetch is forced to fail, so each
// attempt ends at its first request and never opens a CM connection.
TEST(SignIn, UnusableSavedLoginFallsThroughToThePasswordSignIn) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> plant;
  };
  const std::vector<Case> cases = {
      {"no file", [](Harness&) {}},
      {"not sealed with this machine's key",
       [](Harness& h) { std::ofstream(h.dir / "credentials.bin") << "not a sealed record at all"; }},
      {"no user name", [](Harness& h) { h.saveLogin("", "saved.refresh.token"); }},
      {"no token", [](Harness& h) { h.saveLogin("alice", ""); }},
  };
  Harness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.restart();
    c.plant(h);
    // Taken before this case's attempt, since the auth fake counts requests across every case.
    const auto keyRequests = h.requestsTo(FakeAuthService::kGetKey);
    h.auth.setFailure(FakeAuthService::kGetKey, {500, "{}"});
    h.signIn("", "");
    const PageEvent failed{kFailed, "RSA Fetch Failed: failed to fetch RSA key, status: 500"};
    ASSERT_TRUE(h.sink->waitFor(failed));
    settle();
    EXPECT_EQ(h.sink->events(), std::vector<PageEvent>{failed});
    EXPECT_EQ(h.requestsTo(FakeAuthService::kGetKey), keyRequests + 1);
    // An empty account_name in the query shows the password route went ahead with the empty name
    // typed, not with anything from the record.
    EXPECT_TRUE(h.auth.server().requests().back().target.ends_with("?account_name="));
    EXPECT_EQ(h.cm.connections(), 0);
  }
}

// A CM answer of 5 is a verdict against the saved login: it is named, printed to stdout and
// logged, and credentials.bin is deleted. A password sign-in afterwards still succeeds and saves a
// new token.
TEST(SignIn, RefusedLogonDeletesTheSavedLoginAndNamesTheResult) {
  Harness h;
  h.saveLogin("alice", "saved.refresh.token");
  h.logonResult = 5;
  testing::internal::CaptureStdout();
  h.signIn("", "");
  const PageEvent refused{kFailed, "EResult_InvalidPassword"};
  // The result is kept and asserted only after the captured stdout has been taken back.
  const bool heard = h.sink->waitFor(refused);
  ASSERT_TRUE(h.waitForLog("Fatal error from vapormesh: Error reading from the connection"));
  settle();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(heard);
  // The library closed the connection itself before it reported the refusal: the result is the
  // one failure the page hears; the ended read after it is only logged.
  EXPECT_EQ(h.sink->events(), std::vector<PageEvent>{refused});
  EXPECT_FALSE(fs::exists(h.dir / "credentials.bin"));
  EXPECT_NE(out.find("LogOn failed. Result: EResult_InvalidPassword\n"), std::string::npos) << out;
  EXPECT_NE(h.log().find("LogOn failed. Result: EResult_InvalidPassword"), std::string::npos);

  // A later sign-in starts cleanly.
  h.logonResult = 1;
  h.signIn("gabe", "hunter2");
  ASSERT_TRUE(h.sink->waitFor(kSuccess));
  settle();
  // No restart, so the refusal is still first in the list, followed by the new sign-in's prompt
  // and logon.
  EXPECT_EQ(h.sink->events(), (std::vector<PageEvent>{refused, kMobile, kSuccess}));
  ASSERT_TRUE(h.savedLogin());
  EXPECT_EQ(h.savedLogin()->refreshToken, "fake.refresh.token");
}

// Only a verdict on the login itself costs the remembered login; a busy or limited server does not.
TEST(SignIn, ARefusalThatSaysNothingAgainstTheLoginKeepsIt) {
  struct Case {
    int result;
    const char* name;
    bool forgotten;
  };
  // Rate limiting, busy, unavailable and timeout results keep the saved record; expired and access
  // denied delete it.
  for (const Case c : {Case{84, "EResult_RateLimitExceeded", false}, Case{10, "EResult_Busy", false},
                       Case{20, "EResult_ServiceUnavailable", false}, Case{16, "EResult_Timeout", false},
                       Case{27, "EResult_Expired", true}, Case{15, "EResult_AccessDenied", true}}) {
    SCOPED_TRACE(c.name);
    // A fresh Harness for each case, so each starts from its own saved record and an unchanged
    // fake CM.
    Harness h;
    h.saveLogin("alice", "saved.refresh.token");
    h.logonResult = c.result;
    testing::internal::CaptureStdout();
    h.signIn("", "");
    const bool heard = h.sink->waitFor(PageEvent{kFailed, c.name});
    settle();
    (void)testing::internal::GetCapturedStdout();
    ASSERT_TRUE(heard);
    EXPECT_EQ(fs::exists(h.dir / "credentials.bin"), !c.forgotten);
    if (!c.forgotten) {
      ASSERT_TRUE(h.savedLogin());
      EXPECT_EQ(h.savedLogin()->refreshToken, "saved.refresh.token");
    }
  }
}

// After a logon, a closed connection reaches the page as one "Connection Error:" failure and the
// saved login is kept. A local Disconnect shows as a read error; a close from the server is
// matched only by its prefix.
TEST(SignIn, AnEndedConnectionReachesThePageAsAConnectionError) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> end;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"logout", [](Harness& h) { h.session->Disconnect(); },
       "Connection Error: Error reading from the connection: *"},
      {"closed by the server", [](Harness& h) { h.cm.dropAll(); }, "Connection Error: *"},
  };
  Harness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.restart();
    h.saveLogin("alice", "saved.refresh.token");
    h.signIn("", "");
    ASSERT_TRUE(h.sink->waitFor(kSuccess));
    c.end(h);
    ASSERT_TRUE(h.sink->waitFor({kFailed, c.text}));
    settle();
    auto events = h.sink->events();
    // Exactly the logon and one connection failure, never a second report of the same end.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], kSuccess);
    EXPECT_TRUE(h.savedLogin());
  }
}

// A non-fatal library error (an unreadable bundle) is logged; the connection and its loop go on.
TEST(SignIn, NonFatalLibraryErrorKeepsTheConnection) {
  Harness h;
  h.saveLogin("alice", "saved.refresh.token");
  h.signIn("", "");
  ASSERT_TRUE(h.sink->waitFor(kSuccess));
  // The body is not gzip, and the declared size of 19 is the body's own length in characters, so
  // the client tries to unpack it and fails without ending the connection.
  CMsgMulti bad;
  bad.set_message_body("definitely not gzip");
  bad.set_size_unzipped(19);
  for (int i = 0; i < 5; ++i) h.cm.send(kvtest::ProtoFrame(vapormesh::steamlang::EMsg_Multi, bad));
  ASSERT_TRUE(eventually([&] {
    auto log = h.log();
    std::size_t n = 0;
    // The search is case-sensitive, so only lines with a capital "Error from" are counted and
    // "Fatal error from" lines are not; stepping one past each hit keeps a hit from being counted
    // twice.
    for (auto at = log.find("Error from vapormesh: "); at != std::string::npos;
         at = log.find("Error from vapormesh: ", at + 1))
      ++n;
    return n == 5;
  }));
  // Five decode errors later the socket is still up and the page has heard nothing new.
  EXPECT_TRUE(h.session->steamClient().Connected());
  EXPECT_EQ(h.sink->events(), std::vector<PageEvent>{kSuccess});
  h.session->Disconnect();
  ASSERT_TRUE(h.sink->waitFor({kFailed, "Connection Error: Error reading from the connection: *"}));
}

// Each sign-in against a CM port nothing listens on yields exactly one "Connection Error:"
// failure, the failed connect is logged, and the saved login survives both attempts.
TEST(SignIn, FailedConnectIsReportedOncePerSignIn) {
  std::uint16_t closedPort = 0;
  {
    // The fake is destroyed when the block ends, so its port is taken without anything left
    // listening on it.
    kvtest::FakeCm gone;
    closedPort = gone.port();
  }
  Harness h({}, [&](steam::SessionSettings& s) {
    s.client.cmUrl = "wss://127.0.0.1:" + std::to_string(closedPort) + "/cmsocket/";
  });
  h.saveLogin("alice", "saved.refresh.token");
  for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
    h.signIn("", "");
    ASSERT_TRUE(eventually([&] { return h.sink->events().size() >= attempt; }));
    settle();
    auto events = h.sink->events();
    ASSERT_EQ(events.size(), attempt);
    EXPECT_EQ(events.back().name, kFailed);
    EXPECT_TRUE(events.back().text.starts_with("Connection Error: ")) << events.back();
  }
  EXPECT_NE(h.log().find("steamClient.ConnectWebSocket() returned error: "), std::string::npos);
  EXPECT_TRUE(h.savedLogin());
}

TEST(SignIn, SupersededWhilePausingBetweenPollsSendsNothingMore) {
  // A pause long enough for the second call to land while the first worker waits between polls.
  constexpr auto kPause = 800ms;
  Harness h(scriptWith({2}, 1), [&](steam::SessionSettings& s) { s.pollInterval = kPause; });
  h.signIn("gabe", "hunter2");
  ASSERT_TRUE(h.sink->waitFor(kDenied));
  ASSERT_TRUE(eventually([&] { return h.auth.pollCount() == 1; }));
  const auto firstPoll = Clock::now();
  // The code call takes over the pending session while the first worker is still paused.
  h.signIn("gabe", "hunter2", "GUARD1");
  ASSERT_TRUE(h.sink->waitFor(kSuccess));
  // Past the moment the first worker's pause would have ended.
  std::this_thread::sleep_until(firstPoll + kPause + 300ms);
  EXPECT_EQ(h.sink->events(), (std::vector<PageEvent>{kDenied, kSuccess}));
  // The first worker never polls again after its pause, so there is only its first poll plus the
  // one after the code.
  EXPECT_EQ(h.auth.pollCount(), 2);
  EXPECT_EQ(h.logons().size(), 1u);
}

// The first worker's poll is answered only after three seconds, and with tokens of its own. The
// second call supersedes it while the answer is held, and the test checks that the held tokens are
// never saved or used for a logon, and that shutting down does not wait for the held answer.
TEST(SignIn, SupersededInsideAHeldRequestStoresNothing) {
  constexpr auto kHold = 3s;
  Harness h(scriptWith({2}));
  // The first worker's poll is held and would answer with tokens of its own.
  nlohmann::json held = {
      {"response", {{"refresh_token", "held.refresh.token"}, {"access_token", "held.access"}}}};
  // The fields after the body and content type give the delay before the fake answers.
  h.auth.setFailure(FakeAuthService::kPoll, {200, held.dump(), "application/json", kHold});
  h.signIn("gabe", "hunter2");
  ASSERT_TRUE(h.sink->waitFor(kDenied));
  ASSERT_TRUE(eventually([&] { return h.requestsTo(FakeAuthService::kPoll) == 1; }));
  std::this_thread::sleep_for(50ms);  // the held request has taken its answer
  // Later polls, including the second worker's, get normal answers again.
  h.auth.clearFailures();
  const auto superseded = Clock::now();
  h.signIn("gabe", "hunter2", "GUARD1");
  ASSERT_TRUE(h.sink->waitFor(kSuccess));
  // Resetting joins every worker, so the time measured below includes ending the first one.
  h.session.reset();  // joins the first worker too
  // Its exchange was abandoned, not waited out.
  EXPECT_LT(Clock::now() - superseded, kHold - 500ms);
  EXPECT_EQ(h.sink->events(), (std::vector<PageEvent>{kDenied, kSuccess}));
  auto saved = h.savedLogin();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->refreshToken, "fake.refresh.token");
  auto logons = h.logons();
  ASSERT_EQ(logons.size(), 1u);
  EXPECT_EQ(logons[0].token, "fake.refresh.token");
  // Only the second call's guard code was ever sent.
  EXPECT_EQ(h.auth.codesSent().size(), 1u);
}

// The first worker's connection stays open and floods the queue with events nobody asked for; the
// second worker's connect and logon still go through, and the first connection's end is not news.
TEST(SignIn, SupersededWorkersOpenConnectionDoesNotStallTheNewOne) {
  // Connection 1 gets no logon answer but 40 account-info messages; every later connection gets
  // result 1.
  Harness h;
  h.onLogon([&](const kvtest::CmMessage& m, kvtest::CmPeer& peer) {
    h.logonResult = m.connection == 1 ? 0 : 1;
    if (m.connection != 1) return;
    CMsgClientAccountInfo info;
    info.set_persona_name("flood");
    for (int i = 0; i < 40; ++i)
      peer.send(kvtest::ProtoFrame(vapormesh::steamlang::EMsg_ClientAccountInfo, info));
  });
  h.saveLogin("alice", "saved.refresh.token");
  h.signIn("", "");
  ASSERT_TRUE(eventually([&] { return h.logons().size() == 1; }));
  // Gives the flood time to reach the first worker's queue before the second call.
  std::this_thread::sleep_for(100ms);
  h.signIn("", "");
  ASSERT_TRUE(h.sink->waitFor(kSuccess));
  settle();
  EXPECT_EQ(h.sink->events(), std::vector<PageEvent>{kSuccess});
  auto logons = h.logons();
  ASSERT_EQ(logons.size(), 2u);
  // The logon that succeeded came on the second connection; the first connection's end produced no
  // event.
  EXPECT_EQ(logons[1].connection, 2);
}

// Events emitted while the session has no sink are dropped, not queued: after SetContext only the
// disconnect's failure is heard.
TEST(SignIn, EventsBeforeTheContextAreDropped) {
  Harness h({}, {}, /*withContext=*/false);
  h.saveLogin("alice", "saved.refresh.token");
  h.signIn("", "");
  // The log line shows the logon has happened, even though no sink could hear it.
  ASSERT_TRUE(eventually([&] { return h.log().find("Successfully logged on") != std::string::npos; }));
  settle();  // the event follows the log line at once
  h.session->SetContext(h.sink);
  h.session->Disconnect();
  ASSERT_TRUE(h.sink->waitFor({kFailed, "Connection Error: *"}));
  settle();
  EXPECT_EQ(h.sink->events().size(), 1u);
}

// Every 6-character piece of a secret: none may show anywhere.
void expectNoPieceOf(const std::string& secret, const std::string& where, const std::string& text) {
  // A secret shorter than six characters yields no pieces; a 22-character password yields 17.
  for (std::size_t i = 0; i + 6 <= secret.size(); ++i) {
    const auto piece = secret.substr(i, 6);
    EXPECT_EQ(text.find(piece), std::string::npos) << "\"" << piece << "\" in " << where << ":\n" << text;
  }
}

// Runs a password sign-in, a logout, a refused saved-token logon and a password sign-in that fails
// at its start, then searches the log, every event and its data, and stdout for any six-character
// piece of the password or either token.
TEST(SignIn, NoSecretReachesTheLogTheEventsOrStandardOutput) {
  auto script = scriptWith({3}, 2);
  script.password = "Wq1aLk6tZo1bLw3mPy4iAi";
  script.refreshToken = "eyRt5hJk3nVb7mXc1qWe9rTy6uIo2pAs4dFg8hQz";
  script.accessToken = "eyEy5sU5wGh6qQa6bDv9gMx7tK4bJz6sWk1yO5Qe";
  Harness h(script);
  testing::internal::CaptureStdout();
  // Signed in with the password, then logged out.
  h.signIn("gabe", script.password);
  bool ok = h.sink->waitFor(kSuccess);
  h.session->Disconnect();
  // Chained through ok, so the stdout capture always ends before anything is asserted.
  ok = ok && h.sink->waitFor({kFailed, "Connection Error: *"});
  // Signed in with the saved token, refused.
  h.logonResult = 5;
  h.signIn("", "");
  ok = ok && h.sink->waitFor({kFailed, "EResult_InvalidPassword"});
  // A password sign-in that fails at its start.
  h.auth.setFailure(FakeAuthService::kBegin, {500, "{}"});
  h.signIn("gabe", script.password);
  ok = ok && h.sink->waitFor({kFailed, "BeginAuth Failed: *"});
  settle();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok);

  const auto log = h.log();
  // These lines show the flows really ran and wrote the log, so a missing secret is not just the
  // result of an empty file.
  ASSERT_NE(log.find("Poll 1: err="), std::string::npos) << log;
  ASSERT_NE(log.find("Poll 2 succeeded."), std::string::npos) << log;
  ASSERT_NE(log.find("Successfully saved credentials to credentials.bin"), std::string::npos) << log;
  ASSERT_NE(out.find("Successfully logged on to Steam via AccessToken!"), std::string::npos) << out;
  std::string events;
  for (const auto& e : h.sink->events()) events += e.name + " " + e.text + "\n";
  // Failure data is dumped whole, because Recorder's flat text keeps only the "text" member and
  // other fields could still carry a secret.
  for (const auto& f : h.sink->dataOf(kFailed)) events += f.dump() + "\n";
  for (const auto& secret : {script.password, script.refreshToken, script.accessToken}) {
    expectNoPieceOf(secret, "debug.log", log);
    expectNoPieceOf(secret, "the events", events);
    expectNoPieceOf(secret, "standard output", out);
  }
}

// ---- failures a person can act on ----

constexpr char kNoConnection[] = "Can't reach Steam. Check your internet connection.";

// The data of the failures heard so far, as objects.
std::vector<nlohmann::json> failures(const Recorder& sink) { return sink.dataOf(kFailed); }

// The fake is destroyed on return, so the port it had is left with nothing listening.
std::uint16_t closedPort() {
  kvtest::FakeCm gone;
  return gone.port();
}

// A refusal from Steam, whether at the key fetch, at the start, or during polling, ends the
// sign-in within two seconds. It carries a technical text and a readable message, connection false
// and no retry. A poll interval of two seconds with 1000 empty polls would make a refusal mistaken
// for "not yet" run far longer.
TEST(SignInFailures, SteamsVerdictEndsTheSignInAtOnceWithItsName) {
  const std::string emptyAnswer = R"({"response":{}})";
  struct Case {
    const char* name;
    std::function<void(Harness&)> plant;
    std::string password;
    std::vector<PageEvent> before;  // what precedes the failure
    std::string text, message;
  };
  // The last field of each failure is the result number Steam sends: 84 is named
  // RateLimitExceeded, 87 AccountLoginDeniedThrottle even with status 429, and 9 FileNotFound.
  const std::vector<Case> cases = {
      {"wrong password", [](Harness&) {}, "wrong", {},
       "BeginAuth Failed: refused by Steam: InvalidPassword", "Login failed: InvalidPassword"},
      {"rate limit",
       [&](Harness& h) { h.auth.setFailure(FakeAuthService::kBegin, {200, emptyAnswer, "application/json", 0ms, 84}); },
       "hunter2", {}, "BeginAuth Failed: refused by Steam: RateLimitExceeded",
       "Steam is refusing sign-ins for now (RateLimitExceeded). Try again in a while."},
      {"throttled key request with another status",
       [](Harness& h) { h.auth.setFailure(FakeAuthService::kGetKey, {429, "", "text/plain", 0ms, 87}); },
       "hunter2", {}, "RSA Fetch Failed: refused by Steam: AccountLoginDeniedThrottle",
       "Steam is refusing sign-ins for now (AccountLoginDeniedThrottle). Try again in a while."},
      {"approval denied while polling",
       [&](Harness& h) { h.auth.setFailure(FakeAuthService::kPoll, {200, emptyAnswer, "application/json", 0ms, 9}); },
       "hunter2", {kMobile}, "Poll Failed: refused by Steam: FileNotFound", "Login failed: FileNotFound"},
  };
  // The real pause between polls: a refusal taken for "not yet" would take a minute.
  Harness h(scriptWith({3}, 1000), [](steam::SessionSettings& s) {
    s.pollInterval = 2s;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.restart();
    // restart() leaves the script alone and clears failures, so each case sets both again.
    h.auth.setScript(scriptWith({3}, 1000));
    c.plant(h);
    const auto clicked = Clock::now();
    h.signIn("gabe", c.password);
    ASSERT_TRUE(eventually([&] { return failures(*h.sink).size() == 1; }, kvtest::patient(2s)));
    EXPECT_LT(Clock::now() - clicked, kvtest::patient(2s));
    settle();
    auto events = h.sink->events();
    ASSERT_EQ(events.size(), c.before.size() + 1);
    EXPECT_EQ(std::vector<PageEvent>(events.begin(), events.end() - 1), c.before);
    const auto failure = failures(*h.sink).at(0);
    EXPECT_EQ(failure["text"], c.text);
    EXPECT_EQ(failure["message"], c.message);
    EXPECT_EQ(failure["connection"], false);
    EXPECT_TRUE(failure["retryInMs"].is_null());
    // The key and start refusals come before any poll; the poll refusal ends after its first poll.
    EXPECT_LE(h.auth.pollCount(), 1);
    EXPECT_FALSE(h.savedLogin());
    EXPECT_EQ(h.cm.connections(), 0);
    // The technical text stays in the log.
    EXPECT_NE(h.log().find("Login failed: " + c.text), std::string::npos) << h.log();
  }
}

// A network failure is reported with the same readable message either way, but only a saved login
// sign-in gets a retry: an unreachable Web API gives no retryInMs, while a refusing CM gives 5000.
TEST(SignInFailures, NoConnectionSaysSoAndOnlyASavedLoginTriesAgain) {
  const auto port = std::to_string(closedPort());
  {
    SCOPED_TRACE("the Web API out of reach: nothing to try again with");
    Harness h({}, [&](steam::SessionSettings& s) {
      s.webApi.baseUrl = "https://127.0.0.1:" + port;
    });
    h.signIn("gabe", "hunter2");
    ASSERT_TRUE(eventually([&] { return failures(*h.sink).size() == 1; }));
    const auto failure = failures(*h.sink).at(0);
    EXPECT_TRUE(failure["text"].get<std::string>().starts_with("RSA Fetch Failed: ")) << failure;
    EXPECT_EQ(failure["message"], kNoConnection);
    EXPECT_EQ(failure["connection"], true);
    EXPECT_TRUE(failure["retryInMs"].is_null());
  }
  {
    SCOPED_TRACE("the connection manager out of reach with a saved login");
    Harness h;
    h.cm.setRefusing(true);
    h.saveLogin("alice", "saved.refresh.token");
    h.signIn("", "");
    ASSERT_TRUE(eventually([&] { return failures(*h.sink).size() == 1; }));
    const auto failure = failures(*h.sink).at(0);
    EXPECT_TRUE(failure["text"].get<std::string>().starts_with("Connection Error: ")) << failure;
    EXPECT_EQ(failure["message"], kNoConnection);
    EXPECT_EQ(failure["connection"], true);
    EXPECT_EQ(failure["retryInMs"], 5000);
    // The saved name is taken before the connect fails.
    EXPECT_EQ(h.session->Username(), "alice");
    EXPECT_TRUE(h.savedLogin());
  }
}

// With delays of 20, 40 and 80 ms, the waits reported on failed connects run 20, 40, 80 and then
// stay at the last delay. Once the CM accepts, a single logon uses the saved token.
TEST(SignInRetry, ASavedLoginConnectsAgainWithBackOffUntilSteamAnswers) {
  Harness h({}, [](steam::SessionSettings& s) {
    s.reconnectDelays = {20ms, 40ms, 80ms};
  });
  h.saveLogin("alice", "saved.refresh.token");
  h.cm.setRefusing(true);
  h.signIn("", "");
  ASSERT_TRUE(eventually([&] { return failures(*h.sink).size() >= 5; }));
  h.cm.setRefusing(false);
  ASSERT_TRUE(h.sink->waitFor(kSuccess));
  auto heard = failures(*h.sink);
  std::vector<nlohmann::json> waits;
  for (std::size_t i = 0; i < 5; ++i) waits.push_back(heard[i]["retryInMs"]);
  EXPECT_EQ(waits, (std::vector<nlohmann::json>{20, 40, 80, 80, 80}));
  for (const auto& f : heard) EXPECT_EQ(f["connection"], true) << f;
  ASSERT_EQ(h.logons().size(), 1u);
  EXPECT_EQ(h.logons()[0].account, "alice");
  EXPECT_EQ(h.logons()[0].token, "saved.refresh.token");

  // A connection lost after the logon starts the waits over and comes back as "steam-logged-in".
  const auto before = heard.size();
  // Losing the connection after a logon starts the delays over at 20 ms and leads to a second
  // logon and a second "steam-logged-in".
  h.cm.dropAll();
  ASSERT_TRUE(eventually([&] { return h.logons().size() == 2; }));
  ASSERT_TRUE(eventually([&] {
    auto events = h.sink->events();
    return std::count(events.begin(), events.end(), kSuccess) == 2;
  }));
  heard = failures(*h.sink);
  ASSERT_EQ(heard.size(), before + 1);
  EXPECT_EQ(heard.back()["retryInMs"], 20);

  // Signing out ends it: the closed connection is reported once, and nothing connects again.
  const int connections = h.cm.connections();
  // A sign-out gives one failure with no retry, and the connection count stays the same for the
  // 300 ms that follow.
  h.session->Disconnect();
  ASSERT_TRUE(eventually([&] { return failures(*h.sink).size() == before + 2; }));
  EXPECT_TRUE(failures(*h.sink).back()["retryInMs"].is_null());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.cm.connections(), connections);
  EXPECT_EQ(failures(*h.sink).size(), before + 2);
}

// A refused logon is not retried, and its failure carries no retryInMs. A sign-out during a retry
// wait cancels the pending reconnect.
TEST(SignInRetry, NeitherARefusedLogonNorASignOutDuringTheWaitConnectsAgain) {
  {
    SCOPED_TRACE("refused logon");
    Harness h({}, [](steam::SessionSettings& s) {
      s.reconnectDelays = {50ms};
    });
    h.saveLogin("alice", "saved.refresh.token");
    h.logonResult = 5;
    h.signIn("", "");
    ASSERT_TRUE(eventually([&] { return failures(*h.sink).size() == 1; }));
    ASSERT_TRUE(h.waitForLog("Fatal error from vapormesh"));
    EXPECT_TRUE(failures(*h.sink)[0]["retryInMs"].is_null()) << failures(*h.sink)[0];
    EXPECT_EQ(failures(*h.sink)[0]["message"], "Login failed: InvalidPassword");
    std::this_thread::sleep_for(300ms);
    // One connection only: the refusal and the connection's end that follows it start no retry.
    EXPECT_EQ(h.cm.connections(), 1);
    // The connection's end after the refusal tells the page nothing more.
    EXPECT_EQ(failures(*h.sink).size(), 1u);
  }
  {
    SCOPED_TRACE("signed out while waiting");
    Harness h({}, [](steam::SessionSettings& s) {
      s.reconnectDelays = {kvtest::patient(1s)};
    });
    h.saveLogin("alice", "saved.refresh.token");
    h.cm.setRefusing(true);
    h.signIn("", "");
    ASSERT_TRUE(eventually([&] { return failures(*h.sink).size() == 1; }));
    h.session->Disconnect();
    std::this_thread::sleep_for(kvtest::patient(1s) + 500ms);
    // The wait is a patient second, and the test sleeps past it, so only the first attempt's
    // socket was ever accepted.
    EXPECT_EQ(h.cm.acceptedSockets(), 1);
    EXPECT_EQ(failures(*h.sink).size(), 1u);
  }
}

// ---- the QR road ----

constexpr char kQR[] = "steam-qr";

// A "steam-qr" payload is an object without a string "text" member, so Recorder keeps its JSON
// dump; this parses it back and takes "image".
std::vector<std::string> qrImages(const Recorder& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events())
    if (e.name == kQR) out.push_back(nlohmann::json::parse(e.text).at("image").get<std::string>());
  return out;
}

// The try limit is far beyond the QR tests' runtime, so polling never gives up while they wait.
void longPolls(steam::SessionSettings& s) {
  s.pollInterval = 20ms;
  s.pollTries = 100000;
}

// Each challenge the fake issues, including a renewed one, is drawn as the SVG data URL of that
// challenge's URL; a scan then signs in without a password and saves the login.
TEST(QRSignIn, ScannedCodeSignsInAndARenewedChallengeIsDrawnAgain) {
  Harness h({}, longPolls);
  ASSERT_TRUE(h.session->BeginQRLogin());
  ASSERT_TRUE(eventually([&] { return qrImages(*h.sink).size() == 1; }));
  const auto first = h.auth.qrChallengeUrl();
  EXPECT_EQ(qrImages(*h.sink)[0], *steam::QrSvgDataUrl(first));
  ASSERT_TRUE(eventually([&] { return h.auth.pollCount() >= 2; }));

  h.auth.renewQRChallenge();
  ASSERT_TRUE(eventually([&] { return qrImages(*h.sink).size() == 2; }));
  const auto second = h.auth.qrChallengeUrl();
  EXPECT_NE(second, first);
  EXPECT_EQ(qrImages(*h.sink)[1], *steam::QrSvgDataUrl(second));
  // Later polls ask with the renewed session's id (the fake notes any other).
  const int polls = h.auth.pollCount();
  ASSERT_TRUE(eventually([&] { return h.auth.pollCount() >= polls + 2; }));

  h.auth.scanQR();
  ASSERT_TRUE(h.sink->waitFor(kSuccess));
  settle();
  const auto events = h.sink->events();
  // Two QR images, then the logon.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], kSuccess);
  EXPECT_TRUE(h.auth.problems().empty()) << h.auth.problems().front();
  EXPECT_TRUE(h.auth.passwordsSeen().empty());
  auto logons = h.logons();
  ASSERT_EQ(logons.size(), 1u);
  EXPECT_EQ(logons[0].account, "gabe");
  EXPECT_EQ(logons[0].token, "fake.refresh.token");
  auto saved = h.savedLogin();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->username, "gabe");
  EXPECT_EQ(h.session->Username(), "gabe");
  // The challenge opens the session to whoever holds it: only the image leaves the session.
  EXPECT_EQ(h.log().find("s.team"), std::string::npos) << h.log();
}

// Cancelling during a mobile-approval or a QR wait stops polling within one request, sends no
// event, opens no connection and saves nothing. A code typed afterwards begins a new password
// session instead of feeding the abandoned one.
TEST(SignIn, CancelEndsAWaitAtOnceAndForgetsItsSession) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> begin;
    std::function<bool(Harness&)> waiting;
  };
  const std::vector<Case> cases = {
      {"mobile approval", [](Harness& h) { h.signIn("gabe", "hunter2"); },
       [](Harness& h) { return h.sink->waitFor(kMobile); }},
      {"QR code", [](Harness& h) { ASSERT_TRUE(h.session->BeginQRLogin()); },
       [](Harness& h) { return eventually([&] { return qrImages(*h.sink).size() == 1; }); }},
  };
  // Effectively endless empty polls, so only the cancel can end the wait.
  Harness h(scriptWith({3}, 100000), longPolls);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.restart();
    h.auth.setScript(scriptWith({3}, 100000));
    const int connections = h.cm.connections();
    c.begin(h);
    ASSERT_TRUE(c.waiting(h));
    ASSERT_TRUE(eventually([&] { return h.auth.pollCount() >= 2; }));
    const auto heard = h.sink->events();
    h.session->CancelLogin();
    // At most the poll already under way reaches the fake.
    const int polls = h.auth.pollCount();
    // At most one poll, the one already under way, may land in the first 200 ms after the cancel;
    // none may land in the next 200.
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(h.auth.pollCount(), polls + 1);
    const int after = h.auth.pollCount();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(h.auth.pollCount(), after);
    EXPECT_EQ(h.sink->events(), heard);
    EXPECT_EQ(h.cm.connections(), connections);
    EXPECT_FALSE(h.savedLogin());

    // A code typed afterwards does not feed the abandoned session: it begins a new one.
    const auto passwords = h.auth.passwordsSeen().size();
    h.auth.setScript(scriptWith({3}));
    h.signIn("gabe", "hunter2", "GUARD1");
    ASSERT_TRUE(h.sink->waitFor(kSuccess));
    EXPECT_TRUE(h.auth.codesSent().empty());
    EXPECT_EQ(h.auth.passwordsSeen().size(), passwords + 1);
  }
}

// After a logon there is no wait to cancel, so CancelLogin must leave the connection and its read
// loop running.
TEST(SignIn, CancelAfterTheLogonLeavesTheConnectionAlone) {
  Harness h;
  h.saveLogin("alice", "saved.refresh.token");
  h.signIn("", "");
  ASSERT_TRUE(h.sink->waitFor(kSuccess));
  h.session->CancelLogin();
  h.session->Disconnect();
  // The loop still reads: the end of the connection is news.
  ASSERT_TRUE(h.sink->waitFor({kFailed, "Connection Error: *"}));
}

// The page's bridge may sign out from inside the event that tells it of the logon.
TEST(SignIn, ASinkMaySignOutWhileHearingAnEvent) {
  class SignsOut : public Recorder {
   public:
    // Atomic because the test thread sets it while the client's thread reads it inside EmitEvent.
    std::atomic<steam::Client*> session{nullptr};
    void EmitEvent(const std::string& name, const nlohmann::json& data) override {
      Recorder::EmitEvent(name, data);
      // Disconnect is called from inside the client's own event delivery, which must neither
      // deadlock nor lead to a reconnect.
      if (name == kLoggedIn) session.load()->Disconnect();
    }
  };
  // A short reconnect delay, so any reconnect would appear within the 200 ms wait below.
  Harness h({}, [](steam::SessionSettings& s) { s.reconnectDelays = {10ms}; });
  auto sink = std::make_shared<SignsOut>();
  sink->session = h.session.get();
  h.session->SetContext(sink);
  h.saveLogin("alice", "saved.refresh.token");
  h.signIn("", "");
  ASSERT_TRUE(sink->waitFor({kFailed, "Connection Error: *"}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.cm.connections(), 1);  // signed out: no reconnect
}

// Every debug line is appended with a timestamp from the injected clock, so two calls give two
// lines in order. A session whose data folder does not exist does not create it in order to log.
TEST(DebugLog, EachLineIsAStampedAppendAndAMissingFolderIsNotCreated) {
  auto when = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 12h + 34min + 56s;
  Harness h({}, [&](steam::SessionSettings& s) { s.now = [when] { return when; }; });
  h.session->debugLog("first");
  h.session->debugLog("second");
  // The day in the regex admits the fixed date and its neighbours, because a stamp in local time
  // with an offset can fall on the day before or after; the seconds stay fixed.
  const std::regex line(R"(2026-12-1[456]T\d\d:\d\d:56(Z|[+-]\d\d:\d\d) (first|second))");
  std::istringstream lines(h.log());
  std::vector<std::string> seen;
  for (std::string l; std::getline(lines, l);) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    // The message is whatever follows the last space on the line.
    seen.push_back(l.substr(l.rfind(' ') + 1));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));

  steam::SessionSettings elsewhere = h.settings();
  elsewhere.credentials.dataDir = h.dir / "not-yet";
  auto other = steam::NewClient(elsewhere);
  other->debugLog("lost");
  // The message is lost rather than written by creating the missing folder.
  EXPECT_FALSE(fs::exists(h.dir / "not-yet"));
}

}  // namespace
