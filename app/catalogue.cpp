/*
 * Turns catalogue documents, which are JSON lists of games, into Game records, and keeps one
 * catalogue's list loaded from its server, its disk copy or a built-in document. A Catalogue loads
 * lazily, under mu_, on the first Shared or Games call. Reload and ForceSync clear loaded_ and
 * bump generation_, so the next call loads again and any answer still due for an earlier load is
 * dropped. A request that outruns loadLimit is left to a detached thread, which reaches the
 * catalogue through the shared Link only while its owner pointer is set; StopLateAnswers clears
 * that pointer, and the destructor calls it. OwnCatalogues keeps one Catalogue per user-given URL.
 */
#include "app/catalogue.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "utils/paths.h"

namespace app {
namespace fs = std::filesystem;

namespace {

using nlohmann::json;

// Reads a document field by field, keeping the first fault and going on with the rest.
class Reader {
 public:
  // The status is borrowed: faults land in the caller's result, which must outlive the reader.
  explicit Reader(base::Result<void>& status) : status_(status) {}

  void fault(const std::string& where, const json& value, std::string_view wanted) {
    // A status that has already failed is kept, so only the first fault is reported while reading
    // goes on through the rest.
    if (!status_) return;
    status_ = base::failf("cannot read {}: expected {}, got {}", where, wanted, value.type_name());
  }

  void text(const json& obj, const char* key, std::string& out, const std::string& where) {
    auto it = obj.find(key);
    // Absent or null leaves out unchanged, so the record keeps its default.
    if (it == obj.end() || it->is_null()) return;
    if (it->is_string()) {
      out = it->get<std::string>();
    } else {
      fault(where + "." + key, *it, "a string");
    }
  }

  // Returns whether the key held a list (null and absent do not).
  bool texts(const json& obj, const char* key, std::vector<std::string>& out, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return false;
    if (!it->is_array()) {
      fault(where + "." + key, *it, "a list of strings");
      return false;
    }
    // A list replaces whatever out held. A non-string item still takes an empty slot, keeping
    // later items at their positions; a null item does so without a fault. For example, ["a", 3,
    // null] gives "a", "", "" and one fault, for item 1.
    out.clear();
    for (std::size_t i = 0; i < it->size(); ++i) {
      const json& item = (*it)[i];
      if (item.is_string()) {
        out.push_back(item.get<std::string>());
      } else {
        if (!item.is_null()) fault(fmt::format("{}.{}[{}]", where, key, i), item, "a string");
        out.emplace_back();
      }
    }
    return true;
  }

  void flag(const json& obj, const char* key, bool& out, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (it->is_boolean()) {
      out = it->get<bool>();
    } else {
      fault(where + "." + key, *it, "a boolean");
    }
  }

  GameVersion version(const json& v, const std::string& where) {
    GameVersion out;
    // A null entry gives a default record and no fault. Any other non-object gives a default
    // record and a fault.
    if (v.is_null()) return out;
    if (!v.is_object()) {
      fault(where, v, "an object");
      return out;
    }
    // The field list decides which keys are read; Fields routes each key to the matching Reader
    // call.
    versionFields(out, Fields{*this, v, where});
    return out;
  }

  Game game(const json& g, const std::string& where) {
    Game out;
    if (g.is_null()) return out;
    if (!g.is_object()) {
      fault(where, g, "an object");
      return out;
    }
    gameFields(out, Fields{*this, g, where});
    return out;
  }

