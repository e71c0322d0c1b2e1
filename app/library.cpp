/*
 * Builds the game list from the maker's catalogue, Steam's installed apps, Steam product
 * information, the player's custom versions and the user's own catalogues. It then adds each
 * version's disk state, its failure reason and its build facts. listGames lists catalogue games
 * first, then installed apps not in the catalogue. Within a game it adds catalogue versions, Steam
 * branches, custom versions and own-catalogue records, in that order, and the first version of an
 * id wins. Library connects the catalogues, product fetcher and version headers to the session and
 * to change callbacks. listedGames gathers one snapshot of every source per call.
 */
#include "app/library.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include <fmt/core.h>

#include "app/steam_versions.h"
#include "app/version_folder.h"
#include "base/path.h"
#include "game/launch.h"
#include "game/version_check.h"
#include "steam/product_info.h"
#include "utils/http.h"
#include "vapormesh/content_jobs.h"

namespace app {

// Accepts only ASCII digits, so no sign or space; leading zeros pass. Overflow is checked before
// each step. With bits 8, max is 255: for "256" the last step has (255 - 6) / 10 = 24, and 25 > 24
// fails. For "255" it has (255 - 5) / 10 = 25, and 25 passes.
base::Result<std::uint64_t> parseUnsigned(std::string_view text, int bits) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return base::failf("parsing \"{}\": invalid syntax", text);
  }
  // Shifting a 64-bit 1 by 64 is undefined, so 64 bits or more take the full range directly.
  const std::uint64_t max = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  std::uint64_t value = 0;
  for (char c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return base::failf("parsing \"{}\": value out of range", text);
    value = value * 10 + digit;
  }
  return value;
}

std::string steamHeaderImage(std::string_view appId) {
  return fmt::format("https://cdn.cloudflare.steamstatic.com/steam/apps/{}/header.jpg", appId);
}

namespace {

// Steam lists tools (compatibility layers, runtimes, redistributables) among the installed apps.
bool isPlayable(const steam::ProductInfo& info) {
  std::string type = info.type;
  // The type is compared in lower case, and an empty type counts as playable.
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type.empty() || type == "game" || type == "demo";
}

std::string checkedProgram(std::string program) {
  // A program that fails the path check becomes empty. listGames then fills an empty program from
  // Steam's launch entry when product information is known.
  return !program.empty() && game::checkProgramPath(program) ? program : std::string();
}

std::string launchProgram(const steam::ProductInfo& info, steam::TargetOs os) {
  auto entry = steam::PickLaunchEntry(info, os);
  // No launch entry for the OS, or an executable that relativeExecutable refuses, gives an empty
  // program.
  if (!entry) return "";
  auto relative = steam::relativeExecutable(entry->executable);
  return relative ? checkedProgram(*relative) : std::string();
}

// The game's one line about a failed fetch of Steam's version list, in words a player can act on
// (what Steam said goes to the log). A list shown from the disk copy says so.
std::string productNotice(const base::Error& failure, bool fromCopy) {
  std::string why;
  switch (failure.kind()) {
    case base::ErrorKind::kNotFound:
      why = "Steam shows this account no version list for this game";
      break;
    case base::ErrorKind::kTimedOut:
    case base::ErrorKind::kConnectionLost:
    case base::ErrorKind::kUnavailable:
    case base::ErrorKind::kRateLimited:
      why = "Steam did not answer with this game's version list; it is asked again at the next sign-in";
      break;
    case base::ErrorKind::kAccessDenied:
      why = "Steam refused to give this game's version list to this account";
      break;
    default:
      why = "Steam's version list could not be fetched";
      break;
  }
  return fromCopy ? why + ". The list is shown as last fetched." : why + ".";
}

}  // namespace

