/*
 * Builds an App over throwaway folders so app tests can drive it through its operation table.
 * World makes a temporary root holding a data folder, a Steam tree and a fixed save manifest. It
 * points the network addresses at the loopback host and makes the App with a recording opener and
 * printer. Its helpers add installed games, downloaded versions and userdata folders.
 * ScriptedShell, RecordingOpener and Printed stand in for the shell, the file opener and the print
 * sink, each guarding what it records with its own mutex.
 */
#pragma once

// An App in a temporary world: a data folder, a Steam tree, a save-path manifest that is never
// fetched, a recording shell and file opener. Shared by the app tests.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/app_access_testing.h"
#include "app/bindings.h"
#include "testing/support/patience.h"

namespace app::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as empty text.
  return {std::istreambuf_iterator<char>(in), {}};
}

// Mode 0644, or 0755 for a program.
inline void writeFile(const fs::path& p, const std::string& content, bool exec = false) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, before the mode is set.
  std::ofstream(p, std::ios::binary) << content;
  ::chmod(p.c_str(), exec ? 0755 : 0644);
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kvtest::patient(20s)) {
  return kvtest::eventually(pred, limit);
}

class TempDir {
 public:
  TempDir() {
    // The process id and a counter keep folder names apart within one test process and across
    // processes. A leftover folder of the same name is cleared first.
    static std::atomic<int> serial{0};
    path_ = fs::temp_directory_path() / ("kv-app-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // Read-only folders left by a test must not keep the rest.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // Folders get write permission back so remove_all can delete what is inside them. Links are
      // left untouched.
      if (it->is_directory() && !it->is_symlink()) ::chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct PageEvent {
  std::string name;
  nlohmann::json data;
};

// The shell's side: records events and answers the folder chooser from a script.
class ScriptedShell : public ShellContext {
 public:
  void EmitEvent(const std::string& name, const nlohmann::json& data) override {
    std::lock_guard lock(mu_);
    events_.push_back({name, data});
    changed_.notify_all();
  }
  std::string PickFolder(const std::string& title) override {
    std::lock_guard lock(mu_);
    titles_.push_back(title);
    // Records each title and returns the last scripted answer, which is empty until answerPicker
    // is called.
    return answer_;
  }
  void Notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mu_);
    notices_.push_back(title + ": " + body);
  }
  std::vector<std::string> notices() const {
    std::lock_guard lock(mu_);
    return notices_;
  }
  void answerPicker(std::string folder) {
    std::lock_guard lock(mu_);
    answer_ = std::move(folder);
  }
  std::vector<std::string> pickerTitles() const {
    std::lock_guard lock(mu_);
    return titles_;
  }
  std::vector<PageEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Looks through every recorded event, so an event sent before the wait began also counts.
  bool waitFor(const std::string& name, std::chrono::milliseconds limit = 30s) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& e : events_)
        if (e.name == name) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<PageEvent> events_;
  std::vector<std::string> titles_;
  std::vector<std::string> notices_;
  std::string answer_;
};

class RecordingOpener : public FileOpener {
 public:
  base::Result<void> Open(const std::string& path) override {
    std::lock_guard lock(mu_);
    opened_.push_back(path);
    return {};
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
};

class Printed {
 public:
  base::LogSink printer() {
    return [this](std::string_view text) {
      std::lock_guard lock(mu_);
      text_ += text;
    };
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A save-path manifest with no entry for the test games: their save folders are the Steam userdata
// folders of the app id.
inline constexpr const char* kSaveManifest = "Unrelated:\n  steam:\n    id: 1\n";

struct World {
  World() {
    ::umask(022);
    data = root.path() / "data";
    steam = root.path() / "Steam";
    fs::create_directories(steam / "steamapps/common");
    writeFile(data / "manifest.yaml", kSaveManifest);  // fresh: never fetched
    writeFile(root.path() / "machine-id", "3f9a1c0e5b7d4e2f8a6b9c0d1e2f3a4b\n");

    settings.dataDir = data.string();
    settings.steamPath = steam.string();
    settings.catalogueHost = "";
    settings.session.credentials.dataDir = data;
    settings.session.credentials.machineIdFiles = {root.path() / "machine-id"};
    // The session sees no environment variables at all.
    settings.session.client.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    // The session and manifest addresses point at port 9 on the loopback host, not at an outside
    // server.
    settings.session.client.cmUrl = "wss://127.0.0.1:9/cmsocket/";
    // Keeps the session's log-off wait at 200 ms during tests.
    settings.session.client.logOffLimit = 200ms;
    settings.resolver.dataDir = data.string();
    settings.resolver.manifestUrl = "https://127.0.0.1:9/manifest.yaml";
    settings.resolver.builtInManifest = kSaveManifest;
    // Healing looks again every 20 ms instead of the default two seconds.
    settings.healingPoll = 20ms;
    // The executable lies inside the temporary root, so start-up's removal of ".old" and update
    // files only touches test files.
    settings.executablePath = (root.path() / "bin/kavrimonde").string();
  }
  // Resetting in the destructor body ends the App before any other member, while the folders,
  // shell and printer it uses still exist.
  ~World() { app.reset(); }

  App& make() {
    AppServices services;
    services.opener = opener;
    services.print = printed.printer();
    app = NewApp(settings, services);
    // Waits for the resolver's manifest so that tests start with save paths ready. A timeout is
    // recorded as a failure, but the App is still returned.
    EXPECT_TRUE(AppAccess::resolver(*app).WaitUntilLoaded(60s));
    return *app;
  }

  fs::path installDir() const { return data / "Downloads"; }
  fs::path gameInstall(const std::string& folder) const { return steam / "steamapps/common" / folder; }

  // An installed Steam game: its app manifest and its live folder with one file.
  void installGame(const std::string& appId, const std::string& folder, const std::string& exeContent = "modern") {
    // The app manifest is a minimal, empty AppState block.
    writeFile(steam / "steamapps" / ("appmanifest_" + appId + ".acf"), "\"AppState\"\n{\n}\n");
    writeFile(gameInstall(folder) / "game.exe", exeContent);
  }
  // A downloaded version in the install folder.
  fs::path downloadedVersion(const std::string& folder, const std::string& version, const std::string& exeContent) {
    const fs::path dir = installDir() / folder / version;
    writeFile(dir / "game.exe", exeContent);
    writeFile(dir / ".download_complete", "1");
    return dir;
  }
  // A save folder of the game: Steam's userdata folder of the app for one account.
  fs::path userdata(const std::string& appId, const std::string& account = "111") const {
    return steam / "userdata" / account / appId;
  }

  base::Result<Json> call(std::string_view name, Json args = Json::array()) {
    // args defaults to an empty JSON array.
    return app->operations().Call(name, args);
  }

  TempDir root;
  fs::path data, steam;
  AppSettings settings;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<ScriptedShell> shell = std::make_shared<ScriptedShell>();
  Printed printed;
  std::unique_ptr<App> app;
};

}  // namespace app::testing