  // The field list's visitor over one object of the document.
  struct Fields {
    Reader& r;
    const json& obj;
    // where belongs to the caller and is only borrowed for the length of the visit.
    const std::string& where;
    void text(const char* key, std::string& out, bool) const { r.text(obj, key, out, where); }
    void textOr(const char* key, std::string& out, const char*) const { r.text(obj, key, out, where); }
    void texts(const char* key, std::vector<std::string>& out, bool) const { r.texts(obj, key, out, where); }
    void flag(const char* key, bool& out, bool) const { r.flag(obj, key, out, where); }
    void savePaths(const char* key, std::vector<std::string>& out, bool& present) const {
      // present is false for both absent and null, and true for any list, even one with faulty
      // items.
      present = r.texts(obj, key, out, where);
    }
    // Filled by the program, never from the document.
    void count(const char*, std::uint64_t&) const {}
    void failure(const char*, std::string&, std::string&) const {}
    void known(const char*, std::optional<std::uint64_t>&) const {}
    void depots(const char*, std::vector<DepotName>&) const {}
    void versions(const char* key, std::vector<GameVersion>& out) const {
      auto it = obj.find(key);
      if (it == obj.end() || it->is_null()) return;
      if (!it->is_array()) {
        r.fault(where + "." + key, *it, "a list");
        return;
      }
      for (std::size_t i = 0; i < it->size(); ++i) {
        // Each entry's place is named from its parent's: game 0 with key k gives game 0.k[1] for
        // the second entry. Entries are appended to whatever out held.
        out.push_back(r.version((*it)[i], fmt::format("{}.{}[{}]", where, key, i)));
      }
    }
  };

