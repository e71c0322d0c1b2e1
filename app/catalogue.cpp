#include "app/catalogue.h"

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
  explicit Reader(base::Result<void>& status) : status_(status) {}

  void fault(const std::string& where, const json& value, std::string_view wanted) {
    if (!status_) return;
    status_ = base::failf("cannot read {}: expected {}, got {}", where, wanted, value.type_name());
  }

  void text(const json& obj, const char* key, std::string& out, const std::string& where) {
    auto it = obj.find(key);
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
    if (v.is_null()) return out;
    if (!v.is_object()) {
      fault(where, v, "an object");
      return out;
    }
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
    const std::string& where;
    void text(const char* key, std::string& out, bool) const { r.text(obj, key, out, where); }
    void textOr(const char* key, std::string& out, const char*) const { r.text(obj, key, out, where); }
    void texts(const char* key, std::vector<std::string>& out, bool) const { r.texts(obj, key, out, where); }
    void flag(const char* key, bool& out, bool) const { r.flag(obj, key, out, where); }
    void savePaths(const char* key, std::vector<std::string>& out, bool& present) const {
      present = r.texts(obj, key, out, where);
    }
    // Filled by the program, never from the document.
    void count(const char*, std::uint64_t&) const {}
    void failure(const char*, std::string&, std::string&) const {}
    void depots(const char*, std::vector<DepotName>&) const {}
    void versions(const char* key, std::vector<GameVersion>& out) const {
      auto it = obj.find(key);
      if (it == obj.end() || it->is_null()) return;
      if (!it->is_array()) {
        r.fault(where + "." + key, *it, "a list");
        return;
      }
      for (std::size_t i = 0; i < it->size(); ++i) {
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
  if (text.rfind("[json.exception.", 0) == 0) {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

}  // namespace

CatalogueParse parseCatalogue(std::string_view text) {
  CatalogueParse out;
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    out.status = base::fail(parseErrorText(e));
    return out;
  }
  if (doc.is_null()) return out;
  if (!doc.is_array()) {
    out.status = base::failf("cannot read the catalogue: expected a list, got {}", doc.type_name());
    return out;
  }
  Reader reader(out.status);
  for (std::size_t i = 0; i < doc.size(); ++i) out.games.push_back(reader.game(doc[i], fmt::format("game {}", i)));
  return out;
}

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
  base::MutexLock lock(link_->mu);
  link_->owner = nullptr;
}

// One request to the server, shared by the caller waiting for it and the thread making it.
struct Catalogue::Fetch {
  std::mutex mu;
  std::condition_variable answered;
  std::optional<base::Result<utils::HttpResponse>> response;
  bool abandoned = false;  // the caller stopped waiting: the thread applies the answer itself
};

std::string Catalogue::url() const { return "https://" + settings_.host + std::string(kCataloguePath); }

base::Result<void> Catalogue::writeCache(std::string_view bytes) const {
  (void)utils::MakePrivateFolder(settings_.dataDir);
  return base::writeFileDurably(fs::path(settings_.dataDir) / kCatalogueCacheName, bytes, 0600);
}

std::vector<Game> Catalogue::Games() { return *Shared(); }

std::shared_ptr<const std::vector<Game>> Catalogue::Shared() {
  base::MutexLock lock(mu_);
  if (!loaded_) {
    games_ = std::make_shared<const std::vector<Game>>(load());
    loaded_ = true;
  }
  return games_;
}

std::vector<Game> Catalogue::load() {
  if (settings_.host.empty()) return fallback();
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
      if (!fetch->abandoned) {
        fetch->answered.notify_all();
        return;
      }
    }
    base::MutexLock lock(link->mu);
    if (link->owner) link->owner->lateAnswer(generation, *fetch->response);
  }).detach();
  std::unique_lock lock(fetch->mu);
  if (fetch->answered.wait_for(lock, settings_.loadLimit, [&] { return fetch->response.has_value(); })) {
    bool answered = false;
    auto games = fromAnswer(*fetch->response, answered);
    return answered ? std::move(games) : fallback();
  }
  fetch->abandoned = true;
  lock.unlock();
  print_(fmt::format("Error fetching cloud registry: no answer within {} ms; the list follows when it comes\n",
                     settings_.loadLimit.count()));
  return fallback();
}

// The games of the server's answer; answered is false when there is no usable answer (the disk copy
// or the built-in document stands then).
std::vector<Game> Catalogue::fromAnswer(const base::Result<utils::HttpResponse>& response, bool& answered) {
  answered = false;
  if (!response) {
    print_(fmt::format("Error fetching cloud registry: {}\n", response.error()));
    return {};
  }
  if (response->status != 200) {
    print_(fmt::format("Cloud registry returned status: {}\n", response->status));
    return {};
  }
  answered = true;
  CatalogueParse parsed = parseCatalogue(response->body);
  if (parsed.status) {
    (void)writeCache(response->body);
  } else {
    // What parsed stands; the disk copy keeps the last good document.
    print_(fmt::format("Warning: Failed to parse cloud registry JSON: {}\n", parsed.status.error()));
  }
  return std::move(parsed.games);
}

std::vector<Game> Catalogue::fallback() {
  if (auto cached = base::readWholeFile(fs::path(settings_.dataDir) / kCatalogueCacheName)) {
    CatalogueParse parsed = parseCatalogue(*cached);
    print_("Loaded games registry from local disk cache.\n");
    return std::move(parsed.games);
  }
  print_("Loaded games registry from statically embedded fallback.\n");
  return parseCatalogue(builtInCatalogue()).games;
}

// The server answered after the list was shown: a good document replaces it. A faulty one leaves
// what is shown alone (a late answer is no reason to empty the list).
void Catalogue::lateAnswer(std::uint64_t generation, const base::Result<utils::HttpResponse>& response) {
  if (!response || response->status != 200) {
    print_(response ? fmt::format("Cloud registry returned status: {}\n", response->status)
                    : fmt::format("Error fetching cloud registry: {}\n", response.error()));
    return;
  }
  CatalogueParse parsed = parseCatalogue(response->body);
  if (!parsed.status) {
    print_(fmt::format("Warning: Failed to parse cloud registry JSON: {}\n", parsed.status.error()));
    return;
  }
  {
    base::MutexLock lock(mu_);
    if (generation != generation_ || !loaded_) return;
    (void)writeCache(response->body);
    games_ = std::make_shared<const std::vector<Game>>(std::move(parsed.games));
  }
  print_("Loaded games registry from the server's late answer.\n");
  if (changed_) changed_();
}

base::Result<void> Catalogue::ForceSync() {
  if (settings_.host.empty()) {
    return base::fail(base::ErrorKind::kUnavailable,
                      "Could not reach server: no catalogue server is configured");
  }
  utils::HttpRequest request;
  request.url = url();
  request.overallTimeout = settings_.syncLimit;
  auto response = http_.Do(request);
  if (!response) return base::failf("Could not reach server: {}", response.error());
  if (response->status != 200) {
    return base::failf(response->statusKind(), "Server returned error code {}", response->status);
  }
  if (CatalogueParse parsed = parseCatalogue(response->body); !parsed.status) {
    return base::failf("Server returned invalid JSON format: {}", parsed.status.error());
  }
  if (auto written = writeCache(response->body); !written) {
    return base::failf("Failed to save local cache: {}", written.error());
  }
  base::MutexLock lock(mu_);
  loaded_ = false;
  ++generation_;
  return {};
}

}  // namespace app
