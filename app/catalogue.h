#pragma once

// The curated list of games and their older versions: fetched once per process from the maker's
// endpoint, kept on disk as "games_cache.json", with a copy built into the program as the last resort.
//
// Catalogue is safe for concurrent access: the list is loaded once under mu_ and then shared
// read-only with the page calls, each on a thread of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "utils/http.h"

namespace app {

inline constexpr std::string_view kCatalogueCacheName = "games_cache.json";
inline constexpr std::string_view kCataloguePath = "/kavrimonde/games.json";

struct GameVersion {
  std::string id;
  std::string name;
  std::string description;
  std::string changelog;
  std::string manifestId;
  std::string linuxManifestId;
  std::vector<std::string> additionalManifestIds;
  std::vector<std::string> additionalLinuxManifestIds;
  bool isDownloaded = false;
  // Files of the stored version were found changed or damaged: it is repaired before it is played.
  bool needsRepair = false;
  // Bytes of the stored version on disk (0 when none is stored).
  std::uint64_t sizeOnDisk = 0;
  // Where the version comes from: "catalogue", "steam" (a branch) or "custom" (added by the user).
  std::string source;
  // A Steam branch's or an added version's own depots and their manifests (pairwise); empty for a
  // catalogue version, whose depots are the game's.
  std::vector<std::string> depotIds;
  std::vector<std::string> manifestIds;
  // The Steam branch whose request codes the manifests need; empty: public.
  std::string branch;
  // Why the version's last download failed (kind name and text); empty when it did not.
  std::string failureKind;
  std::string failureText;
  // From the build's manifests, once fetched (each only when known): its date (unix seconds), the
  // bytes of its files, and what a download would fetch given what is on disk.
  std::optional<std::uint64_t> buildTime;
  std::optional<std::uint64_t> buildBytes;
  std::optional<std::uint64_t> bytesToFetch;
};

// A depot a download for the OS of the settings takes, named as Steam names it.
struct DepotName {
  std::string id;
  std::string name;
};

struct Game {
  std::string id;
  std::string name;
  std::string appId;
  std::string depotId;
  std::string linuxDepotId;
  std::vector<std::string> additionalDepotIds;
  std::vector<std::string> additionalLinuxDepotIds;
  std::string folderName;
  std::string imageUrl;
  // Kept as the document had it (absent and null are the same); nothing reads it.
  std::vector<std::string> savePaths;
  bool hasSavePaths = false;
  // The program to start, inside the install folder ("/"-separated): for Windows builds and for
  // Linux builds. Empty: Steam's launch entry did not say, the page falls back.
  std::string executable;
  std::string linuxExecutable;
  // Said once in the list when Steam's version list could not be fetched.
  std::string notice;
  // From Steam's product information (empty when it is not known): what "Add version" asks for.
  std::vector<DepotName> depots;
  std::vector<GameVersion> versions;
};

// The one field list of each record, in the order the document and the page have them. Reading
// (parseCatalogue) and writing (GetCuratedGames) all walk it, so a field added here reaches each.
// The visitor gets text/texts/flag(key, field, whenSet), textOr(key, field, usual) (a text most
// records share), count(key, field), failure(key, kind, text) and known(key, optional field) (only
// ever written: the install state and the build's facts from its manifests are the program's; a
// known field only when set) and, for Game, the save paths (kept with whether the document had
// them), the depots (only ever written) and the versions. The full form leaves out only the whenSet fields that are empty; the
// page's compact form leaves out every empty text and list (but the versions), false flag, zero
// count, usual text and absent save paths, and the page puts them back as it receives the list (frontend/state.js).
template <class V, class F>
void versionFields(V& v, F&& f) {
  f.text("id", v.id, false);
  f.text("name", v.name, false);
  f.text("description", v.description, false);
  f.text("changelog", v.changelog, false);
  f.text("manifestId", v.manifestId, false);
  f.text("linuxManifestId", v.linuxManifestId, true);
  f.texts("additionalManifestIds", v.additionalManifestIds, true);
  f.texts("additionalLinuxManifestIds", v.additionalLinuxManifestIds, true);
  f.flag("isDownloaded", v.isDownloaded, false);
  f.flag("needsRepair", v.needsRepair, false);
  f.count("sizeOnDisk", v.sizeOnDisk);
  f.textOr("source", v.source, "catalogue");
  f.texts("depotIds", v.depotIds, true);
  f.texts("manifestIds", v.manifestIds, true);
  f.text("branch", v.branch, true);
  f.failure("lastFailure", v.failureKind, v.failureText);
  f.known("buildTime", v.buildTime);
  f.known("buildBytes", v.buildBytes);
  f.known("bytesToFetch", v.bytesToFetch);
}

template <class G, class F>
void gameFields(G& g, F&& f) {
  f.text("id", g.id, false);
  f.text("name", g.name, false);
  f.text("appId", g.appId, false);
  f.text("depotId", g.depotId, false);
  f.text("linuxDepotId", g.linuxDepotId, true);
  f.texts("additionalDepotIds", g.additionalDepotIds, true);
  f.texts("additionalLinuxDepotIds", g.additionalLinuxDepotIds, true);
  f.text("folderName", g.folderName, false);
  f.text("imageUrl", g.imageUrl, false);
  f.savePaths("savePaths", g.savePaths, g.hasSavePaths);
  f.text("executable", g.executable, true);
  f.text("linuxExecutable", g.linuxExecutable, true);
  f.text("notice", g.notice, true);
  f.depots("depots", g.depots);
  f.versions("versions", g.versions);
}

struct CatalogueParse {
  std::vector<Game> games;  // what could be read, even when the text has faults
  base::Result<void> status;  // the first fault, if any
};

// Reads a catalogue document the way a lenient decoder does: a field of the wrong type stays empty
// and the rest of the record is kept; the first such fault is reported. Text that is not well-formed
// JSON (or not a list) gives no games.
CatalogueParse parseCatalogue(std::string_view text);

// The document built into the program (Trailmakers, app 585420).
std::string_view builtInCatalogue();

struct CatalogueSettings {
  // "host" or "host:port" of the maker's server; empty: no server, straight to the disk copy.
  std::string host;
  // How long a first listing waits for the server before it shows the disk copy (or the built-in
  // document); the fetch itself goes on for up to fetchLimit, and its answer then replaces them.
  std::chrono::milliseconds loadLimit{std::chrono::seconds(2)};
  std::chrono::milliseconds fetchLimit{std::chrono::seconds(30)};
  std::chrono::milliseconds syncLimit{std::chrono::seconds(3)};
  // Trust and proxy; the overall limits above replace its own.
  utils::HttpSettings http;
  // Folder of "games_cache.json".
  std::string dataDir;

