#pragma once

// The application object: the one backend object the page talks to. It holds the account session,
// the game Manager and the SaveManager (set once by NewApp) and the shell's context (set once by
// startup); every page call goes through operations().

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/activity.h"
#include "app/catalogue.h"
#include "app/custom_versions.h"
#include "app/download_queue.h"
#include "app/install_state.h"
#include "app/product_fetch.h"
#include "app/steam_products.h"
#include "app/operations.h"
#include "app/settings.h"
#include "app/shell_context.h"
#include "app/swap_session.h"
#include "app/version_import.h"
#include "base/mutex.h"
#include "base/result.h"
#include "game/game_lock.h"
#include "game/manager.h"
#include "game/pcgw.h"
#include "game/save.h"
#include "steam/library.h"
#include "steam/session.h"
#include "utils/http.h"

namespace app {

inline constexpr std::string_view kAppVersion = "v1.1.2";
inline constexpr std::string_view kVersionPath = "/kavrimonde/version.json";
// Sent to the page when Steam's product information of a listed game has come in (or failed):
// the page asks for the list again.
inline constexpr std::string_view kGamesChangedEvent = "games-changed";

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

  // The maker's server ("host" or "host:port"), a build setting; empty in a build without one.
  std::string catalogueHost;
  std::string versionHost;
  // The catalogue's first load and a resync, each over the whole exchange.
  std::chrono::milliseconds catalogueLoadLimit{std::chrono::seconds(2)};
  std::chrono::milliseconds catalogueSyncLimit{std::chrono::seconds(3)};
  // Trust and proxy for the maker's endpoints.
  utils::HttpSettings http;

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

  // Start-up healing waits while a process runs inside the game's folder, looking again this often.
  std::chrono::milliseconds healingPoll{std::chrono::seconds(2)};
  // Where processes are listed (their cwd and exe links).
  std::string procDir = "/proc";
  // The running executable (its ".old" sibling is removed at start-up); empty: /proc/self/exe.
  std::string executablePath;
};

// The only place that reads the environment: the data folder and Steam's folder of this user.
AppSettings DefaultAppSettings();

// Opens a folder in the desktop's file manager; does not wait for it.
class FileOpener {
 public:
  virtual ~FileOpener() = default;
  virtual base::Result<void> Open(const std::string& path) = 0;
};
// `xdg-open PATH`: one argument, no shell, reaped in the background.
std::shared_ptr<FileOpener> XdgOpener();

class App;

// The self-update check that startup starts on a task of its own (the updater fills it in). It
// should return soon after stop is requested; the App's end waits for it.
class UpdateTask {
 public:
  virtual ~UpdateTask() = default;
  virtual void Run(App& app, std::stop_token stop) = 0;
};

struct AppServices {
  std::shared_ptr<FileOpener> opener;        // null: XdgOpener()
  std::shared_ptr<UpdateTask> updater;       // null: no update check
  // The program's printed lines (one call per text, line end included); null: standard output.
  Printer print;
  // Adds the operations of other layers (play session, updater) to the table, once, in NewApp.
  std::function<void(App& app, OperationTable& table)> addOperations;
};

// The app id of the first catalogue game (installed, in catalogue order) whose folder name equals
// the given one byte for byte; "" when none does.
std::string appIdByFolder(const std::vector<Game>& installed, const std::string& folderName);

// Digit-only unsigned parse of at most `bits` bits ("invalid syntax" / "value out of range").
base::Result<std::uint64_t> parseUnsigned(std::string_view text, int bits);

// Every installed game: those of the catalogue first (in its order, as catalogue says), then the
// other installed apps (named by their app manifest, else by Steam). Steam's branches and the
// user's versions follow each game's catalogue versions. Pure: the App fills in the sources.
struct GameSources {
  const std::vector<Game>* catalogue = nullptr;
  const std::vector<steam::InstalledApp>* installed = nullptr;
  bool linux = false;
  std::function<KnownProduct(std::uint32_t appId)> product;
  std::function<std::vector<CustomVersion>(const std::string& folderName)> custom;
};
std::vector<Game> listGames(const GameSources& sources);

// Steam's header picture of an app.
std::string steamHeaderImage(std::string_view appId);

class App {
 public:
  // Use NewApp; the session, Manager, resolver and SaveManager are made here in that order.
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

