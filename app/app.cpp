#include "app/app.h"
#include "app/steam_versions.h"
#include "app/version_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/core.h>

#include "base/file_io.h"
#include "base/log.h"
#include "base/path.h"
#include "base/syserror.h"
#include "game/launch.h"
#include "game/version_check.h"
#include "steam/credentials.h"
#include "steam/product_info.h"
#include "vapormesh/content_jobs.h"
#include "steam/library.h"
#include "utils/paths.h"
#include "utils/process.h"

#ifndef KV_CATALOGUE_HOST
#define KV_CATALOGUE_HOST ""
#endif
#ifndef KV_VERSION_HOST
#define KV_VERSION_HOST ""
#endif

namespace app {
namespace fs = std::filesystem;

namespace {

// The Steam folder the user picked (the setting steamDir), else the one found under the home folder.
void findSteamFolder(AppSettings& s) {
  const std::string home = game::userHome();
  s.steamSearched = game::steamFolderCandidates(home);
  const Config config = ConfigStore(s.dataDir).Load();
  if (!config.steamDir.empty()) {
    s.steamPath = config.steamDir;
    s.steamKind = game::steamKindOf(config.steamDir, home);
    s.steamFound = true;
    return;
  }
  const game::SteamInstall found = game::findSteamInstall();
  s.steamPath = found.path;
  s.steamKind = found.kind;
  s.steamFound = found.found;
}

}  // namespace

AppSettings DefaultAppSettings() {
  AppSettings s;
  s.dataDir = utils::GetDataDir();
  findSteamFolder(s);
  s.catalogueHost = KV_CATALOGUE_HOST;
  s.versionHost = KV_VERSION_HOST;
#ifdef KV_DISCORD_CLIENT_ID
  s.discordClientId = KV_DISCORD_CLIENT_ID;
#endif
  s.session.credentials.dataDir = s.dataDir;
  s.resolver.dataDir = s.dataDir;
  return s;
}

namespace {

class XdgFileOpener : public FileOpener {
 public:
  base::Result<void> Open(const std::string& path) override {
    utils::Command command;
    command.program = "xdg-open";
    command.args = {path};
    auto pid = utils::Start(command);
    if (!pid) return base::fail(pid.error());
    return {};
  }
};

// Fills what a caller left empty, the way the program itself would.
AppSettings completed(AppSettings s) {
  if (s.dataDir.empty()) s.dataDir = utils::GetDataDir();
  if (s.steamPath.empty()) findSteamFolder(s);
  if (s.session.credentials.dataDir.empty()) s.session.credentials.dataDir = s.dataDir;
  if (s.resolver.dataDir.empty()) s.resolver.dataDir = s.dataDir;
  return s;
}

Printer printerOf(const AppServices& services) {
  if (services.print) return services.print;
  return [](std::string_view text) { base::logText(text); };
}

CatalogueSettings catalogueSettings(const AppSettings& s) {
  CatalogueSettings c;
  c.host = s.catalogueHost;
  c.loadLimit = s.catalogueLoadLimit;
  c.syncLimit = s.catalogueSyncLimit;
  c.http = s.http;
  c.dataDir = s.dataDir;
  return c;
}

// The folder a path names, links resolved as far as they exist; spelled out when that fails.
std::string canonical(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) p = fs::absolute(path, ec);
  return base::cleanPath(p.string());
}

// A game folder and a version folder below it ("ModernBackup" is kept for the save backups).
base::Result<void> checkNames(std::string_view folderName, std::string_view versionName) {
  if (auto ok = game::checkName(folderName); !ok) return ok;
  return game::checkVersionName(versionName);
}

}  // namespace

std::shared_ptr<FileOpener> XdgOpener() { return std::make_shared<XdgFileOpener>(); }

std::string appIdByFolder(const std::vector<Game>& installed, const std::string& folderName) {
  for (const auto& g : installed) {
    if (g.folderName == folderName) return g.appId;
  }
  return "";
}

base::Result<std::uint64_t> parseUnsigned(std::string_view text, int bits) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return base::failf("parsing \"{}\": invalid syntax", text);
  }
  const std::uint64_t max = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  std::uint64_t value = 0;
  for (char c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return base::failf("parsing \"{}\": value out of range", text);
    value = value * 10 + digit;
  }
  return value;
}