 private:
  base::Result<void>& status_;
};

// nlohmann's texts start with "[json.exception.parse_error.101] "; the rest is the useful part.
std::string parseErrorText(const std::exception& e) {
  std::string text = e.what();
  // Only a text that begins with the prefix is cut, and only when its closing "] " is found; any
  // other text is returned whole.
  if (text.rfind("[json.exception.", 0) == 0) {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

}  // namespace

// Partial results are kept: status carries the first fault, while games holds every entry, with
// defaults where entries did not read.
CatalogueParse parseCatalogue(std::string_view text) {
  CatalogueParse out;
  json doc;
  // Empty text is not a document to nlohmann, so it lands here as a parse failure.
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    out.status = base::fail(parseErrorText(e));
    return out;
  }
  // A literal null is an empty catalogue, not a fault.
  if (doc.is_null()) return out;
  if (!doc.is_array()) {
    out.status = base::failf("cannot read the catalogue: expected a list, got {}", doc.type_name());
    return out;
  }
  Reader reader(out.status);
  for (std::size_t i = 0; i < doc.size(); ++i) out.games.push_back(reader.game(doc[i], fmt::format("game {}", i)));
  return out;
}

// link_ is shared with the fetch threads, and owner is only ever read or written under its lock.
Catalogue::Catalogue(CatalogueSettings settings, Printer print, std::function<void()> changed)
    : settings_(std::move(settings)),
      print_(std::move(print)),
      changed_(std::move(changed)),
      http_(settings_.http),
      link_(std::make_shared<Link>()) {
  base::MutexLock lock(link_->mu);
  link_->owner = this;
}

Catalogue::~Catalogue() { StopLateAnswers(); }

void Catalogue::StopLateAnswers() {
  // Taking the link's lock means this waits for a lateAnswer that is already running. After it
  // returns, no later thread reaches this catalogue.
  base::MutexLock lock(link_->mu);
  link_->owner = nullptr;
}

// One request to the server, shared by the caller waiting for it and the thread making it.
struct Catalogue::Fetch {
  std::mutex mu;
  std::condition_variable answered;
  // Set once, by the fetch thread, under mu. The waiter's predicate checks it, so a wake-up
  // without an answer is ignored.
  std::optional<base::Result<utils::HttpResponse>> response;
  bool abandoned = false;  // the caller stopped waiting: the thread applies the answer itself
};

std::string Catalogue::url() const {
  return settings_.url.empty() ? "https://" + settings_.host + std::string(kCataloguePath) : settings_.url;
}

base::Result<void> Catalogue::writeCache(std::string_view bytes) const {
  const fs::path file = fs::path(settings_.dataDir) / settings_.cacheName;
  (void)utils::MakePrivateFolder(settings_.dataDir);
  if (file.parent_path() != fs::path(settings_.dataDir)) (void)utils::MakePrivateFolder(file.parent_path().string());
  return base::writeFileDurably(file, bytes, 0600);
}

// Returns a copy of the list; a caller that only reads can use Shared and skip the copy.
std::vector<Game> Catalogue::Games() { return *Shared(); }

std::shared_ptr<const std::vector<Game>> Catalogue::Shared() {
  base::MutexLock lock(mu_);
  // load runs with mu_ held, so concurrent callers wait for it, and load's writes to status_ are
  // covered by that lock.
  if (!loaded_) {
    games_ = std::make_shared<const std::vector<Game>>(load());
    loaded_ = true;
  }
  return games_;
}

void Catalogue::Reload() {
  base::MutexLock lock(mu_);
  loaded_ = false;
  // The new generation makes lateAnswer drop any answer to the load before this one.
  ++generation_;
}

CatalogueStatus Catalogue::Status() const {
  base::MutexLock lock(mu_);
  return status_;
}

namespace {

// Why an answer gives no catalogue; none when it is a document that reads. `parsed` gets what read.
std::optional<base::Error> faultOf(const base::Result<utils::HttpResponse>& response, std::string_view url,
                                   CatalogueParse& parsed) {
  // The checks run in this order: no answer, a status other than 200, then a body that does not
  // read. parsed is filled whenever the status is 200.
  if (!response) return response.error();
  if (response->status != 200) return response->statusError(fmt::format("GET {}", url));
  parsed = parseCatalogue(response->body);
  if (!parsed.status) {
    // A body that does not read is reported as refused, whatever fault the reader gave.
    return base::Error(base::ErrorKind::kRefused, fmt::format("the answer is not a catalogue: {}", parsed.status.error()));
  }
  return std::nullopt;
}

}  // namespace

std::vector<Game> Catalogue::load() {
  // Called from Shared with mu_ held; status_ starts afresh for each load.
  status_ = {};
  // With neither a host nor a url there is nothing to ask, so no thread is started.
  if (settings_.host.empty() && settings_.url.empty()) return fallback();
  utils::HttpRequest request;
  request.url = url();
  request.overallTimeout = settings_.fetchLimit;
  auto fetch = std::make_shared<Fetch>();
  // The thread holds what it uses, never the catalogue itself: it may outlive the wait, and the
  // catalogue too.
  std::thread([fetch, request, http = settings_.http, link = link_, generation = generation_] {
    auto response = utils::HttpClient(http).Do(request);
    {
      std::lock_guard lock(fetch->mu);
      fetch->response = std::move(response);
      // Under fetch->mu exactly one side handles the answer. If the waiter has not given up, it is
      // woken and reads the answer itself; otherwise abandoned was set first and the thread
      // applies it.
      if (!fetch->abandoned) {
        fetch->answered.notify_all();
        return;
      }
    }
    base::MutexLock lock(link->mu);
    // lateAnswer runs with link->mu held, so StopLateAnswers waits for it. It also takes mu_,
    // which Shared holds until this load returns, so a late answer is applied only after the
    // fallback list is in place.
    if (link->owner) link->owner->lateAnswer(generation, *fetch->response);
  }).detach();
  std::unique_lock lock(fetch->mu);
  // The predicate is checked once more at the deadline, so an answer that arrived just in time is
  // used here rather than handed to the thread. With a loadLimit of 0 this is a single check.
  if (fetch->answered.wait_for(lock, settings_.loadLimit, [&] { return fetch->response.has_value(); })) {
    bool answered = false;
    auto games = fromAnswer(*fetch->response, answered);
    return answered ? std::move(games) : fallback();
  }
  fetch->abandoned = true;
  lock.unlock();
  // Tells readers of Status that an answer is still due; lateAnswer clears the flag.
  status_.fetching = true;
  // One's own catalogue is never waited for: its answer always comes this way.
  if (!settings_.own) {
    print_(fmt::format("Error fetching cloud registry: no answer within {} ms; the list follows when it comes\n",
                       settings_.loadLimit.count()));
  }
  return fallback();
}

// The games of the server's answer; answered is false when there is no usable answer (the disk copy
// or the built-in document stands then).
std::vector<Game> Catalogue::fromAnswer(const base::Result<utils::HttpResponse>& response, bool& answered) {
  // answered starts false, so every early return means there is no usable answer.
  answered = false;
  CatalogueParse parsed;
  // The error is recorded even when the body partly read, so Status shows it beside the list.
  status_.error = faultOf(response, url(), parsed);
  if (!response) {
    print_(fmt::format("Error fetching cloud registry: {}\n", response.error()));
    return {};
  }
  if (response->status != 200) {
    print_(fmt::format("Cloud registry returned status: {}\n", response->status));
    return {};
  }
  if (parsed.status) {
    answered = true;
    (void)writeCache(response->body);
    return std::move(parsed.games);
  }
  print_(fmt::format("Warning: Failed to parse cloud registry JSON: {}\n", parsed.status.error()));
  // The maker's: what parsed stands, and the disk copy keeps the last good document. One's own: the
  // disk copy stands.
  if (settings_.own) return {};
  answered = true;
  return std::move(parsed.games);
}

// Faults in the disk copy are not reported: whatever entries read are listed, and fromDisk is set
// even when the copy reads to nothing.
std::vector<Game> Catalogue::fallback() {
  if (auto cached = base::readWholeFile(fs::path(settings_.dataDir) / settings_.cacheName)) {
    CatalogueParse parsed = parseCatalogue(*cached);
    print_("Loaded games registry from local disk cache.\n");
    status_.fromDisk = true;
    return std::move(parsed.games);
  }
  // One's own catalogue has no built-in document, so with no disk copy its list is empty.
  if (settings_.own) return {};
  print_("Loaded games registry from statically embedded fallback.\n");
  return parseCatalogue(builtInCatalogue()).games;
}

// The server answered after the list was shown: a good document replaces it. A faulty one leaves
// what is shown alone (a late answer is no reason to empty the list).
void Catalogue::lateAnswer(std::uint64_t generation, const base::Result<utils::HttpResponse>& response) {
  CatalogueParse parsed;
  if (auto fault = faultOf(response, url(), parsed)) {
    if (!response) {
      print_(fmt::format("Error fetching cloud registry: {}\n", response.error()));
    } else if (response->status != 200) {
      print_(fmt::format("Cloud registry returned status: {}\n", response->status));
    } else {
      print_(fmt::format("Warning: Failed to parse cloud registry JSON: {}\n", parsed.status.error()));
    }
    // For the maker's catalogue a faulty late answer is only printed; the status and the list stay
    // as they are.
    if (!settings_.own) return;
    {
      base::MutexLock lock(mu_);
      // An answer for an earlier generation, or one that arrives while a reload is pending, is
      // dropped; the next load asks again.
      if (generation != generation_ || !loaded_) return;
      status_.fetching = false;
      status_.error = std::move(fault);
    }
    if (changed_) changed_();
    return;
  }
  {
    base::MutexLock lock(mu_);
    if (generation != generation_ || !loaded_) return;
    (void)writeCache(response->body);
    // A new shared list replaces the old one, so callers still holding the previous Shared pointer
    // keep an unchanged list.
    games_ = std::make_shared<const std::vector<Game>>(std::move(parsed.games));
    // Clearing the status drops fetching, any earlier error and fromDisk.
    status_ = {};
  }
  print_("Loaded games registry from the server's late answer.\n");
  // changed_ is called after mu_ is released, so the callback can read the catalogue.
  if (changed_) changed_();
}

namespace {

// The authority of an https URL ("host:port"), or why there is none.
base::Result<std::string_view> authorityOf(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.empty()) return base::fail("no address given");
  if (url.size() > kMaxCatalogueUrlBytes) return base::failf("longer than {} characters", kMaxCatalogueUrlBytes);
  for (unsigned char c : url) {
    // Any byte up to and including space, or DEL, fails; bytes above 0x7f pass.
    if (c <= 0x20 || c == 0x7f) return base::fail("an address has no blanks or control characters");
  }
  if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme) {
    return base::fail("only https:// addresses are fetched");
  }
  std::string_view rest = url.substr(kScheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A password in the settings file would sit there in the clear, and in every log line of the URL.
  if (authority.find('@') != std::string_view::npos) return base::fail("an address with a user name is not taken");
  if (authority.empty() || authority.front() == ':') return base::fail("the address names no host");
  // A final ] means a bracketed IPv6 address without a port, whose inner colons are not a port.
  // Otherwise the text after the last colon must be one to five digits: [::1]:443 passes with port
  // 443, and h: fails with an empty port.
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.back() != ']') {
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return base::failf("the port {} is not a number", port);
    }
  }
  return authority;
}

}  // namespace