  // A catalogue of the user's own (ownCatalogueSettings): fetched from its URL, kept on disk under
  // cacheName, with no built-in document behind it. A document with any fault is refused whole
  // (the disk copy stands), and a failure that comes late is told through `changed` as a late
  // answer is, so the settings can show it.
  bool own = false;
  std::string url;
  std::string cacheName = std::string(kCatalogueCacheName);
};

// A catalogue URL of the user's: "https://host[:port]/path" of at most kMaxCatalogueUrlBytes,
// without user information, blanks or control characters; the text says what is wrong.
inline constexpr std::size_t kMaxCatalogueUrlBytes = 2048;
base::Result<void> checkCatalogueUrl(std::string_view url);
// Its host (with the port when the URL gives one) in lower case; empty when the URL is refused.
std::string catalogueUrlHost(std::string_view url);

// The depots of a catalogue version and their manifests, for Linux builds or Windows ones: the
// game's main depot (its Linux one, when it has one and linux is set) with the version's manifest,
// then the game's further depots when the version names their manifests too.
struct DepotManifests {
  std::vector<std::string> depotIds;
  std::vector<std::string> manifestIds;  // pairwise
};
DepotManifests catalogueDepots(const Game& game, const GameVersion& version, bool linux);

// Where a catalogue of the user's own is kept on disk (relative to the data folder): one file per URL.
std::string ownCatalogueCacheName(std::string_view url);
// A catalogue's settings for one of the user's URLs: the maker's trust, proxy and fetch limit, a
// body of at most kMaxOwnCatalogueBytes, and a first listing that does not wait for it.
inline constexpr std::size_t kMaxOwnCatalogueBytes = std::size_t{4} << 20;
CatalogueSettings ownCatalogueSettings(const CatalogueSettings& maker, const std::string& url);

// How the last fetch of a catalogue went.
struct CatalogueStatus {
  bool fetching = false;  // asked, no answer yet: what is listed meanwhile is the disk copy, if any
  bool fromDisk = false;  // what is listed is the disk copy
  std::optional<base::Error> error;  // the last answer's fault, or the failure to get one
};

using Printer = std::function<void(std::string_view text)>;

// The process-wide catalogue: loaded once under its lock, until a resync clears it. A server that
// answers after loadLimit replaces the list shown meanwhile, and `changed` says so (on the fetch's
// own thread).
class Catalogue {
 public:
  Catalogue(CatalogueSettings settings, Printer print, std::function<void()> changed = {});
  ~Catalogue();
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;
  // A late answer changes nothing more and calls nothing (the owner is going away).
  void StopLateAnswers();