App::App(AppSettings settings, AppServices services)
    : settings_(completed(std::move(settings))),
      services_(std::move(services)),
      config_(settings_.dataDir),
      catalogue_(catalogueSettings(settings_), printerOf(services_),
                 [this] {
                   // The maker's server answered after the list was shown: the page asks again.
                   if (auto ctx = context()) ctx->EmitEvent(std::string(kGamesChangedEvent), nullptr);
                 }),
      products_(settings_.dataDir),
      customs_(settings_.dataDir) {
  if (!services_.opener) services_.opener = XdgOpener();
  // Made before anything writes into it; a failure shows later, when a file in it is written.
  (void)utils::MakePrivateFolder(settings_.dataDir);
  services_.print = printerOf(services_);
  // The order of the program's start: Steam's folder, the Manager, the session, the resolver (whose
  // manifest starts loading now), the SaveManager.
  gameManager_ = game::NewManager(settings_.steamPath, settings_.dataDir);
  steamClient_ = steam::NewClient(settings_.session);
  resolver_ = game::NewPCGWResolver(settings_.steamPath, settings_.resolver);
  saveManager_ = game::NewSaveManager(gameManager_, resolver_, settings_.saves);
  SwapSessionParts parts;
  parts.manager = gameManager_;
  parts.saves = saveManager_;
  parts.appIdByFolder = [this](const std::string& folderName) { return AppIdByFolder(folderName); };
  parts.config = &config_;
  parts.dataDir = settings_.dataDir;
  parts.manifestWait = settings_.saves.manifestWait;
  parts.procDir = settings_.procDir;
  parts.healingPoll = settings_.healingPoll;
  parts.print = services_.print;
  // A restore marks the versions whose files the game changed.
  parts.filesRestored = [this](const std::string& folderName) {
    installStates_.RefreshGame(base::joinPath(config_.Load().installDir, folderName));
  };
  parts.productInfo = [this](const std::string& appId) -> std::string {
    auto id = parseUnsigned(appId, 32);
    if (!id) return {};
    auto cached = products_.Get(static_cast<std::uint32_t>(*id));
    return cached ? cached->appInfo : std::string();
  };
  parts.history = std::make_shared<game::SaveHistory>(
      game::SaveHistorySettings{.dataDir = settings_.dataDir, .keep = settings_.saveHistoryKeep});
  swap_ = std::make_unique<SwapSession>(std::move(parts));
  fetcher_ = std::make_unique<ProductFetcher>(
      products_, [this](std::uint32_t appId) { return fetchProduct(appId); },
      [this] { return steamClient_->Logons(); },
      [this] {
        if (auto ctx = context()) ctx->EmitEvent(std::string(kGamesChangedEvent), nullptr);
      });
  registerOperations(*this, table_);
  registerQueueOperations(*this, table_);
  if (services_.addOperations) services_.addOperations(*this, table_);
  steamClient_->SetDownloadRateLimit(config_.Load().downloadRateLimit * 1e6);
  QueueParts queue;
  queue.dataDir = settings_.dataDir;
  queue.run = [this](const DownloadRequest& request, const steam::DownloadWatch& watch, std::stop_token stop) {
    return runDownload(request, watch, std::move(stop));
  };
  // Waiting items start once signed in: before that they would only fail.
  queue.mayStart = [this] { return steamClient_->Logons() > 0 && steamClient_->steamClient().Connected(); };
  queue.parallel = [this] { return config_.Load().parallelDownloads; };
  queue.discard = [this](const DownloadRequest& r) { return UninstallVersion(r.folderName, r.versionName); };
  queue.changed = [this](const Json& list) {
    if (auto ctx = context()) ctx->EmitEvent(std::string(kQueueChangedEvent), nlohmann::json::parse(list.dump()));
  };
  queue_ = std::make_unique<DownloadQueue>(std::move(queue));
}

App::~App() {
  catalogue_.StopLateAnswers();
  // Running downloads stop without being paused: they run again after the next start.
  queue_.reset();
  // A product fetch waits on the connection: ending it ends the wait.
  steamClient_->Disconnect();
  fetcher_->Stop();
  stop_.request_stop();
  {
    base::MutexLock lock(startupMu_);
    startupDone_.wait(startupMu_, [&]() REQUIRES(startupMu_) { return startupsRunning_ == 0; });
  }
  if (updateTask_.joinable()) {
    updateTask_.request_stop();
    updateTask_.join();
  }
}

std::unique_ptr<App> NewApp(AppSettings settings, AppServices services) {
  return std::make_unique<App>(std::move(settings), std::move(services));
}

std::shared_ptr<ShellContext> App::context() const {
  base::MutexLock lock(ctxMutex_);
  return ctx_;
}

void App::print(std::string_view text) const { services_.print(text); }

void App::startup(std::shared_ptr<ShellContext> ctx) {
  {
    base::MutexLock lock(startupMu_);
    ++startupsRunning_;
  }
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
  steamClient_->SetContext(ctx);

  std::string exe = settings_.executablePath;
  if (exe.empty()) {
    std::error_code ec;
    exe = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) exe.clear();
  }
  if (!exe.empty()) {
    const std::string old = exe + ".old";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(old, ec))) fs::remove(old, ec);
    // An update download cut off (a kill, a power cut) left "<exe>.update.XXXXXX" behind.
    const fs::path program(exe);
    const std::string prefix = program.filename().string() + ".update.";
    for (fs::directory_iterator it(program.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(prefix) || !base::isTempFileName(name.substr(prefix.size() - 1), ".")) continue;
      std::error_code typeError;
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
  if (services_.updater && !stop_.stop_requested()) {
    updateTask_ = std::jthread([this, updater = services_.updater](std::stop_token stop) { updater->Run(*this, stop); });
  }
}

// ---- small operations ----

std::string App::Greet(const std::string& name) const { return fmt::format("Hello {}, It's show time!", name); }