  const AppSettings& settings() const { return settings_; }
  steam::Client& session() { return *steamClient_; }
  const std::shared_ptr<game::Manager>& manager() const { return gameManager_; }
  const std::shared_ptr<game::SaveManager>& saveManager() const { return saveManager_; }
  const std::shared_ptr<game::PCGWResolver>& resolver() const { return resolver_; }
  std::shared_ptr<ShellContext> context() const;
  const ConfigStore& config() const { return config_; }
  const std::string& dataDir() const { return settings_.dataDir; }
  // Whole operations on one game folder (a play session, the healing restore, an uninstall, the
  // de-duplication after a download, OptimizeStorage) hold this, so they never interleave.
  std::unique_ptr<game::GameLock> lockGame(const std::string& folderName) const { return swap_->lockGame(folderName); }
  // The play road's owner.
  SwapSession& swap() const { return *swap_; }
  // Downloads, play sessions, healing, migration, uninstall and optimisation hold it busy; the
  // updater's restart waits for it to be quiet.
  ActivityGate& activity() const { return activity_; }
  // A printed line, through the services' printer.
  void print(std::string_view text) const;
  Printer printer() const { return services_.print; }
  // The app id by folder over GetCuratedGames.
  std::string AppIdByFolder(const std::string& folderName);

  // ---- the page's operations ----
  std::string Greet(const std::string& name) const;
  base::Result<void> ConnectToSteam(const std::string& username, const std::string& password,
                                    const std::string& guardCode, const std::string& deviceCode);
  // A sign-in that the Steam app approves by scanning the QR code the page is sent ("steam-qr").
  base::Result<void> BeginQRLogin();
  // Ends a sign-in that waits for mobile approval, a code or a QR scan; the page is back at its form.
  base::Result<void> CancelLogin();
  std::string GetSavedUsername() const;
  void Logout();
  void DisconnectSteam();
  base::Result<void> DownloadDepots(const std::string& appId, const std::vector<std::string>& depotIds,
                                    const std::vector<std::string>& manifestIds, const std::string& targetDir);
  // Adds the version to the download queue (checked as DownloadDepots checks it); it starts when
  // the queue comes to it.
  base::Result<void> QueueDownload(const std::string& appId, const std::vector<std::string>& depotIds,
                                   const std::vector<std::string>& manifestIds, const std::string& targetDir);
  DownloadQueue& downloadQueue() { return *queue_; }
  // Stops the download into the version's folder; it then fails as cancelled, and the next
  // DownloadDepots resumes. An error when none runs there.
  base::Result<void> CancelDownload(const std::string& folderName, const std::string& versionName);
  std::vector<Game> GetCuratedGames();
  // The swap-in alone, marker first; on a failure after the saves were switched everything is put
  // back. The caller holds lockGame(folderName).
  base::Result<void> LaunchVersion(const std::string& folderName, const std::string& versionName,
                                   const std::string& versionPath);
  // Keeps the version's saves and restores the modern saves and files; prints its failures, fails
  // only on bad names. The caller holds lockGame(folderName).
  base::Result<void> RestoreModern(const std::string& folderName, const std::string& versionName);
  // Read from disk each time; the list's state of that folder is then read again too.
  bool IsVersionDownloaded(const std::string& versionPath) const;
  base::Result<void> UninstallVersion(const std::string& folderName, const std::string& versionName);
  base::Result<void> ResetSaveData(const std::string& folderName, const std::string& versionName);
  std::vector<std::string> GetGameSavePaths(const std::string& folderName);
  base::Result<void> OpenSaveDirectory(const std::string& folderName, const std::string& versionName,
                                       std::int64_t index);
  base::Result<void> DeleteSaves(const std::string& folderName, const std::string& versionName);
  base::Result<std::string> OptimizeStorage(const std::string& folderName);
  // A stored version against the manifests it keeps: files checked and those damaged.
  base::Result<steam::VerifyReport> VerifyVersion(const std::string& folderName, const std::string& versionName);
  // Fetches again what VerifyVersion finds damaged and clears ".needs_repair".
  base::Result<void> RepairVersion(const std::string& folderName, const std::string& versionName);
  std::string GetOS() const;
  Config GetSettings() const;
  base::Result<void> SaveSettings(const Config& config);
  base::Result<void> ForceSyncRegistry();
  std::string PromptDirectoryPicker();
  base::Result<void> MigrateDirectory(const std::string& newDir);
  std::string GetAppVersion() const;
  // Versions the user adds by manifest id. A refusal of the input reads "<field>: <text>" or
  // "<field>[<index>]: <text>" (field name, depotIds or manifestIds), so the page can show the text
  // under the field it concerns.
  base::Result<void> AddCustomVersion(const std::string& folderName, const std::string& name,
                                      const std::vector<std::string>& depotIds,
                                      const std::vector<std::string>& manifestIds);
  base::Result<void> RemoveCustomVersion(const std::string& folderName, const std::string& versionId);
  // A pasted list of builds: previewed (apply false) or added beside the versions added by hand.
  base::Result<ImportPlan> ImportVersions(const std::string& folderName, const std::string& text, bool apply);
  // The Steam folder in use and how it was found: {path, kind, found, searched}.
  struct SteamFolder {
    std::string path;
    std::string kind;  // "native", "flatpak", "snap"
    bool found = false;
    std::vector<std::string> searched;
  };
  SteamFolder GetSteamFolder() const;