  // The catalogue as loaded (loading it first when needed).
  std::vector<Game> Games() EXCLUDES(mu_);
  // The same, shared: the game list reads it on every call without copying thousands of versions.
  std::shared_ptr<const std::vector<Game>> Shared() EXCLUDES(mu_);
  // Fetches the document anew, must parse, rewrites the disk copy and makes the next Games() load again.
  base::Result<void> ForceSync() EXCLUDES(mu_);
  // The next Games() loads again (an answer of the load before is dropped).
  void Reload() EXCLUDES(mu_);
  CatalogueStatus Status() const EXCLUDES(mu_);

 private:
  struct Fetch;
  // What a fetch thread that outlives its wait reaches the catalogue through; null once it is gone.
  struct Link {
    base::Mutex mu;
    Catalogue* owner GUARDED_BY(mu) = nullptr;
  };

  std::vector<Game> load() REQUIRES(mu_);
  std::vector<Game> fromAnswer(const base::Result<utils::HttpResponse>& response, bool& answered) REQUIRES(mu_);
  std::vector<Game> fallback() REQUIRES(mu_);
  void lateAnswer(std::uint64_t generation, const base::Result<utils::HttpResponse>& response) EXCLUDES(mu_);
  base::Result<void> writeCache(std::string_view bytes) const;
  std::string url() const;

  const CatalogueSettings settings_;
  const Printer print_;
  const std::function<void()> changed_;
  const utils::HttpClient http_;
  const std::shared_ptr<Link> link_;

  mutable base::Mutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  CatalogueStatus status_ GUARDED_BY(mu_);
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;  // counts resyncs: a late answer of an older load is dropped
  std::shared_ptr<const std::vector<Game>> games_ GUARDED_BY(mu_);
};

// The catalogues of the user's own (the setting catalogueUrls): one Catalogue per URL, made when
// a listing first asks for the URL and dropped when saved settings no longer name it (a listing
// that read the settings just before they were saved must not drop a catalogue just added).
// Safe for concurrent access; `changed` runs on a fetch's own thread.
class OwnCatalogues {
 public:
  OwnCatalogues(CatalogueSettings maker, Printer print, std::function<void()> changed);

  struct Entry {
    std::string url;
    std::string name;  // the source its versions carry (ownCatalogueName)
    std::shared_ptr<Catalogue> catalogue;
  };
  // The catalogues of these URLs, in their order.
  std::vector<Entry> For(const std::vector<std::string>& urls) EXCLUDES(mu_);
  // The settings were saved naming these: the others go (a late answer of theirs is dropped).
  void Retain(const std::vector<std::string>& urls) EXCLUDES(mu_);
  // "Check for New Games": each is fetched again at its next listing.
  void ReloadAll() EXCLUDES(mu_);
  void StopLateAnswers() EXCLUDES(mu_);

 private:
  const CatalogueSettings maker_;
  const Printer print_;
  const std::function<void()> changed_;
  base::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

// The name the versions of a catalogue of one's own carry as their source: the document (a list)
// has no room for a name, so it is the URL's host with its port; a host that reads like one of the
// program's own sources ("steam", "custom", ...) gets " (catalogue)" after it.
std::string ownCatalogueName(std::string_view url);

}  // namespace app
