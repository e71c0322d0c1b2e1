// The composition root's wiring: each service gets its parts struct here and nowhere else. The
// build settings KV_CATALOGUE_HOST, KV_VERSION_HOST and KV_DISCORD_CLIENT_ID come from
// app/CMakeLists.txt (always defined there).

#include "app/app.h"

#include "app/bindings.h"

#include <filesystem>

#include <fmt/core.h>

#include "base/file_io.h"
#include "base/log.h"
#include "base/path.h"
#include "steam/credentials.h"
#include "utils/paths.h"

namespace app {
namespace fs = std::filesystem;

namespace {

// The Steam folder the user picked (the setting steamDir), else the one found under the home folder.
void findSteamFolder(AppSettings& s) {
  const std::string home = game::userHome();
  // The candidate list is filled in both branches below, so the page can name the folders that
  // were searched.
  s.steamSearched = game::steamFolderCandidates(home);
  const Config config = ConfigStore(s.dataDir).Load();
  // A chosen folder is counted as found without checking that it exists; only its kind is worked
  // out, from the folder and the home folder.
  if (!config.steamDir.empty()) {
    s.steamPath = config.steamDir;
    s.steamKind = game::steamKindOf(config.steamDir, home);
    s.steamFound = true;
  } else {
    const game::SteamInstall found = game::findSteamInstall();
    s.steamPath = found.path;
    s.steamKind = found.kind;
    s.steamFound = found.found;
  }
  // The registry file depends on the kind, so it is looked up only after either branch has set
  // steamKind.
  s.steamRegistryFile = game::steamRegistryFile(home, s.steamKind);
}

}  // namespace

// The credential and resolver folders are pointed at the same data folder as the program's own
// files.
AppSettings DefaultAppSettings() {
  AppSettings s;
  s.dataDir = utils::GetDataDir();
  findSteamFolder(s);
  s.catalogueHost = KV_CATALOGUE_HOST;
  s.versionHost = KV_VERSION_HOST;
  s.discordClientId = KV_DISCORD_CLIENT_ID;
  s.session.credentials.dataDir = s.dataDir;
  s.resolver.dataDir = s.dataDir;
  return s;
}

namespace {

// Fills what a caller left empty, the way the program itself would.
AppSettings completed(AppSettings s) {
  // Order matters: dataDir is filled first because findSteamFolder reads the config from it, and
  // the last two lines copy it.
  if (s.dataDir.empty()) s.dataDir = utils::GetDataDir();
  // The search runs only when steamPath is empty; otherwise the caller's path is kept together
  // with the kind and found flag the caller set.
  if (s.steamPath.empty()) findSteamFolder(s);
  if (s.session.credentials.dataDir.empty()) s.session.credentials.dataDir = s.dataDir;
  if (s.resolver.dataDir.empty()) s.resolver.dataDir = s.dataDir;
  return s;
}

// A caller's sink is used as it is; otherwise each text goes to base::logText.
base::LogSink printerOf(const AppServices& services) {
  if (services.print) return services.print;
  return [](std::string_view text) { base::logText(text); };
}

// Copies out of the full settings only the fields the catalogue reads.
CatalogueSettings catalogueSettings(const AppSettings& s) {
  CatalogueSettings c;
  c.host = s.catalogueHost;
  c.loadLimit = s.catalogueLoadLimit;
  c.syncLimit = s.catalogueSyncLimit;
  c.http = s.http;
  c.dataDir = s.dataDir;
  return c;
}

}  // namespace

// settings_ is completed in the initializer list, and config_ is declared after it, so config_ is
// built over the final data folder.
App::App(AppSettings settings, AppServices services)
    : settings_(completed(std::move(settings))), services_(std::move(services)), config_(settings_.dataDir) {
  // Made before anything writes into it; a failure shows later, when a file in it is written.
  (void)utils::MakePrivateFolder(settings_.dataDir);
  // From here on services_.print is never null, so every part below can call it without a check.
  services_.print = printerOf(services_);
  gameManager_ = game::NewManager(settings_.steamPath, settings_.dataDir);
  steamClient_ = steam::NewClient(settings_.session);
  resolver_ = game::NewPCGWResolver(settings_.steamPath, settings_.resolver);

  LibraryParts library;
  library.config = &config_;
  library.dataDir = settings_.dataDir;
  // Steam's folder is taken as the Manager holds it, not from settings_.
  library.steamPath = gameManager_->SteamPath;
  library.steamFolder = {.path = gameManager_->SteamPath,
                         .kind = settings_.steamKind,
                         .found = settings_.steamFound,
                         .searched = settings_.steamSearched};
  if (!settings_.steamRegistryFile.empty()) {
    // A missing or unreadable registry file reads as empty text, which leaves the choice of
    // language to steamClientLanguage.
    library.steamLanguage = steamClientLanguage(base::readWholeFile(settings_.steamRegistryFile).value_or(""));
  }
  library.catalogue = catalogueSettings(settings_);
  library.print = services_.print;
  library.session = steamClient_.get();
  library.headerGap = settings_.buildHeaderGap;
  // Both callbacks look up the context on each call. Before startup it is null, and the event is
  // dropped.
  library.productsChanged = [this] {
    if (auto ctx = context()) ctx->EmitEvent(std::string(kGamesChangedEvent), nullptr);
  };
  library.buildsChanged = [this] {
    if (auto ctx = context()) ctx->EmitEvent(std::string(kBuildsChangedEvent), nullptr);
  };
  library_ = std::make_unique<Library>(std::move(library));
  Library* lib = library_.get();
  auto appIdByFolder = [lib](const std::string& folderName) { return lib->AppIdByFolder(folderName); };
  // The Auto-Cloud save folders of Steam's product information join the manifest's.
  game::SaveSettings saveSettings = settings_.saves;
  // The save manager reads product information through the Library, so it can only be built once
  // library_ exists.
  saveSettings.productInfo = [lib](const std::string& appId) { return lib->ProductInfoText(appId); };
  saveManager_ = game::NewSaveManager(gameManager_, resolver_, std::move(saveSettings));
  auto context = [this] { return this->context(); };

  SwapSessionParts parts;
  parts.manager = gameManager_;
  parts.saves = saveManager_;
  parts.appIdByFolder = appIdByFolder;
  parts.config = &config_;
  parts.dataDir = settings_.dataDir;
  parts.manifestWait = settings_.saves.manifestWait;
  parts.procDir = settings_.procDir;
  parts.healingPoll = settings_.healingPoll;
  parts.print = services_.print;
  // A restore marks the versions whose files the game changed.
  parts.filesRestored = [this, lib](const std::string& folderName) {
    // The install folder is read from the config at call time, so a folder changed since
    // construction is used.
    lib->installStates().RefreshGame(base::joinPath(config_.Load().installDir, folderName));
  };
  parts.productInfo = [lib](const std::string& appId) { return lib->ProductInfoText(appId); };
  parts.history = std::make_shared<game::SaveHistory>(
      game::SaveHistorySettings{.dataDir = settings_.dataDir, .keep = settings_.saveHistoryKeep});
  swap_ = std::make_unique<SwapSession>(std::move(parts));

  // Account gets a copy of the credential settings and a session pointer it does not own.
  account_ = std::make_unique<Account>(AccountParts{steamClient_.get(), settings_.session.credentials});

  DownloadsParts downloads;
  downloads.dataDir = settings_.dataDir;
  downloads.session = steamClient_.get();
  downloads.manager = gameManager_;
  downloads.config = &config_;
  downloads.activity = &activity_;
  downloads.states = &library_->installStates();
  downloads.lockGame = [swap = swap_.get()](const std::string& folderName) { return swap->lockGame(folderName); };
  downloads.appIdByFolder = appIdByFolder;
  downloads.gameName = [lib](const std::string& folderName) { return lib->GameName(folderName); };
  downloads.branchOf = [lib](const std::string& folderName, const std::string& versionName) {
    return lib->DownloadBranch(folderName, versionName);
  };
  downloads.expected = [lib](const std::vector<DownloadRequest>& requests) {
    return lib->DownloadFacts(requests);
  };
  downloads.context = context;
  downloads.networkRetryDelays = settings_.networkRetryDelays;
  downloads_ = std::make_unique<Downloads>(std::move(downloads));

  InstallFolderParts folder;
  folder.config = &config_;
  folder.activity = &activity_;
  folder.states = &library_->installStates();
  folder.context = context;
  // Running downloads follow the new cap and count at once; the list drops the catalogues taken out.
  folder.saved = [d = downloads_.get(), lib](const Config& config) {
    d->SettingsChanged(config);
    lib->SettingsSaved(config);
  };
  installFolder_ = std::make_unique<InstallFolder>(std::move(folder));

  SaveFoldersParts saves;
  saves.saves = saveManager_;
  saves.opener = services_.opener;
  saves.appIdByFolder = appIdByFolder;
  saveFolders_ = std::make_unique<SaveFolders>(std::move(saves));

  // added_ is filled only after swap_ exists, because it hands out swap_. It must be complete
  // before addOperations below reads it.
  added_.swap = swap_.get();
  added_.activity = &activity_;
  added_.appIdByFolder = appIdByFolder;
  added_.print = services_.print;
  added_.shutdown = &shutdownSteps_;
  added_.dataDir = settings_.dataDir;
  added_.versionHost = settings_.versionHost;
  added_.http = settings_.http;
  added_.executablePath = settings_.executablePath;
  added_.discordSocketDir = settings_.discordSocketDir;
  added_.discordClientId = settings_.discordClientId;
  added_.procDir = settings_.procDir;
  added_.steamKind = settings_.steamKind;

  // The App's own operations go into the table first; the added layers' operations follow them.
  registerOperations(OperationParts{.account = account_.get(),
                                    .library = library_.get(),
                                    .downloads = downloads_.get(),
                                    .installFolder = installFolder_.get(),
                                    .saveFolders = saveFolders_.get(),
                                    .swap = swap_.get(),
                                    .added = &added_},
                     table_);
  if (services_.addOperations) services_.addOperations(added_, table_);
}

// Teardown order: downloads stop, the connection drops so that pending fetches end, then stop_ is
// requested so that a waiting healing and the update task can end, before waiting for startup to
// leave.
App::~App() {
  // Running downloads stop without being paused: they run again after the next start.
  downloads_.reset();
  // A product fetch waits on the connection: ending it ends the wait.
  steamClient_->Disconnect();
  library_->StopFetches();
  stop_.request_stop();
  {
    base::MutexLock lock(startupMu_);
    // Waits until every startup call has left, including one still healing; without this wait,
    // startup could use members that are already gone.
    startupDone_.wait(startupMu_, [&]() REQUIRES(startupMu_) { return startupsRunning_ == 0; });
  }
  // The task is stopped through its own token as well. A shutdown may already have stopped it
  // through stop_.
  if (updateTask_.joinable()) {
    updateTask_.request_stop();
    updateTask_.join();
  }
}

std::unique_ptr<App> NewApp(AppSettings settings, AppServices services) {
  return std::make_unique<App>(std::move(settings), std::move(services));
}

// Hands back a copy of the shared pointer, so the caller keeps the context after the lock is
// released.
std::shared_ptr<ShellContext> App::context() const {
  base::MutexLock lock(ctxMutex_);
  return ctx_;
}

bool App::started() const {
  base::MutexLock lock(ctxMutex_);
  return ctx_ != nullptr;
}

// The count rises before the once-check, so the destructor also waits for a second call, which
// only returns early.
void App::startup(std::shared_ptr<ShellContext> ctx) {
  {
    base::MutexLock lock(startupMu_);
    ++startupsRunning_;
  }
  // Done's destructor lowers the count and wakes the destructor on every return path, the early
  // one included.
  struct Done {
    App& app;
    ~Done() {
      base::MutexLock lock(app.startupMu_);
      --app.startupsRunning_;
      app.startupDone_.notify_all();
    }
  } done{*this};
  {
    base::MutexLock lock(ctxMutex_);
    if (started_) return;  // once
    started_ = true;
    ctx_ = ctx;
  }
  // The session gets the context outside ctxMutex_.
  steamClient_->SetContext(ctx);

  std::string exe = settings_.executablePath;
  if (exe.empty()) {
    std::error_code ec;
    // With no path set, the running program is read from /proc. A failed read leaves exe empty,
    // and all the clean-up below is skipped.
    exe = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) exe.clear();
  }
  if (!exe.empty()) {
    // symlink_status makes a dangling link named "<exe>.old" count as existing, so it is removed
    // too.
    const std::string old = exe + ".old";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(old, ec))) fs::remove(old, ec);
    // An update download cut off (a kill, a power cut) left "<exe>.update.XXXXXX" behind.
    const fs::path program(exe);
    // Example: for exe "/opt/kv/kavrimonde" the prefix is "kavrimonde.update.", and a name
    // "kavrimonde.update.ab12Cd" passes ".ab12Cd" (the prefix's last dot onward) to
    // isTempFileName.
    const std::string prefix = program.filename().string() + ".update.";
    // The loop ends at the first iteration error; whatever remains waits for a later start.
    for (fs::directory_iterator it(program.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(prefix) || !base::isTempFileName(name.substr(prefix.size() - 1), ".")) continue;
      std::error_code typeError;
      // Only regular files are removed. Links, and folders with a matching name, are kept.
      if (it->is_symlink(typeError) || !it->is_regular_file(typeError)) continue;
      std::error_code removeError;
      fs::remove(it->path(), removeError);
    }
  }

  {
    // Healing comes first: an update must not restart the program over a session still to put back.
    auto busy = activity_.Busy();
    swap_->Heal(stop_.get_token());
  }
  // A stop requested during a long healing skips the update task altogether.
  if (services_.updater && !stop_.stop_requested()) {
    updateTask_ = std::jthread([this, updater = services_.updater](std::stop_token own) {
      // Stopped by the App's end and by a shutdown.
      std::stop_source stop;
      // The two callbacks join the jthread's own token and the App's stop_ into one source, so
      // either of them stops Run.
      std::stop_callback byOwn(own, [&] { stop.request_stop(); });
      std::stop_callback byApp(stop_.get_token(), [&] { stop.request_stop(); });
      updater->Run(added_, stop.get_token());
    });
  }
}

// stop_ is requested first so healing and the update task stop. All steps then share one deadline,
// so a slow step leaves less time for the ones after it.
bool App::shutdown(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  stop_.request_stop();
  return shutdownSteps_.run(deadline);
}

}  // namespace app