base::Result<void> checkCatalogueUrl(std::string_view url) {
  auto authority = authorityOf(url);
  // Only the verdict is kept; the authority itself is dropped.
  if (!authority) return base::fail(authority.error());
  return {};
}

std::string catalogueUrlHost(std::string_view url) {
  auto authority = authorityOf(url);
  if (!authority) return "";
  std::string host(*authority);
  // The whole authority is lowercased, port included, so Ab:8443 gives ab:8443. An unusable URL
  // gives an empty string.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

DepotManifests catalogueDepots(const Game& game, const GameVersion& version, bool linux) {
  DepotManifests r;
  // The Linux depot is chosen only when Linux is asked for and the game names one; otherwise the
  // default depot is used. The manifest falls back the same way, independently of the depot.
  r.depotIds = {linux && !game.linuxDepotId.empty() ? game.linuxDepotId : game.depotId};
  r.manifestIds = {linux && !version.linuxManifestId.empty() ? version.linuxManifestId : version.manifestId};
  const auto& moreDepots = linux ? game.additionalLinuxDepotIds : game.additionalDepotIds;
  const auto& moreManifests = linux ? version.additionalLinuxManifestIds : version.additionalManifestIds;
  // Extra depots are added only when both extra lists are non-empty. Otherwise the result holds
  // just the one depot and manifest, which may be empty strings.
  if (!moreDepots.empty() && !moreManifests.empty()) {
    r.depotIds.insert(r.depotIds.end(), moreDepots.begin(), moreDepots.end());
    r.manifestIds.insert(r.manifestIds.end(), moreManifests.begin(), moreManifests.end());
  }
  return r;
}

std::string ownCatalogueCacheName(std::string_view url) {
  // FNV-1a: the same URL finds the same file in every run.
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : url) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // The hash is printed as 16 zero-padded hex digits, under a catalogues folder inside the data
  // folder.
  return fmt::format("catalogues/{:016x}.json", hash);
}