base::Result<void> App::ConnectToSteam(const std::string& username, const std::string& password,
                                       const std::string& guardCode, const std::string& deviceCode) {
  return steamClient_->ConnectAndLogin(username, password, guardCode, deviceCode);
}

base::Result<void> App::BeginQRLogin() { return steamClient_->BeginQRLogin(); }

base::Result<void> App::CancelLogin() {
  steamClient_->CancelLogin();
  return {};
}

std::string App::GetSavedUsername() const {
  auto saved = steam::LoadCredentials(settings_.session.credentials);
  if (!saved || saved->username.empty() || saved->refreshToken.empty()) return "";
  return saved->username;
}

void App::Logout() {
  (void)steam::ClearCredentials(settings_.session.credentials);
  steamClient_->Disconnect();
}

void App::DisconnectSteam() { steamClient_->Disconnect(); }

std::string App::GetOS() const {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

std::string App::GetAppVersion() const { return std::string(kAppVersion); }

// ---- catalogue and install state ----

std::string steamHeaderImage(std::string_view appId) {
  return fmt::format("https://cdn.cloudflare.steamstatic.com/steam/apps/{}/header.jpg", appId);
}

namespace {

// Steam lists tools (compatibility layers, runtimes, redistributables) among the installed apps.
bool isPlayable(const steam::ProductInfo& info) {
  std::string type = info.type;
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type.empty() || type == "game" || type == "demo";
}

std::string checkedProgram(std::string program) {
  return !program.empty() && game::checkProgramPath(program) ? program : std::string();
}

std::string launchProgram(const steam::ProductInfo& info, steam::TargetOs os) {
  auto entry = steam::PickLaunchEntry(info, os);
  if (!entry) return "";
  auto relative = steam::relativeExecutable(entry->executable);
  return relative ? checkedProgram(*relative) : std::string();
}

}  // namespace

std::vector<Game> listGames(const GameSources& src) {
  std::set<std::string> installed;
  for (const auto& a : *src.installed) installed.insert(a.appId);
  std::vector<Game> games;
  std::vector<bool> fromCatalogue;
  games.reserve(src.catalogue->size() + src.installed->size());
  std::set<std::string> listed;
  for (const auto& g : *src.catalogue) {
    if (!installed.count(g.appId) || !game::isValidName(g.folderName)) continue;
    // One copy of the versions (thousands in a large library), trimmed in place.
    Game copy = g;
    copy.executable = checkedProgram(g.executable);
    copy.linuxExecutable = checkedProgram(g.linuxExecutable);
    std::erase_if(copy.versions, [](const GameVersion& v) { return !game::isValidVersionName(v.id); });
    for (auto& version : copy.versions) {
      version.source = "catalogue";
      // A catalogue version's depots are the game's.
      version.depotIds.clear();
      version.manifestIds.clear();
    }
    listed.insert(g.appId);
    games.push_back(std::move(copy));
    fromCatalogue.push_back(true);
  }
  for (const auto& a : *src.installed) {
    if (listed.count(a.appId) || !game::isValidName(a.installDir)) continue;
    listed.insert(a.appId);
    Game g;
    g.id = "steam-" + a.appId;
    g.name = a.name;
    g.appId = a.appId;
    g.folderName = a.installDir;
    g.imageUrl = steamHeaderImage(a.appId);
    games.push_back(std::move(g));
    fromCatalogue.push_back(false);
  }

  const steam::TargetOs os = src.linux ? steam::TargetOs::kLinux : steam::TargetOs::kWindows;
  std::vector<Game> out;
  out.reserve(games.size());
  for (std::size_t i = 0; i < games.size(); ++i) {
    Game& g = games[i];
    std::set<std::string> taken;
    for (const auto& v : g.versions) taken.insert(v.id);
    auto appId = parseUnsigned(g.appId, 32);
    const KnownProduct known = appId && src.product ? src.product(static_cast<std::uint32_t>(*appId)) : KnownProduct{};
    if (known.info) {
      const steam::ProductInfo& info = *known.info;
      if (!fromCatalogue[i] && !isPlayable(info)) continue;
      if (g.name.empty()) g.name = info.name;
      const steam::DepotChoice choice{.os = os, .ownedDlcDepots = known.ownedDlcDepots};
      for (const auto& d : steam::ApplicableDepots(info, choice)) g.depots.push_back({std::to_string(d.id), d.name});
      for (auto& b : VersionsFromBranches(info, choice)) {
        if (!taken.insert(b.id).second) continue;
        GameVersion v;
        v.id = b.id;
        v.name = b.name;
        v.description = b.description;
        v.source = "steam";
        v.branch = b.branch;
        v.depotIds = std::move(b.depotIds);
        v.manifestIds = std::move(b.manifestIds);
        g.versions.push_back(std::move(v));
      }
      if (g.executable.empty()) g.executable = launchProgram(info, steam::TargetOs::kWindows);
      if (g.linuxExecutable.empty()) g.linuxExecutable = launchProgram(info, steam::TargetOs::kLinux);
    }
    if (!known.failure.empty()) {
      g.notice = known.info ? fmt::format("Steam's version list could not be fetched ({}); it is shown as last fetched.",
                                          known.failure)
                            : fmt::format("Steam's version list could not be fetched: {}", known.failure);
    }
    if (g.name.empty()) g.name = g.folderName;
    if (src.custom) {
      for (const auto& c : src.custom(g.folderName)) {
        if (!taken.insert(c.id).second) continue;
        GameVersion v;
        v.id = c.id;
        v.name = c.name;
        std::string depots;
        for (std::size_t k = 0; k < c.depotIds.size() && k < c.manifestIds.size(); ++k) {
          depots += fmt::format("{}depot {}: {}", k ? ", " : "", c.depotIds[k], c.manifestIds[k]);
        }
        v.description = c.source == "imported"
                            ? fmt::format("Imported from a list{} ({})", c.date.empty() ? "" : ", dated " + c.date, depots)
                            : fmt::format("Added by manifest id ({})", depots);
        v.source = c.source;
        v.branch = c.branch;
        v.depotIds = c.depotIds;
        v.manifestIds = c.manifestIds;
        g.versions.push_back(std::move(v));
      }
    }
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<Game> App::GetCuratedGames() {
  const std::shared_ptr<const std::vector<Game>> catalogue = catalogue_.Shared();
  const std::vector<steam::InstalledApp> installed = steam::GetInstalledApps(
      gameManager_->SteamPath, [this](const std::string& path) { return manifests_.Read(path); });
  // Read once per call, not once per game or per version.
  const Config config = config_.Load();
  const std::map<std::string, std::vector<CustomVersion>> customs = customs_.ListAll();
  GameSources sources;
  sources.catalogue = catalogue.get();
  sources.installed = &installed;
  sources.linux = config.useNativeLinux;
  sources.product = [this](std::uint32_t appId) { return fetcher_->Get(appId); };
  sources.custom = [&customs](const std::string& folderName) {
    auto it = customs.find(folderName);
    // Copied: two listed apps may share a folder name, and both show its versions.
    return it == customs.end() ? std::vector<CustomVersion>() : it->second;
  };
  std::vector<Game> out = listGames(sources);
  const std::string suffix = config.useNativeLinux ? "-linux" : "";
  std::vector<std::string> paths;
  for (auto& g : out) {
    // The game's folder is cleaned once; a plain version name below it needs no cleaning.
    const std::string gameDir = base::joinPath(config.installDir, g.folderName);
    paths.clear();
    paths.reserve(g.versions.size());
    for (const auto& v : g.versions) {
      const std::string name = v.id + suffix;
      paths.push_back(game::isValidName(name) ? gameDir + "/" + name : versionFolder(config, g.folderName, name));
    }
    const std::vector<InstallState> states = installStates_.GetAll(paths);
    for (std::size_t i = 0; i < g.versions.size(); ++i) {
      GameVersion& v = g.versions[i];
      v.isDownloaded = states[i].downloaded;
      v.needsRepair = states[i].needsRepair;
      v.sizeOnDisk = states[i].bytes;
    }
  }
  return out;
}

base::Result<FetchedProduct> App::fetchProduct(std::uint32_t appId) {
  vapormesh::Client& client = steamClient_->steamClient();
  // A large app's text comes from Steam's HTTP host, with the maker's trust and proxy settings.
  const utils::HttpClient http(settings_.http);
  auto download = [&http](const std::string& url, std::size_t maxBytes) -> base::Result<std::string> {
    std::string body;
    utils::HttpRequest request;
    request.url = url;
    request.decodeContent = false;  // the file is gzip itself, checked after unpacking
    auto response = http.Stream(request, [&](std::string_view bytes) -> base::Result<void> {
      if (bytes.size() > maxBytes - body.size()) return base::failf("more than {} bytes", maxBytes);
      body.append(bytes);
      return {};
    });
    if (!response) return base::fail(response.error());
    if (response->status != 200) return base::fail(response->statusError("GET " + url));
    return body;
  };
  auto text = vapormesh::GetAppInfoText(client, appId, download);
  if (!text) return base::fail(text.error());
  auto info = steam::ParseProductInfo(text->text);
  if (!info) return base::failf("Steam's product information of app {} does not read: {}", appId, info.error());
  FetchedProduct fetched;
  fetched.product = {appId, text->changeNumber, std::move(text->text)};
  std::set<std::uint32_t> ask;
  for (auto os : {steam::TargetOs::kWindows, steam::TargetOs::kLinux}) {
    for (std::uint32_t depot : steam::DlcDepotsToAsk(*info, os)) ask.insert(depot);
  }
  // Steam grants a DLC depot's key only to an owner.
  for (std::uint32_t depot : ask) {
    if (vapormesh::GetDepotDecryptionKey(client, appId, depot)) fetched.ownedDlcDepots.insert(depot);
  }
  return fetched;
}

base::Result<void> App::AddCustomVersion(const std::string& folderName, const std::string& name,
                                         const std::vector<std::string>& depotIds,
                                         const std::vector<std::string>& manifestIds) {
  if (auto ok = game::checkName(folderName); !ok) return ok;
  std::set<std::string> taken;
  bool known = false;
  for (const auto& g : GetCuratedGames()) {
    if (g.folderName != folderName) continue;
    known = true;
    for (const auto& v : g.versions) taken.insert(v.id);
  }
  if (!known) return base::failf(base::ErrorKind::kNotFound, "no installed game has the folder {}", folderName);
  if (auto problem = checkCustomVersion(name, depotIds, manifestIds, taken)) {
    return base::fail(problem->error());
  }
  auto added = customs_.Add(folderName, name, depotIds, manifestIds, taken);
  if (!added) return base::fail(added.error());
  return {};
}

base::Result<void> App::RemoveCustomVersion(const std::string& folderName, const std::string& versionId) {
  if (auto ok = game::checkName(folderName); !ok) return ok;
  return customs_.Remove(folderName, versionId);
}

App::SteamFolder App::GetSteamFolder() const {
  SteamFolder f;
  f.path = gameManager_->SteamPath;
  f.kind = settings_.steamKind == game::SteamKind::kFlatpak ? "flatpak"
           : settings_.steamKind == game::SteamKind::kSnap  ? "snap"
                                                            : "native";
  f.found = settings_.steamFound;
  f.searched = settings_.steamSearched;
  return f;
}

std::string App::AppIdByFolder(const std::string& folderName) { return appIdByFolder(GetCuratedGames(), folderName); }

base::Result<void> App::ForceSyncRegistry() {
  // "Check for New Games" reads everything again, the versions on disk too.
  installStates_.RefreshAll();
  return catalogue_.ForceSync();
}

bool App::IsVersionDownloaded(const std::string& versionPath) const {
  const bool downloaded = swap_->IsVersionDownloaded(versionPath);
  // The page asks before each Download and Play: a version changed by hand shows from then on.
  installStates_.Refresh(base::cleanPath(versionPath));
  return downloaded;
}

base::Result<void> App::UninstallVersion(const std::string& folderName, const std::string& versionName) {
  if (auto ok = checkNames(folderName, versionName); !ok) return ok;
  auto busy = activity_.Busy();
  auto lock = lockGame(folderName);
  const fs::path dir = versionFolder(config_.Load(), folderName, versionName);
  // Nothing is removed through a link or in a folder another user can change.
  if (auto ok = checkVersionPlace(config_.Load().installDir, dir.string()); !ok) {
    return base::fail(ok.error().kind(), fmt::format("failed to uninstall version: {}", ok.error().text()));
  }
  // The marker goes first: a removal cut short must not leave a version that looks complete.
  std::error_code ec;
  fs::remove(dir / kDownloadMarkerName, ec);
  auto removed = game::removeAll(dir.string());
  installStates_.Refresh(dir.string());
  if (!removed) {
    return base::failf("failed to uninstall version: {}", removed.error());
  }
  return {};
}

base::Result<std::string> App::OptimizeStorage(const std::string& folderName) {
  if (auto ok = game::checkName(folderName); !ok) return base::fail(ok.error());
  auto busy = activity_.Busy();
  auto lock = lockGame(folderName);
  (void)gameManager_->DeduplicateGameVersions(base::joinPath(config_.Load().installDir, folderName));
  return fmt::format("Successfully optimized storage for {}!", folderName);
}

base::Result<steam::VerifyReport> App::VerifyVersion(const std::string& folderName, const std::string& versionName) {
  if (auto ok = checkNames(folderName, versionName); !ok) return base::fail(ok.error());
  auto busy = activity_.Busy();
  // Not while a session swaps the version in or out.
  auto lock = lockGame(folderName);
  const std::string dir = versionFolder(config_.Load(), folderName, versionName);
  auto report = steamClient_->VerifyVersion(dir);
  if (!report || report->damaged.empty()) return report;
  // A damaged version is not played until it is repaired, as one a session changed.
  auto marked = game::markForRepair(game::SwapRecord{.versionPath = dir, .files = {}}, report->damaged);
  installStates_.Refresh(dir);
  if (!marked) return base::failf("failed to mark {} for repair: {}", dir, marked.error());
  return report;
}

base::Result<void> App::RepairVersion(const std::string& folderName, const std::string& versionName) {
  if (auto ok = checkNames(folderName, versionName); !ok) return ok;
  auto appId = parseUnsigned(AppIdByFolder(folderName), 32);
  if (!appId) return base::failf("no installed game in the catalogue uses the folder {}", folderName);
  auto busy = activity_.Busy();
  auto lock = lockGame(folderName);
  const std::string dir = versionFolder(config_.Load(), folderName, versionName);
  if (auto ok = checkVersionPlace(config_.Load().installDir, dir); !ok) {
    return base::fail(ok.error().kind(), fmt::format("refusing to repair {}: {}", dir, ok.error().text()));
  }
  // Marked before the first file is fetched: a repair cut off leaves a version that is not played.
  auto repaired = steamClient_->RepairVersion(
      static_cast<std::uint32_t>(*appId), dir, [&](const std::vector<std::string>& damaged) -> base::Result<void> {
        auto marked = game::markForRepair(game::SwapRecord{.versionPath = dir, .files = {}}, damaged);
        installStates_.Refresh(dir);
        if (!marked) return base::failf("failed to mark {} for repair: {}", dir, marked.error());
        return {};
      });
  installStates_.Refresh(dir);
  return repaired;
}

base::Result<DownloadRequest> App::downloadRequest(const std::string& appId, const std::vector<std::string>& depotIds,
                                                   const std::vector<std::string>& manifestIds,
                                                   const std::string& targetDir) const {
  auto app = parseUnsigned(appId, 32);
  if (!app) return base::failf("invalid app ID: {}", app.error());
  if (depotIds.size() != manifestIds.size()) return base::fail("mismatched depot and manifest counts");
  std::vector<std::uint32_t> depots;
  for (const auto& id : depotIds) {
    auto depot = parseUnsigned(id, 32);
    if (!depot) return base::failf("invalid depot ID {}: {}", id, depot.error());
    depots.push_back(static_cast<std::uint32_t>(*depot));
  }
  std::vector<std::uint64_t> manifests;
  for (const auto& id : manifestIds) {
    auto manifest = parseUnsigned(id, 64);
    if (!manifest) return base::failf("invalid manifest ID {}: {}", id, manifest.error());
    manifests.push_back(*manifest);
  }

  // The names as given (a trailing separator aside), so "Game/.." is refused as a name.
  std::string raw = targetDir;
  while (raw.size() > 1 && raw.back() == '/') raw.pop_back();
  const std::string versionName = fs::path(raw).filename().string();
  const std::string folderName = fs::path(raw).parent_path().filename().string();
  const fs::path target(base::cleanPath(targetDir));
  if (auto ok = checkNames(folderName, versionName); !ok) return base::failf("invalid download folder: {}", ok.error());
  // The folder later becomes the source of a hard-link walk into Steam's folder: only the version
  // folder under the install folder is accepted.
  const fs::path expected = versionFolder(config_.Load(), folderName, versionName);
  if (target != expected) {
    return base::failf("refusing to download into {}: the version folder is {}", targetDir, expected.string());
  }
  if (auto ok = checkVersionPlace(config_.Load().installDir, expected.string()); !ok) {
    return base::fail(ok.error().kind(), fmt::format("refusing to download into {}: {}", targetDir, ok.error().text()));
  }
  return DownloadRequest{appId, depotIds, manifestIds, folderName, versionName};
}

base::Result<void> App::DownloadDepots(const std::string& appId, const std::vector<std::string>& depotIds,
                                       const std::vector<std::string>& manifestIds, const std::string& targetDir) {
  auto request = downloadRequest(appId, depotIds, manifestIds, targetDir);
  if (!request) return base::fail(std::move(request).error());
  return queue_->RunNow(std::move(*request));
}

base::Result<void> App::QueueDownload(const std::string& appId, const std::vector<std::string>& depotIds,
                                      const std::vector<std::string>& manifestIds, const std::string& targetDir) {
  auto request = downloadRequest(appId, depotIds, manifestIds, targetDir);
  if (!request) return base::fail(std::move(request).error());
  return queue_->Queue(std::move(*request));
}

base::Result<void> App::runDownload(const DownloadRequest& request, steam::DownloadWatch watch, std::stop_token stop) {
  const std::string& folderName = request.folderName;
  const std::string& versionName = request.versionName;
  auto app = parseUnsigned(request.appId, 32);
  if (!app) return base::failf("invalid app ID: {}", app.error());
  std::vector<std::uint32_t> depots;
  for (const auto& id : request.depotIds) {
    auto depot = parseUnsigned(id, 32);
    if (!depot) return base::failf("invalid depot ID {}: {}", id, depot.error());
    depots.push_back(static_cast<std::uint32_t>(*depot));
  }
  std::vector<std::uint64_t> manifests;
  for (const auto& id : request.manifestIds) {
    auto manifest = parseUnsigned(id, 64);
    if (!manifest) return base::failf("invalid manifest ID {}: {}", id, manifest.error());
    manifests.push_back(*manifest);
  }
  if (auto ok = checkNames(folderName, versionName); !ok) return base::failf("invalid download folder: {}", ok.error());
  // Taken before the install folder is read, so a move of it cannot start in between.
  auto busy = activity_.Begin(Work::kDownload);
  if (!busy) return base::fail(busy.error());
  const fs::path expected = versionFolder(config_.Load(), folderName, versionName);
  // Again when it runs: a queued download may start long after it was asked for.
  if (auto ok = checkVersionPlace(config_.Load().installDir, expected.string()); !ok) {
    return base::fail(ok.error().kind(),
                      fmt::format("refusing to download into {}: {}", expected.string(), ok.error().text()));
  }
  watch.stop = std::move(stop);

  auto downloaded = [&]() -> base::Result<void> {
    // A version a session changed through a shared file: the changed files go, so the download
    // (which keeps files that already have the manifest's size) fetches them again.
    const bool repairing = game::needsRepair(expected.string());
    if (repairing) {
      for (const auto& name : game::filesNeedingRepair(expected.string())) {
        const std::string file = base::joinPath(expected.string(), name);
        if (!base::isSameOrInside(file, expected.string()) || file == expected.string()) continue;
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
          return base::failf("failed to remove changed file {}: {}", file, base::sysError(errno));
        }
      }
    }
    // The installed game is a source of chunks (read, never written).
    steam::LiveInstall live;
    for (const auto& installed : steam::GetInstalledApps(gameManager_->SteamPath)) {
      if (installed.appId != std::to_string(*app)) continue;
      live.root = steam::InstallFolderOf(installed);
      live.depots = installed.installedDepots;
    }
    const steam::DownloadBranch branch = downloadBranch(folderName, versionName);
    if (auto fetched = steamClient_->DownloadDepots(static_cast<std::uint32_t>(*app), depots, manifests, expected, live,
                                                    watch, branch);
        !fetched) {
      return fetched;
    }
    if (repairing) {
      if (::unlink((expected / game::kNeedsRepairName).c_str()) != 0 && errno != ENOENT) {
        return base::failf("failed to clear the repair mark of {}: {}", expected.string(), base::sysError(errno));
      }
      if (auto synced = base::syncFolder(expected); !synced) {
        return base::failf("failed to clear the repair mark of {}: {}", expected.string(), synced.error());
      }
    }
    {
      auto lock = lockGame(folderName);
      (void)gameManager_->DeduplicateGameVersions(expected.parent_path().string());
    }
    if (auto marked = base::writeFileDurably(expected / kDownloadMarkerName, std::string_view("1"), 0644); !marked) {
      return base::failf("failed to mark the download complete: {}", marked.error());
    }
    return {};
  }();
  // Done, failed or cancelled: files came, a repair mark may have gone.
  installStates_.Refresh(expected.string());
  // A cancel was the person's own doing: nothing to tell them.
  const bool cancelled = !downloaded && downloaded.error().is(base::ErrorKind::kCancelled);
  if (auto ctx = context(); ctx && !cancelled) {
    const std::string what = fmt::format("{} {}", gameName(folderName), versionName);
    if (downloaded) {
      ctx->Notify("Download complete", fmt::format("{} is ready to play.", what));
    } else {
      ctx->Notify("Download failed", fmt::format("{}: {}", what, downloaded.error()));
    }
  }
  return downloaded;
}

base::Result<void> App::CancelDownload(const std::string& folderName, const std::string& versionName) {
  if (auto ok = checkNames(folderName, versionName); !ok) return base::failf("invalid download folder: {}", ok.error());
  // The download's own end refreshes the state; this covers a folder with no download running.
  installStates_.Refresh(versionFolder(config_.Load(), folderName, versionName));
  return steamClient_->CancelDownload(versionFolder(config_.Load(), folderName, versionName));
}

std::string App::gameName(const std::string& folderName) {
  for (const auto& g : catalogue_.Games()) {
    if (g.folderName == folderName && !g.name.empty()) return g.name;
  }
  return folderName;
}

// ---- play road pieces ----

base::Result<void> App::LaunchVersion(const std::string& folderName, const std::string& versionName,
                                      const std::string& versionPath) {
  return swap_->Launch(folderName, versionName, versionPath);
}

base::Result<void> App::RestoreModern(const std::string& folderName, const std::string& versionName) {
  if (auto ok = checkNames(folderName, versionName); !ok) return ok;
  (void)swap_->Restore(folderName, versionName);
  return {};
}

// ---- save folders ----

base::Result<void> App::ResetSaveData(const std::string& folderName, const std::string& versionName) {
  if (auto ok = checkNames(folderName, versionName); !ok) return ok;
  return saveManager_->DeleteIsolatedSession(AppIdByFolder(folderName), folderName, versionName);
}

std::vector<std::string> App::GetGameSavePaths(const std::string& folderName) {
  const std::string appId = AppIdByFolder(folderName);
  if (appId.empty()) return {};
  return saveManager_->GetSavePaths(appId, folderName);
}

base::Result<void> App::OpenSaveDirectory(const std::string& folderName, const std::string& versionName,
                                          std::int64_t index) {
  if (auto ok = checkNames(folderName, versionName); !ok) return ok;
  const std::vector<std::string> paths = saveManager_->GetSavePaths(AppIdByFolder(folderName), folderName);
  if (paths.empty()) return base::fail("no save paths known for this game");
  if (index < 0 || static_cast<std::uint64_t>(index) >= paths.size()) return base::fail("invalid save path index");
  const std::string target = paths[static_cast<std::size_t>(index)] + "_" + versionName;
  if (auto made = utils::MakeFolders(target); !made) return base::failf("failed to create {}: {}", target, made.error());
  if (auto opened = services_.opener->Open(target); !opened) {
    return base::failf("failed to open {}: {}", target, opened.error());
  }
  return {};
}

base::Result<void> App::DeleteSaves(const std::string& folderName, const std::string& versionName) {
  if (auto ok = checkNames(folderName, versionName); !ok) return ok;
  const std::vector<std::string> paths = saveManager_->GetSavePaths(AppIdByFolder(folderName), folderName);
  if (paths.empty()) return base::fail("no save paths known for this game");
  return saveManager_->DeleteIsolatedSession(AppIdByFolder(folderName), folderName, versionName);
}

// ---- settings ----

Config App::GetSettings() const { return config_.Load(); }

base::Result<void> App::SaveSettings(const Config& config) {
  const bool folderChanged = config.installDir != config_.Load().installDir;
  if (folderChanged) {
    if (auto ok = ownInstallFolder(config.installDir); !ok) {
      return base::fail(ok.error().kind(), fmt::format("the install folder stays {}: {}", config_.Load().installDir,
                                                       ok.error().text()));
    }
  }
  auto saved = config_.Save(config);
  // Another install folder holds other versions.
  if (folderChanged) installStates_.RefreshAll();
  if (saved) {
    // Running downloads follow the new cap and count at once.
    steamClient_->SetDownloadRateLimit(config.downloadRateLimit * 1e6);
    queue_->Poke();
  }
  return saved;
}

std::string App::PromptDirectoryPicker() {
  auto ctx = context();
  if (!ctx) return "";
  return ctx->PickFolder("Select New Install Directory");
}

namespace {

// The new install folder made and fit to take the versions, before anything moves.
base::Result<void> prepareFolder(const std::string& dir) {
  if (auto made = utils::MakeFolders(dir); !made) return base::failf("cannot create {}: {}", dir, made.error());
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::failf("{} is not a folder", dir);
  // access(2) says yes to root whatever the file system; a real file says what a move would meet.
  const std::string probe = base::joinPath(dir, ".kavrimonde-write-test");
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::failf("cannot write into {}: {}", dir, base::sysError(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < 5; ++i) out += fmt::format("{}{}", i ? ", " : "", names[i]);
  if (names.size() > 5) out += fmt::format(" and {} more", names.size() - 5);
  return out;
}

}  // namespace

base::Result<void> App::MigrateDirectory(const std::string& newDir) {
  if (newDir.empty()) return base::fail("no directory specified");
  // A relative folder would land under whatever folder the program was started in.
  if (newDir.front() != '/') return base::failf("the install folder must be an absolute path: {}", newDir);
  auto busy = activity_.Begin(Work::kMigration);
  if (!busy) return base::failf("cannot move the install folder now: {}", busy.error());
  Config config = config_.Load();
  if (newDir == config.installDir) return {};
  const std::string from = canonical(config.installDir);
  const std::string to = canonical(newDir);
  if (from == to) return {};
  if (base::isSameOrInside(to, from)) {
    return base::failf("cannot move the install folder into itself: {} is inside {}", newDir, config.installDir);
  }
  if (base::isSameOrInside(from, to)) {
    return base::failf("cannot move the install folder into {}: the install folder {} is inside it", newDir,
                       config.installDir);
  }
  if (auto ready = prepareFolder(newDir); !ready) {
    return base::failf("the install folder stays {}: {}", config.installDir, ready.error());
  }
  if (auto ok = ownInstallFolder(newDir); !ok) {
    return base::fail(ok.error().kind(), fmt::format("the install folder stays {}: {}", config.installDir, ok.error().text()));
  }

  struct stat st;
  const bool oldMissing = ::stat(config.installDir.c_str(), &st) != 0 && errno == ENOENT;
  std::vector<std::string> before;
  std::vector<MoveFailure> failures;
  // Moved, half moved or not: what the list read of either folder is read again.
  struct RefreshAtEnd {
    InstallStates& states;
    ~RefreshAtEnd() { states.RefreshAll(); }
  } refreshAtEnd{installStates_};
  if (!oldMissing) {
    std::error_code ec;
    for (fs::directory_iterator it(config.installDir, ec), end; !ec && it != end; it.increment(ec)) {
      before.push_back(it->path().filename().string());
    }
    std::sort(before.begin(), before.end());
    failures = moveFolderContents(config.installDir, newDir, rename_);
  }
  if (failures.empty()) {
    const std::string oldDir = config.installDir;
    config.installDir = newDir;
    if (auto saved = config_.Save(config); !saved) {
      return base::failf("the files moved to {}, but the setting still names {}: {}", newDir, oldDir, saved.error());
    }
    return {};
  }

  // The setting keeps naming the old folder; the person learns where each entry is now.
  std::vector<std::string> moved;
  for (const auto& name : before) {
    struct stat entry;
    if (::lstat(base::joinPath(config.installDir, name).c_str(), &entry) != 0 && errno == ENOENT) moved.push_back(name);
  }
  std::string detail;
  for (std::size_t i = 0; i < failures.size() && i < 5; ++i) {
    detail += fmt::format("{}{}: {}", i ? "; " : "", failures[i].path, failures[i].cause);
  }
  if (failures.size() > 5) detail += fmt::format("; and {} more", failures.size() - 5);
  return base::failf("the install folder stays {}: {} entries could not be moved to {}: {}{}", config.installDir,
                     failures.size(), newDir, detail,
                     moved.empty() ? std::string() : fmt::format(" (moved there already: {})", listed(moved)));
}

}  // namespace app
