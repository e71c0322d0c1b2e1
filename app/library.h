#pragma once

// The games the page lists and what is known of them: the maker's catalogue, Steam's product
// information (fetched on a worker of its own), the versions the user added by manifest id, each
// stored version's install state, and which app a game folder belongs to.
//
// Safe for concurrent access without external synchronization: every page call runs on a thread
// of its own, and the stores below keep their own locks. The product fetcher's worker calls
// `LibraryParts::productsChanged`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/catalogue.h"
#include "app/custom_versions.h"
#include "app/install_state.h"
#include "app/product_fetch.h"
#include "app/settings.h"
#include "app/steam_products.h"
#include "app/version_headers.h"
#include "base/log.h"
#include "base/result.h"
#include "game/manager.h"
#include "steam/library.h"
#include "steam/session.h"

namespace app {

struct DownloadRequest;
struct ImportPlan;
struct VersionRequest;

// Digit-only unsigned parse of at most `bits` bits ("invalid syntax" / "value out of range").
base::Result<std::uint64_t> parseUnsigned(std::string_view text, int bits);

// Steam's header picture of an app.
std::string steamHeaderImage(std::string_view appId);

// What listGames did with a catalogue of the user's own.
struct OwnCatalogueReport {
  std::size_t versions = 0;           // listed
  std::vector<std::string> problems;  // a line for each game or version left out, and why
};

// A catalogue of the user's own as listGames reads it.
struct OwnCatalogueGames {
  std::string name;  // the source its versions carry
  const std::vector<Game>* games = nullptr;
  OwnCatalogueReport* report = nullptr;  // filled when set
};

// Every installed game: those of the catalogue first (in its order, as catalogue says), then the
// other installed apps (named by their app manifest, else by Steam, else by the first catalogue of
// the user's own that lists them). Each game's versions: the maker's catalogue's, Steam's
// branches, the user's own, then those of the user's catalogues in their order; a later one never
// replaces an earlier one of the same id (it is left out, and its catalogue's report says so).
// A catalogue of the user's own names no folders: its record of a game counts only under the
// folder the game is listed with (the maker's folder name, else Steam's install folder). Pure: the
// Library fills in the sources.
struct GameSources {
  const std::vector<Game>* catalogue = nullptr;
  const std::vector<steam::InstalledApp>* installed = nullptr;
  bool linux = false;
  // Depots limited to another language are not taken (gameLanguageOf).
  std::string language = "english";
  std::function<KnownProduct(std::uint32_t appId)> product;
  std::function<std::vector<CustomVersion>(const std::string& folderName)> custom;
  std::vector<OwnCatalogueGames> own;
};
std::vector<Game> listGames(const GameSources& sources);

// The app id of the first listed game (in list order) whose folder name equals the given one byte
// for byte; "" when none does. The same choice of games as listGames, without their versions.
std::string appIdOfListedFolder(const GameSources& sources, const std::string& folderName);

// The Steam folder in use and how it was found (the page names the folders looked in when none was).
struct SteamFolder {
  std::string path;
  game::SteamKind kind = game::SteamKind::kNative;
  bool found = false;
  std::vector<std::string> searched;
};

struct LibraryParts {
  const ConfigStore* config = nullptr;
  // Where "steam_products.json" and "custom_versions.json" live.
  std::string dataDir;
  // Steam's folder, whose libraries list the installed apps.
  std::string steamPath;
  SteamFolder steamFolder;
  // The Steam client's language as read at start ("" when it could not be read).
  std::string steamLanguage;
  CatalogueSettings catalogue;
  base::LogSink print;
  // The signed-in session: product information comes over it.
  steam::Client* session = nullptr;
  // Runs on the fetcher's worker when product information has come in (or failed).
  std::function<void()> productsChanged;
  // Runs on the header worker when builds' dates or sizes have come in or changed.
  std::function<void()> buildsChanged;
  // Between two fetches of a build's manifest for its date and size.
  std::chrono::milliseconds headerGap{500};
};

class Library {
 public:
  explicit Library(LibraryParts parts);
  // Stops the fetcher (end the session's connection first, so a fetch under way ends soon).
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  std::vector<Game> GetCuratedGames();
  // The user's catalogues, in the order of the settings: how each one's fetch went and what of it
  // the list took.
  struct OwnCatalogueState {
    std::string url;
    std::string name;
    CatalogueStatus status;
    OwnCatalogueReport report;
  };
  std::vector<OwnCatalogueState> GetCatalogues();
  // The app id of the listed game in that folder ("" when none), without building the list.
  std::string AppIdByFolder(const std::string& folderName);
  // The catalogue's name of the game in that folder; the folder name when it has none.
  std::string GameName(const std::string& folderName);
  // Versions the user adds by manifest id. A refusal of the input is an invalid_argument naming
  // every wrong entry ("name", "depotIds[1]", "manifestIds") in fields(), each with its text, so the
  // page shows them all at once under the fields they concern; its text and field are the first's.
  base::Result<void> AddCustomVersion(const std::string& folderName, const std::string& name,
                                      const std::vector<std::string>& depotIds,
                                      const std::vector<std::string>& manifestIds);
  base::Result<void> RemoveCustomVersion(const std::string& folderName, const std::string& versionId);
  // A pasted list of builds: previewed (apply false) or added beside the versions added by hand
  // (version_import.cpp).
  base::Result<ImportPlan> ImportVersions(const std::string& folderName, const std::string& text, bool apply);
  // The branch a version's manifests are asked for: the listed version's, public when it names none
  // (version_branch.cpp).
  steam::DownloadBranch DownloadBranch(const std::string& folderName, const std::string& versionName);
  // What downloading or playing a listed version takes (version_request.cpp).
  base::Result<VersionRequest> GetVersionRequest(const std::string& folderName, const std::string& versionId);
  // Steam's product information text of an app as last fetched ("" when none).
  std::string ProductInfoText(const std::string& appId) const;
  // The settings were saved: the user's catalogues they no longer name are dropped.
  void SettingsSaved(const Config& config);
  // The game in that folder was opened in the list: the dates and sizes of its builds that are not
  // known yet are fetched in the background (when signed in), and what each would fetch measured
  // again; buildsChanged runs when they change.
  base::Result<void> LoadVersionHeaders(const std::string& folderName);
  // Waits until no build header is being fetched or measured (tests).
  void WaitForVersionHeaders();
  // What the cards show of the versions these downloads fetch, from what is known now (never a
  // request): the download queue's items before a run has sized them (version_request.cpp).
  std::vector<BuildFacts> DownloadFacts(const std::vector<DownloadRequest>& requests);
  // "Check for New Games": the catalogue fetched anew and every version's state read again.
  base::Result<void> ForceSyncRegistry();
  const SteamFolder& GetSteamFolder() const { return parts_.steamFolder; }
  const std::string& SteamLanguage() const { return parts_.steamLanguage; }

