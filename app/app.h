#pragma once

// The composition root: App builds the account session, the game Manager, the save-path resolver,
// the SaveManager, the play road's owner and the services over them (Account, Library, Downloads,
// InstallFolder, SaveFolders); it owns their lifetimes and the one operation table, and hands each
// part only what it uses. The page reaches it through operations() alone.
//
// Built and destroyed on one thread (the program's main); operations() is then called from any
// page-call thread at once, startup() once from a task of the shell's own. The services are
// constant after construction and keep their own locks.
//
// Build order: Steam's folder, the Manager, the session, the resolver (its manifest starts loading
// at once), the SaveManager, the play road, then the services and the table.

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/account.h"
#include "app/added_parts.h"
#include "app/catalogue.h"
#include "app/downloads.h"
#include "app/install_folder.h"
#include "app/library.h"
#include "app/operations.h"
#include "app/save_folders.h"
#include "app/settings.h"
#include "app/shell_context.h"
#include "app/swap_session.h"
#include "base/mutex.h"
#include "game/manager.h"
#include "game/pcgw.h"
#include "game/save.h"
#include "steam/session.h"
#include "utils/http.h"
#include "version.h"

namespace app {

// The program's version, as the build sets it.
inline constexpr std::string_view kAppVersion = kavrimonde::kAppVersion;
inline constexpr std::string_view kVersionPath = "/kavrimonde/version.json";
// Sent to the page when Steam's product information of a listed game has come in (or failed):
// the page asks for the list again.
inline constexpr std::string_view kGamesChangedEvent = "games-changed";
// Sent when dates or sizes of listed builds have come in or changed: the page asks for the list and
// shows them on the cards it has, without building them again.
inline constexpr std::string_view kBuildsChangedEvent = "builds-changed";
// How long a shell's end waits for App::shutdown: a session's restore takes a second or two; one
// that takes longer keeps its marker, and the next start heals it.
inline constexpr std::chrono::seconds kShutdownLimit{15};

struct AppSettings {
  // The program's own folder: "config.json", "games_cache.json", "active_session.json", "debug.log".
  std::string dataDir;
  // Steam's install folder; empty: looked for as the program does (the setting steamDir, else
  // game::findSteamInstall over the catalogue's and the installed apps).
  std::string steamPath;
  // How that Steam was installed (it starts Windows games), whether a folder was found at all, and
  // the folders that were looked in (the page names them when none was found).
  game::SteamKind steamKind = game::SteamKind::kNative;
  bool steamFound = true;
  std::vector<std::string> steamSearched;
  // Steam's own settings file ("registry.vdf"), read at start for the client's language, which is
  // the default game language; empty: none (English).
  std::string steamRegistryFile;

  // The maker's server ("host" or "host:port"), a build setting; empty in a build without one.
  std::string catalogueHost;
  std::string versionHost;
  // The catalogue's first load and a resync, each over the whole exchange.
  std::chrono::milliseconds catalogueLoadLimit{std::chrono::seconds(2)};
  std::chrono::milliseconds catalogueSyncLimit{std::chrono::seconds(3)};
  // Trust and proxy for the maker's endpoints.
  utils::HttpSettings http;
  // Between two fetches of a listed build's manifest for its date and size.
  std::chrono::milliseconds buildHeaderGap{500};

  // Connection manager, Web API, saved login, content servers (session.content).
  steam::SessionSettings session;
  // The save-path manifest and its cache.
  game::PCGWSettings resolver;
  game::SaveSettings saves;
  // Snapshots of the saves kept per game in the save history.
  int saveHistoryKeep = game::kDefaultHistoryKeep;

  // Folder of the Discord socket "discord-ipc-0"; empty: the usual search.
  std::string discordSocketDir;
  // The Discord application the presence belongs to.
  std::string discordClientId = "1318401966813278208";

  // A download cut off by a lost connection: the waits before the content server is asked again
  // whether it answers (the last one repeated).
  std::vector<std::chrono::milliseconds> networkRetryDelays{std::chrono::seconds(2), std::chrono::seconds(5),
                                                            std::chrono::seconds(15), std::chrono::seconds(30),
                                                            std::chrono::seconds(60)};

  // Start-up healing waits while a process runs inside the game's folder, looking again this often.
  std::chrono::milliseconds healingPoll{std::chrono::seconds(2)};
  // Where processes are listed (their cwd and exe links).
  std::string procDir = "/proc";
  // The running executable (its ".old" sibling is removed at start-up); empty: /proc/self/exe.
  std::string executablePath;
};

// The only place that reads the environment: the data folder and Steam's folder of this user.
AppSettings DefaultAppSettings();

namespace testing {
struct AppAccess;
}

class App {
 public:
  // Use NewApp.
  App(AppSettings settings, AppServices services);
  // Stops the update task and a waiting healing, and waits for both (and for startup to return).
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  OperationTable& operations() { return table_; }

  // The shell's hand-over, once, on a task of the shell's own: the context, the ".old" removal, the
  // update task (not waited for) and the healing of an unfinished play session, which waits while
  // the interrupted game still runs from its folder (so startup may take long to return).
  void startup(std::shared_ptr<ShellContext> ctx);
  // Whether startup has handed over the shell's context (the command line waits for it).
  bool started() const EXCLUDES(ctxMutex_);
  // The program's end (the window closed, SIGTERM, the command line's end), from any thread: a
  // running play session ends as EndPlaySession ends it and no new one starts; a healing that waits
  // and the update task stop. Returns once all of it has ended (true), or when timeout has passed
  // (false): a session whose restore did not finish keeps its marker for the next start to heal.
  bool shutdown(std::chrono::milliseconds timeout);

 private:
  friend struct testing::AppAccess;  // tests reach the services behind the table

  std::shared_ptr<ShellContext> context() const EXCLUDES(ctxMutex_);

  // Constant after construction.
  const AppSettings settings_;
  AppServices services_;
  std::unique_ptr<steam::Client> steamClient_;
  std::shared_ptr<game::Manager> gameManager_;
  std::shared_ptr<game::PCGWResolver> resolver_;
  std::shared_ptr<game::SaveManager> saveManager_;
  ConfigStore config_;
  mutable ActivityGate activity_;
  std::unique_ptr<SwapSession> swap_;
  std::unique_ptr<Account> account_;
  std::unique_ptr<Library> library_;
  std::unique_ptr<Downloads> downloads_;
  std::unique_ptr<InstallFolder> installFolder_;
  std::unique_ptr<SaveFolders> saveFolders_;
  ShutdownSteps shutdownSteps_;
  AddedParts added_;
  OperationTable table_;

  // Set once by startup.
  mutable base::Mutex ctxMutex_;
  std::shared_ptr<ShellContext> ctx_ GUARDED_BY(ctxMutex_);
  bool started_ GUARDED_BY(ctxMutex_) = false;

  // The App's end (or shutdown) stops a healing that waits and the update task; the end waits for
  // startup to return.
  std::stop_source stop_;
  base::Mutex startupMu_;
  base::CondVar startupDone_;
  int startupsRunning_ GUARDED_BY(startupMu_) = 0;
  std::jthread updateTask_;  // last: joined before the members it uses go
};

std::unique_ptr<App> NewApp(AppSettings settings, AppServices services = {});

}  // namespace app