namespace {

// The first record of the user's catalogues for this app under this folder.
const Game* firstOwnRecord(const GameSources& src, const std::string& appId, const std::string& folderName) {
  // Own catalogues are searched in their order, each in record order, so the earliest match wins.
  for (const auto& own : src.own) {
    for (const auto& g : *own.games) {
      if (g.appId == appId && g.folderName == folderName) return &g;
    }
  }
  return nullptr;
}

bool idsAreNumbers(const DepotManifests& r) {
  // There must be at least one depot, and exactly one manifest per depot. Depot ids must fit 32
  // bits and manifest ids 64 bits, so depot "4294967296" fails.
  if (r.depotIds.empty() || r.depotIds.size() != r.manifestIds.size()) return false;
  for (std::size_t i = 0; i < r.depotIds.size(); ++i) {
    if (!parseUnsigned(r.depotIds[i], 32) || !parseUnsigned(r.manifestIds[i], 64)) return false;
  }
  return true;
}

// The records of the user's catalogues that count, by app id and folder, in the catalogues' order
// (the index of the catalogue with each); the others are said in their catalogue's report.
using OwnRecords = std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::size_t, const Game*>>>;
// folders maps each listed app id to its listed folders, in sorted order. A record with a bad
// folder name, or a folder other than the listed ones, is reported and left out. The report names
// the first folder in that sorted order.
OwnRecords ownRecords(const GameSources& src, const std::vector<Game>& games) {
  std::map<std::string, std::set<std::string>> folders;
  for (const auto& g : games) folders[g.appId].insert(g.folderName);
  OwnRecords out;
  for (std::size_t k = 0; k < src.own.size(); ++k) {
    const OwnCatalogueGames& own = src.own[k];
    for (const auto& og : *own.games) {
      auto listed = folders.find(og.appId);
      // Not installed (or not listed): nothing to say, as for the maker's catalogue.
      if (listed == folders.end()) continue;
      const std::string name = fmt::format("{} (app {})", og.name, og.appId);
      if (auto ok = game::checkName(og.folderName); !ok) {
        if (own.report) own.report->problems.push_back(fmt::format("{}: {}", name, ok.error().text()));
        continue;
      }
      if (!listed->second.count(og.folderName)) {
        if (own.report) {
          own.report->problems.push_back(fmt::format("{}: the game is installed in the folder \"{}\", not \"{}\"",
                                                     name, *listed->second.begin(), game::shownName(og.folderName)));
        }
        continue;
      }
      // Several catalogues may hold records for one app and folder. All of them are kept, in
      // catalogue order, with the catalogue's index.
      out[{og.appId, og.folderName}].emplace_back(k, &og);
    }
  }
  return out;
}

}  // namespace