  // The list's record of what each stored version holds; Downloads and InstallFolder refresh it.
  InstallStates& installStates() { return installStates_; }
  // Stops the product fetcher (the App's end); waits for a fetch under way.
  void StopFetches();
  // Waits until no product information is being fetched (tests).
  void WaitForProductFetches();

 private:
  // Steam's product information of one app and the DLC depots it lets this account have (on the
  // product fetcher's worker).
  base::Result<FetchedProduct> fetchProduct(std::uint32_t appId);
  // The catalogue, the installed apps and the product information as the list reads them now.
  std::vector<steam::InstalledApp> installedApps();
  // The list as GetCuratedGames builds it, without the versions' install states; reports (when
  // given) get one entry per catalogue of the user's own.
  std::vector<Game> listedGames(const Config& config, std::vector<OwnCatalogues::Entry>* own = nullptr,
                                std::vector<OwnCatalogueReport>* reports = nullptr);
  // The installed game of that app as a source of chunks (empty root: not installed).
  steam::LiveInstall liveInstall(std::uint32_t app);
  // Each version of the game as a download would ask for it; states: the versions' install states
  // in order (none: read them).
  std::vector<BuildRequest> buildRequests(const Game& g, const Config& config, const std::vector<InstallState>* states);

  // Constant after construction.
  const LibraryParts parts_;

  // Each keeps its own lock.
  Catalogue catalogue_;
  OwnCatalogues own_;
  SteamProductCache products_;
  CustomVersionStore customs_;
  InstallStates installStates_;
  AppManifests manifests_;
  std::unique_ptr<VersionHeaders> headers_;
  std::unique_ptr<ProductFetcher> fetcher_;  // last: its worker uses the members above
};

}  // namespace app