CatalogueSettings ownCatalogueSettings(const CatalogueSettings& maker, const std::string& url) {
  CatalogueSettings c;
  c.own = true;
  c.url = url;
  c.cacheName = ownCatalogueCacheName(url);
  // A zero load limit means a load never waits: the list comes from the disk copy, and the
  // server's answer arrives through lateAnswer.
  c.loadLimit = std::chrono::milliseconds(0);
  c.fetchLimit = maker.fetchLimit;
  c.syncLimit = maker.syncLimit;
  c.http = maker.http;
  // The maker's HTTP settings are copied first, then the body cap is replaced for user catalogues.
  c.http.maxBodyBytes = kMaxOwnCatalogueBytes;
  c.dataDir = maker.dataDir;
  return c;
}

base::Result<void> Catalogue::ForceSync() {
  if (settings_.host.empty()) {
    return base::fail(base::ErrorKind::kUnavailable,
                      "Could not reach server: no catalogue server is configured");
  }
  utils::HttpRequest request;
  request.url = url();
  request.overallTimeout = settings_.syncLimit;
  // Unlike load, this waits for the answer, up to syncLimit.
  auto response = http_.Do(request);
  if (!response) return base::failf("Could not reach server: {}", response.error());
  if (response->status != 200) {
    return base::failf(response->statusKind(), "Server returned error code {}", response->status);
  }
  // The whole body must read without a fault before it is cached, so a bad answer leaves the disk
  // copy as it was.
  if (CatalogueParse parsed = parseCatalogue(response->body); !parsed.status) {
    return base::failf("Server returned invalid JSON format: {}", parsed.status.error());
  }
  if (auto written = writeCache(response->body); !written) {
    return base::failf("Failed to save local cache: {}", written.error());
  }
  base::MutexLock lock(mu_);
  // The list is not taken from this answer: the next Shared call loads again, and any answers due
  // for the old generation are dropped.
  loaded_ = false;
  ++generation_;
  return {};
}