// A catalogue game counts only while Steam lists its app as installed. An app already listed is
// not listed again from Steam, so each app appears once. fromCatalogue runs parallel to games, and
// the second pass needs it to spare catalogue games from the tool check.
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
    // Dropped before taken is built, so a bad id reserves nothing against other sources.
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
    // Own records give the programs and an https image. The name comes from them only when Steam
    // gave none.
    if (const Game* own = firstOwnRecord(src, a.appId, a.installDir)) {
      if (g.name.empty()) g.name = own->name;
      if (own->imageUrl.starts_with("https://")) g.imageUrl = own->imageUrl;
      g.executable = checkedProgram(own->executable);
      g.linuxExecutable = checkedProgram(own->linuxExecutable);
    }
    games.push_back(std::move(g));
    fromCatalogue.push_back(false);
  }

  const steam::TargetOs os = src.linux ? steam::TargetOs::kLinux : steam::TargetOs::kWindows;
  const OwnRecords own = ownRecords(src, games);
  std::vector<Game> out;
  out.reserve(games.size());
  for (std::size_t i = 0; i < games.size(); ++i) {
    Game& g = games[i];
    std::set<std::string> taken;
    for (const auto& v : g.versions) taken.insert(v.id);
    // An app id that is not a 32-bit number, or no product callback, leaves known empty: no
    // depots, no branches and no notice.
    auto appId = parseUnsigned(g.appId, 32);
    const KnownProduct known = appId && src.product ? src.product(static_cast<std::uint32_t>(*appId)) : KnownProduct{};
    if (known.info) {
      const steam::ProductInfo& info = *known.info;
      // Only apps listed from Steam alone are dropped as tools; a catalogue game stays whatever
      // its type.
      if (!fromCatalogue[i] && !isPlayable(info)) continue;
      if (g.name.empty()) g.name = info.name;
      const steam::DepotChoice choice{.os = os, .ownedDlcDepots = known.ownedDlcDepots, .language = src.language};
      for (const auto& d : steam::ApplicableDepots(info, choice)) g.depots.push_back({std::to_string(d.id), d.name});
      for (auto& b : VersionsFromBranches(info, choice)) {
        // A branch whose id is already taken, for example by a catalogue version, is skipped.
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
    // A failure that still came with info means the disk copy is shown, and the notice says so.
    if (known.failure) g.notice = productNotice(*known.failure, known.info.has_value());
    if (g.name.empty()) g.name = g.folderName;
    if (src.custom) {
      for (const auto& c : src.custom(g.folderName)) {
        if (!taken.insert(c.id).second) continue;
        GameVersion v;
        v.id = c.id;
        v.name = c.name;
        std::string depots;
        // Only as many pairs as both lists hold are described: depots [1, 2] with manifests [9]
        // give "depot 1: 9".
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
    if (auto records = own.find({g.appId, g.folderName}); records != own.end()) {
      for (const auto& record : records->second) {
        // Named, not bound: a lambda below uses them (clang 14 cannot capture a structured binding).
        const std::size_t k = record.first;
        const Game* og = record.second;
        OwnCatalogueReport* report = src.own[k].report;
        auto problem = [&](const GameVersion& ov, std::string_view why) {
          if (report) report->problems.push_back(fmt::format("{} {}: {}", og->name, game::shownName(ov.id), why));
        };
        for (const GameVersion& ov : og->versions) {
          // Each rejection goes to that catalogue's report, so the rest of the list is still
          // built.
          if (auto ok = game::checkVersionName(ov.id); !ok) {
            problem(ov, ok.error().text());
            continue;
          }
          if (taken.count(ov.id)) {
            problem(ov, "another source lists a version of this id already");
            continue;
          }
          GameVersion v = ov;
          // Its depots are those of its own record, for the OS of the settings.
          const DepotManifests r = catalogueDepots(*og, v, src.linux);
          if (!idsAreNumbers(r)) {
            problem(ov, "its depot and manifest ids are not all numbers");
            continue;
          }
          taken.insert(v.id);
          v.depotIds = r.depotIds;
          v.manifestIds = r.manifestIds;
          v.source = src.own[k].name;
          g.versions.push_back(std::move(v));
          // The report counts only the versions actually added.
          if (report) ++report->versions;
        }
      }
    }
    out.push_back(std::move(g));
  }
  return out;
}

// Follows listGames' order and rules without building the list, and returns the first app listed
// under folderName, or "" if none. A catalogue game is returned whatever its type, as in
// listGames.
std::string appIdOfListedFolder(const GameSources& src, const std::string& folderName) {
  std::set<std::string> installed;
  for (const auto& a : *src.installed) installed.insert(a.appId);
  std::set<std::string> listed;
  for (const auto& g : *src.catalogue) {
    if (!installed.count(g.appId) || !game::isValidName(g.folderName)) continue;
    listed.insert(g.appId);
    if (g.folderName == folderName) return g.appId;
  }
  for (const auto& a : *src.installed) {
    if (listed.count(a.appId) || !game::isValidName(a.installDir)) continue;
    listed.insert(a.appId);
    if (a.installDir != folderName) continue;
    auto appId = parseUnsigned(a.appId, 32);
    const KnownProduct known = appId && src.product ? src.product(static_cast<std::uint32_t>(*appId)) : KnownProduct{};
    // Tools Steam lists among the installed apps are not listed.
    if (known.info && !isPlayable(*known.info)) continue;
    return a.appId;
  }
  return "";
}

Library::Library(LibraryParts parts)
    : parts_(std::move(parts)),
      catalogue_(parts_.catalogue, parts_.print,
                 [this] {
                   // The maker's server answered after the list was shown: the page asks again.
                   if (parts_.productsChanged) parts_.productsChanged();
                 }),
      own_(parts_.catalogue, parts_.print,
           [this] {
             // A catalogue of the user's own answered (or failed) after the list was shown.
             if (parts_.productsChanged) parts_.productsChanged();
           }),
      products_(parts_.dataDir),
      customs_(parts_.dataDir) {
  // With no data folder, failure reasons stay in memory only.
  if (!parts_.dataDir.empty()) installStates_.KeepFailuresIn(base::joinPath(parts_.dataDir, std::string(kDownloadFailuresName)));
  VersionHeaderParts headers;
  headers.dataDir = parts_.dataDir;
  headers.fetch = [this](std::uint32_t app, std::uint32_t depot, std::uint64_t manifest, const std::string& branch) {
    return parts_.session->FetchManifest(app, depot, manifest, steam::DownloadBranch{branch, std::nullopt});
  };
  headers.session = [this] { return parts_.session->Logons(); };
  headers.live = [this](std::uint32_t app) { return liveInstall(app); };
  headers.changed = [this] {
    if (parts_.buildsChanged) parts_.buildsChanged();
  };
  headers.gap = parts_.headerGap;
  headers_ = std::make_unique<VersionHeaders>(std::move(headers));
  if (parts_.session) {
    // A download's manifests are the same headers: none is fetched twice.
    parts_.session->SetManifestSeen([h = headers_.get()](std::uint32_t depot, std::uint64_t manifest,
                                                         const vapormesh::Manifest& m) { h->Seen(depot, manifest, m); });
  }
  fetcher_ = std::make_unique<ProductFetcher>(
      products_,
      [this](std::uint32_t appId) {
        auto fetched = fetchProduct(appId);
        // The player reads the game's notice in words; debug.log keeps what Steam said.
        if (!fetched) {
          parts_.session->debugLog(
              fmt::format("Steam's version list of app {} could not be fetched: {}", appId, fetched.error().text()));
        }
        return fetched;
      },
      [this] { return parts_.session->Logons(); },
      [this] {
        if (parts_.productsChanged) parts_.productsChanged();
      });
}

Library::~Library() {
  // Stops late answers and fetch work, then removes the session's hook, which points into
  // headers_.
  StopFetches();
  if (parts_.session) parts_.session->SetManifestSeen(nullptr);
}

void Library::StopFetches() {
  catalogue_.StopLateAnswers();
  own_.StopLateAnswers();
  headers_->Stop();
  fetcher_->Stop();
}

void Library::WaitForVersionHeaders() { headers_->WaitIdle(); }

void Library::WaitForProductFetches() { fetcher_->WaitIdle(); }

std::vector<steam::InstalledApp> Library::installedApps() {
  // Manifests go through manifests_, so an unchanged file is not parsed again on every listing.
  return steam::GetInstalledApps(parts_.steamPath, [this](const std::string& path) { return manifests_.Read(path); });
}

// Scans every installed app. A repeated id leaves the last match, and no match leaves live as
// default.
steam::LiveInstall Library::liveInstall(std::uint32_t app) {
  steam::LiveInstall live;
  for (const auto& installed : installedApps()) {
    if (installed.appId != std::to_string(app)) continue;
    live.root = steam::InstallFolderOf(installed);
    live.depots = installed.installedDepots;
  }
  return live;
}

// A non-numeric or over-32-bit id, or no stored product, gives empty text.
std::string Library::ProductInfoText(const std::string& appId) const {
  auto id = parseUnsigned(appId, 32);
  if (!id) return {};
  auto cached = products_.Get(static_cast<std::uint32_t>(*id));
  return cached ? cached->appInfo : std::string();
}

std::string Library::AppIdByFolder(const std::string& folderName) {
  const std::shared_ptr<const std::vector<Game>> catalogue = catalogue_.Shared();
  const std::vector<steam::InstalledApp> installed = installedApps();
  GameSources sources;
  sources.catalogue = catalogue.get();
  sources.installed = &installed;
  sources.product = [this](std::uint32_t appId) { return fetcher_->Get(appId); };
  return appIdOfListedFolder(sources, folderName);
}

// The shared pointers keep each catalogue vector alive for the whole call, even if an answer
// replaces it meanwhile. sources holds raw pointers into these locals, so it must not outlive this
// call.
std::vector<Game> Library::listedGames(const Config& config, std::vector<OwnCatalogues::Entry>* ownOut,
                                      std::vector<OwnCatalogueReport>* reports) {
  const std::shared_ptr<const std::vector<Game>> catalogue = catalogue_.Shared();
  // Never waited for: each one's first listing shows its disk copy, and its answer follows.
  const std::vector<OwnCatalogues::Entry> ownEntries = own_.For(config.catalogueUrls);
  std::vector<std::shared_ptr<const std::vector<Game>>> ownGames;
  for (const auto& e : ownEntries) ownGames.push_back(e.catalogue->Shared());
  // One empty report per own catalogue, indexed like ownEntries; listGames fills them.
  if (reports) reports->assign(ownEntries.size(), {});
  const std::vector<steam::InstalledApp> installed = installedApps();
  const std::map<std::string, std::vector<CustomVersion>> customs = customs_.ListAll();
  GameSources sources;
  sources.catalogue = catalogue.get();
  sources.installed = &installed;
  sources.linux = config.useNativeLinux;
  sources.language = gameLanguageOf(config, parts_.steamLanguage);
  sources.product = [this](std::uint32_t appId) { return fetcher_->Get(appId); };
  sources.custom = [&customs](const std::string& folderName) {
    auto it = customs.find(folderName);
    // Copied: two listed apps may share a folder name, and both show its versions.
    return it == customs.end() ? std::vector<CustomVersion>() : it->second;
  };
  for (std::size_t k = 0; k < ownEntries.size(); ++k) {
    sources.own.push_back({ownEntries[k].name, ownGames[k].get(), reports ? &(*reports)[k] : nullptr});
  }
  if (ownOut) *ownOut = ownEntries;
  return listGames(sources);
}

std::vector<Library::OwnCatalogueState> Library::GetCatalogues() {
  std::vector<OwnCatalogues::Entry> entries;
  std::vector<OwnCatalogueReport> reports;
  (void)listedGames(parts_.config->Load(), &entries, &reports);
  std::vector<OwnCatalogueState> out;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    out.push_back({entries[k].url, entries[k].name, entries[k].catalogue->Status(), std::move(reports[k])});
  }
  return out;
}

std::vector<Game> Library::GetCuratedGames() {
  // Read once per call, not once per game or per version.
  const Config config = parts_.config->Load();
  std::vector<Game> out = listedGames(config);
  // On native Linux a version's folder is its id plus "-linux", e.g. "1_0-linux", and its failure
  // reason is found under that name too.
  const std::string suffix = config.useNativeLinux ? "-linux" : "";
  std::vector<std::string> paths;
  for (auto& g : out) {
    // The game's folder is cleaned once; a plain version name below it needs no cleaning.
    const std::string gameDir = base::joinPath(config.installDir, g.folderName);
    paths.clear();
    paths.reserve(g.versions.size());
    for (const auto& v : g.versions) {
      const std::string name = v.id + suffix;
      paths.push_back(game::isValidName(name) ? gameDir + "/" + name : versionFolder(config.installDir, g.folderName, name));
    }
    const std::vector<InstallState> states = installStates_.GetAll(paths);
    const auto failures = installStates_.FailuresOf(g.folderName);
    for (std::size_t i = 0; i < g.versions.size(); ++i) {
      GameVersion& v = g.versions[i];
      v.isDownloaded = states[i].downloaded;
      v.needsRepair = states[i].needsRepair;
      v.sizeOnDisk = states[i].bytes;
      // A downloaded version shows no failure reason, even if one is still recorded.
      if (failures.empty() || v.isDownloaded) continue;
      if (auto f = failures.find(v.id + suffix); f != failures.end()) {
        v.failureKind = f->second.kind;
        v.failureText = f->second.text;
      }
    }
    // Without known headers the versions keep their listing order and get no build facts.
    if (!headers_->Known()) continue;
    // facts is indexed like g.versions, so it is copied in before the sort reorders them.
    const std::vector<BuildFacts> facts = headers_->Facts(buildRequests(g, config, &states));
    bool dated = false;
    for (std::size_t i = 0; i < g.versions.size(); ++i) {
      GameVersion& v = g.versions[i];
      v.buildTime = facts[i].time;
      v.buildBytes = facts[i].bytes;
      v.bytesToFetch = facts[i].toFetch;
      dated = dated || v.buildTime.has_value();
    }
    // Newest build first; those without a date keep their order after the dated ones.
    if (dated) {
      std::stable_sort(g.versions.begin(), g.versions.end(), [](const GameVersion& a, const GameVersion& b) {
        // An undated version sorts as time 0, below every dated one.
        return a.buildTime.value_or(0) > b.buildTime.value_or(0);
      });
    }
  }
  return out;
}

// Reads the app's product text and checks that it parses. It then asks a key for each DLC depot
// that Windows or Linux could use. A depot whose key is granted is recorded as owned; any other is
// left out without failing the fetch.
base::Result<FetchedProduct> Library::fetchProduct(std::uint32_t appId) {
  vapormesh::Client& client = parts_.session->steamClient();
  // A large app's text comes from Steam's HTTP host, with the maker's trust and proxy settings.
  const utils::HttpClient http(parts_.catalogue.http);
  auto download = [&http](const std::string& url, std::size_t maxBytes) -> base::Result<std::string> {
    std::string body;
    utils::HttpRequest request;
    request.url = url;
    request.decodeContent = false;  // the file is gzip itself, checked after unpacking
    auto response = http.Stream(request, [&](std::string_view bytes) -> base::Result<void> {
      // Comparing against what is left avoids overflow, and body never passes maxBytes: with 10
      // allowed and 8 held, a 3-byte chunk is refused.
      if (bytes.size() > maxBytes - body.size()) return base::failf("more than {} bytes", maxBytes);
      body.append(bytes);
      return {};
    });
    if (!response) return base::fail(response.error());
    // Any status but 200 is an error.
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

// Ids are checked against the fully built list, so a custom version cannot reuse an id any source
// shows for this folder. The same taken set goes to customs_.Add.
base::Result<void> Library::AddCustomVersion(const std::string& folderName, const std::string& name,
                                         const std::vector<std::string>& depotIds,
                                         const std::vector<std::string>& manifestIds) {
  if (auto ok = game::checkName(folderName); !ok) return ok;
  std::set<std::string> taken;
  bool known = false;
  // Several listed apps may share a folder, and the ids of all of them are taken.
  for (const auto& g : GetCuratedGames()) {
    if (g.folderName != folderName) continue;
    known = true;
    for (const auto& v : g.versions) taken.insert(v.id);
  }
  if (!known) return base::failf(base::ErrorKind::kNotFound, "no installed game has the folder {}", folderName);
  if (auto problems = checkCustomVersion(name, depotIds, manifestIds, taken); !problems.empty()) {
    return base::fail(refusalOf(problems));
  }
  auto added = customs_.Add(folderName, name, depotIds, manifestIds, taken);
  if (!added) return base::fail(added.error());
  return {};
}

base::Result<void> Library::RemoveCustomVersion(const std::string& folderName, const std::string& versionId) {
  if (auto ok = game::checkName(folderName); !ok) return ok;
  return customs_.Remove(folderName, versionId);
}

void Library::SettingsSaved(const Config& config) { own_.Retain(config.catalogueUrls); }

// Every cached disk state is dropped, and own catalogues reload, before the catalogue sync. Only
// the sync's result is returned.
base::Result<void> Library::ForceSyncRegistry() {
  // "Check for New Games" reads everything again, the versions on disk too.
  installStates_.RefreshAll();
  // The user's catalogues are fetched again too; one that fails says so in the settings, not here.
  own_.ReloadAll();
  return catalogue_.ForceSync();
}

std::string Library::GameName(const std::string& folderName) {
  // Only the maker's catalogue is searched; without a named record, the folder name is shown.
  for (const auto& g : catalogue_.Games()) {
    if (g.folderName == folderName && !g.name.empty()) return g.name;
  }
  return folderName;
}

}  // namespace app