  // Each version's install state as the list shows it (tests look behind it).
  InstallStates& installStates() { return installStates_; }

  // Waits until no product information is being fetched (tests).
  void waitForProductFetches() { fetcher_->WaitIdle(); }

  // The move step of MigrateDirectory (tests force the copy path through it).
  void setRenameForTests(RenameFn rename) { rename_ = std::move(rename); }

 private:
  // Steam's product information of one app and the DLC depots it lets this account have (on the
  // product fetcher's worker).
  base::Result<FetchedProduct> fetchProduct(std::uint32_t appId);
  // DownloadDepots' arguments checked and turned into the queue's request.
  base::Result<DownloadRequest> downloadRequest(const std::string& appId, const std::vector<std::string>& depotIds,
                                                const std::vector<std::string>& manifestIds,
                                                const std::string& targetDir) const;
  // One download of the queue, start to end (marker, de-duplication, notice).
  base::Result<void> runDownload(const DownloadRequest& request, steam::DownloadWatch watch, std::stop_token stop);
  // The branch the listed version's request codes are asked for (public when it names none).
  steam::DownloadBranch downloadBranch(const std::string& folderName, const std::string& versionName);
  // The catalogue's name of the game in that folder; the folder name when it has none.
  std::string gameName(const std::string& folderName);

  const AppSettings settings_;
  AppServices services_;

  // Set once: the session, the Manager, the resolver and the SaveManager by the constructor, the
  // context by startup.
  std::unique_ptr<steam::Client> steamClient_;
  std::shared_ptr<game::Manager> gameManager_;
  std::shared_ptr<game::PCGWResolver> resolver_;
  std::shared_ptr<game::SaveManager> saveManager_;
  std::unique_ptr<SwapSession> swap_;
  mutable base::Mutex ctxMutex_;
  std::shared_ptr<ShellContext> ctx_ GUARDED_BY(ctxMutex_);
  bool started_ GUARDED_BY(ctxMutex_) = false;

  ConfigStore config_;
  Catalogue catalogue_;
  SteamProductCache products_;
  CustomVersionStore customs_;
  std::unique_ptr<ProductFetcher> fetcher_;
  RenameFn rename_ = systemRename;
  mutable InstallStates installStates_;
  AppManifests manifests_;
  mutable ActivityGate activity_;
  OperationTable table_;
  std::unique_ptr<DownloadQueue> queue_;  // made last in the constructor, ended first

  // The App's end stops a healing that waits and waits for startup to return.
  std::stop_source stop_;
  base::Mutex startupMu_;
  base::CondVar startupDone_;
  int startupsRunning_ GUARDED_BY(startupMu_) = 0;
  std::jthread updateTask_;  // last: joined before the members it uses go
};

std::unique_ptr<App> NewApp(AppSettings settings, AppServices services = {});

// Registers the operations of this layer by name; the only code that knows their JSON shapes.
void registerOperations(App& app, OperationTable& table);
// The download queue's operations (QueueDownload, PauseDownload, ...).
void registerQueueOperations(App& app, OperationTable& table);

}  // namespace app