std::string ownCatalogueName(std::string_view url) {
  std::string host = catalogueUrlHost(url);
  // A host that matches one of these labels gets a suffix, so steam becomes steam (catalogue). Any
  // other host is used as it is, port included, and an unusable URL gives an empty name.
  for (std::string_view taken : {"catalogue", "steam", "custom", "imported"}) {
    if (host == taken) return host + " (catalogue)";
  }
  return host;
}

OwnCatalogues::OwnCatalogues(CatalogueSettings maker, Printer print, std::function<void()> changed)
    : maker_(std::move(maker)), print_(std::move(print)), changed_(std::move(changed)) {}

std::vector<OwnCatalogues::Entry> OwnCatalogues::For(const std::vector<std::string>& urls) {
  base::MutexLock lock(mu_);
  std::vector<Entry> out;
  for (const auto& url : urls) {
    // Entries are matched by exact URL text. A URL listed twice finds the entry pushed for its
    // first listing, so both share one Catalogue.
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.url == url; });
    if (it != entries_.end()) {
      out.push_back(*it);
      continue;
    }
    // Each catalogue's printed lines are prefixed with its URL.
    auto print = [print = print_, url](std::string_view text) { print(fmt::format("catalogue {}: {}", url, text)); };
    auto catalogue = std::make_shared<Catalogue>(ownCatalogueSettings(maker_, url), print, changed_);
    // After a stop, new catalogues start out stopped too.
    if (stopped_) catalogue->StopLateAnswers();
    out.push_back({url, ownCatalogueName(url), std::move(catalogue)});
    entries_.push_back(out.back());
  }
  // Entries come back in the order of urls, and each copy shares its Catalogue with the stored
  // entry.
  return out;
}

void OwnCatalogues::Retain(const std::vector<std::string>& urls) {
  base::MutexLock lock(mu_);
  // A dropped catalogue stops its late answers first, so a fetch still running cannot reach a
  // catalogue that goes away once callers release it.
  std::erase_if(entries_, [&](const Entry& e) {
    if (std::find(urls.begin(), urls.end(), e.url) != urls.end()) return false;
    e.catalogue->StopLateAnswers();
    return true;
  });
}

void OwnCatalogues::ReloadAll() {
  base::MutexLock lock(mu_);
  // Each reload only marks the list; nothing is fetched until that list is next asked for.
  for (auto& e : entries_) e.catalogue->Reload();
}

void OwnCatalogues::StopLateAnswers() {
  base::MutexLock lock(mu_);
  // stopped_ also covers the catalogues that For makes later.
  stopped_ = true;
  for (auto& e : entries_) e.catalogue->StopLateAnswers();
}

}  // namespace app
