// The page's JSON shapes: arguments in, results out. Nothing else in the program knows them.

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "app/bindings.h"
#include "app/json_text.h"
#include "app/save_history_ops.h"
#include "app/steam_around.h"
#include "app/version_folder.h"
#include "app/version_import.h"
#include "app/version_request.h"
#include "game/manager.h"
#include "version.h"

namespace app {

template <>
struct Arg<Config> {
  // Each known key that is absent or null keeps Config's default, and any other key is ignored.
  // The first key of the wrong type or out of range ends the read with a failure that names the
  // operation and the argument's position.
  static base::Result<Config> from(std::string_view op, std::size_t n, const Json& v) {
    if (!v.is_object()) return base::failf("{}: argument {} must be a settings object", op, n);
    Config config;
    // The type is checked before get because get on a mistyped value would throw; every key below
    // is guarded the same way.
    if (auto it = v.find("installDir"); it != v.end() && !it->is_null()) {
      if (!it->is_string()) return base::failf("{}: argument {}: installDir must be a string", op, n);
      config.installDir = it->get<std::string>();
    }
    if (auto it = v.find("useNativeLinux"); it != v.end() && !it->is_null()) {
      if (!it->is_boolean()) return base::failf("{}: argument {}: useNativeLinux must be a boolean", op, n);
      config.useNativeLinux = it->get<bool>();
    }
    if (auto it = v.find("steamDir"); it != v.end() && !it->is_null()) {
      if (!it->is_string()) return base::failf("{}: argument {}: steamDir must be a string", op, n);
      config.steamDir = it->get<std::string>();
    }
    if (auto it = v.find("parallelDownloads"); it != v.end() && !it->is_null()) {
      // The value is read as int64 before it is narrowed to int, so a huge count fails the bound
      // instead of being cut down. A number written with a fraction or exponent, such as 2.0, is
      // not an integer to nlohmann and is refused too.
      if (!it->is_number_integer() || it->get<std::int64_t>() < 1 || it->get<std::int64_t>() > kMaxParallelDownloads) {
        return base::failf("{}: argument {}: parallelDownloads must be 1, 2 or 3", op, n);
      }
      config.parallelDownloads = it->get<int>();
    }
    if (auto it = v.find("downloadRateLimit"); it != v.end() && !it->is_null()) {
      // Below this each of the downloader's 80 connections would move so little that the
      // transfer's stall guard (1 kB/s) takes it for a dead one.
      if (!it->is_number() || !(it->get<double>() == 0 || (it->get<double>() >= 0.5 && it->get<double>() <= 100000))) {
        return base::failf("{}: argument {}: downloadRateLimit must be 0 (no limit) or at least 0.5 MB/s", op, n);
      }
      config.downloadRateLimit = it->get<double>();
    }
    if (auto it = v.find("gameLanguage"); it != v.end() && !it->is_null()) {
      if (!it->is_string()) return base::failf("{}: argument {}: gameLanguage must be a string", op, n);
      config.gameLanguage = it->get<std::string>();
    }
    if (auto it = v.find("catalogueUrls"); it != v.end() && !it->is_null()) {
      if (!it->is_array()) return base::failf("{}: argument {}: catalogueUrls must be a list of strings", op, n);
      // Entries are appended in order. One non-string entry fails the whole argument, whatever
      // came before it.
      for (const auto& url : *it) {
        if (!url.is_string()) return base::failf("{}: argument {}: catalogueUrls must be a list of strings", op, n);
        config.catalogueUrls.push_back(url.get<std::string>());
      }
    }
    return config;
  }
};

namespace {

// Order and duplicates are kept, and an empty list becomes [] rather than null.
Json toJson(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// Declared ahead so that Writer::versions can nest version records before their writer is defined.
Json toJson(const GameVersion& v);

// The field list's visitor that writes a record for the page.
struct Writer {
  Json& j;
  // With whenSet true an empty value is left out; with it false the key is always written, empty
  // or not.
  void text(const char* key, const std::string& value, bool whenSet) const {
    if (!whenSet || !value.empty()) j[key] = value;
  }
  void texts(const char* key, const std::vector<std::string>& value, bool whenSet) const {
    if (!whenSet || !value.empty()) j[key] = toJson(value);
  }
  // The full form ignores the usual text and always writes the value, so a reader of this form
  // never has to fill it in.
  void textOr(const char* key, const std::string& value, const char*) const { j[key] = value; }
  void flag(const char* key, bool value, bool) const { j[key] = value; }
  void count(const char* key, std::uint64_t value) const { j[key] = value; }
  // Written as an object of kind and text only when there is failure text; an empty text means no
  // failure, whatever the kind.
  void failure(const char* key, const std::string& kind, const std::string& text) const {
    if (!text.empty()) j[key] = Json{{"kind", kind}, {"text", text}};
  }
  void known(const char* key, const std::optional<std::uint64_t>& value) const {
    if (value) j[key] = *value;
  }
  // An absent list is written as null and a present empty one as [], so a reader can tell not-set
  // from set-to-nothing.
  void savePaths(const char* key, const std::vector<std::string>& value, bool present) const {
    j[key] = present ? toJson(value) : Json(nullptr);
  }
  void depots(const char* key, const std::vector<DepotName>& value) const {
    if (value.empty()) return;
    Json list = Json::array();
    for (const auto& d : value) list.push_back(Json{{"id", d.id}, {"name", d.name}});
    j[key] = std::move(list);
  }
  // Always written, as [] when there are no versions; the reserve spares the array regrowth for
  // games with many versions.
  void versions(const char* key, const std::vector<GameVersion>& value) const {
    Json list = Json::array();
    list.get_ref<Json::array_t&>().reserve(value.size());
    for (const auto& v : value) list.push_back(toJson(v));
    j[key] = std::move(list);
  }
};

// Room for every field at once: the list writes 15,000 of these records per call.
constexpr std::size_t kVersionFields = 19;
// Each count should match how many fields the matching field list can write. A count that is too
// small only costs regrowth, never a lost field.
constexpr std::size_t kGameFields = 15;

Json toJson(const GameVersion& v) {
  Json j = Json::object();
  j.get_ref<Json::object_t&>().reserve(kVersionFields);
  versionFields(v, Writer{j});
  return j;
}

Json toJson(const Game& g) {
  Json j = Json::object();
  j.get_ref<Json::object_t&>().reserve(kGameFields);
  gameFields(g, Writer{j});
  return j;
}

// The field list's visitor that writes the page's compact form as text, straight from the
// records: what the page fills in itself (catalogue.h) is left out.
class CompactWriter {
 public:
  // The writer borrows out and appends to it. One writer serves one JSON object, because first_
  // decides where commas go.
  explicit CompactWriter(std::string& out) : out_(out) {}

  // Empty text is always left out in this form, whatever the third argument says.
  void text(const char* key, const std::string& value, bool) {
    if (value.empty()) return;
    this->key(key);
    appendJsonString(out_, value);
  }
  // Anything else is sent, even empty: the page would read a missing one as the usual text.
  void textOr(const char* key, const std::string& value, const char* usual) {
    if (value == usual) return;
    this->key(key);
    appendJsonString(out_, value);
  }
  void texts(const char* key, const std::vector<std::string>& value, bool) {
    if (!value.empty()) list(key, value);
  }
  // Only true is written, so a missing flag means false.
  void flag(const char* key, bool value, bool) {
    if (!value) return;
    this->key(key);
    out_ += "true";
  }
  // A zero count is left out, so a reader must take a missing count as 0.
  void count(const char* key, std::uint64_t value) {
    if (value == 0) return;
    this->key(key);
    // Not fmt::format_to into the string: Debian's shared {fmt} lacks what clang's build links it to.
    out_ += std::to_string(value);
  }
  void failure(const char* key, const std::string& kind, const std::string& text) {
    if (text.empty()) return;
    this->key(key);
    out_ += "{\"kind\":";
    appendJsonString(out_, kind);
    out_ += ",\"text\":";
    appendJsonString(out_, text);
    out_ += '}';
  }
  // A known 0 is sent (nothing to fetch); an unknown one is left out, as in the full form.
  void known(const char* key, const std::optional<std::uint64_t>& value) {
    if (!value) return;
    this->key(key);
    out_ += std::to_string(*value);
  }
  // A present list is sent even when empty, as []. An absent one is left out, where the full form
  // sends null.
  void savePaths(const char* key, const std::vector<std::string>& value, bool present) {
    if (present) list(key, value);
  }
  void depots(const char* key, const std::vector<DepotName>& value) {
    if (value.empty()) return;
    this->key(key);
    out_ += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out_ += ',';
      out_ += "{\"id\":";
      appendJsonString(out_, value[i].id);
      out_ += ",\"name\":";
      appendJsonString(out_, value[i].name);
      out_ += '}';
    }
    out_ += ']';
  }
  // Always there, even empty: every reader of a game walks its versions.
  void versions(const char* key, const std::vector<GameVersion>& value) {
    this->key(key);
    out_ += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out_ += ',';
      writeVersion(out_, value[i]);
    }
    out_ += ']';
  }

  // Each nested object gets a fresh writer on the same string, so its first key carries no leading
  // comma. For example, a version with one text key x comes out as {"x":"..."} inside the outer
  // list.
  static void writeVersion(std::string& out, const GameVersion& v) {
    out += '{';
    versionFields(v, CompactWriter(out));
    out += '}';
  }
  static void writeGame(std::string& out, const Game& g) {
    out += '{';
    gameFields(g, CompactWriter(out));
    out += '}';
  }

 private:
  // Keys are ours: plain ASCII that needs no escape.
  void key(const char* name) {
    // first_ belongs to each writer: keys of one object are separated by commas here, while the
    // comma between objects in a list is written by the caller's loop.
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }
  void list(const char* key, const std::vector<std::string>& value) {
    this->key(key);
    out_ += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out_ += ',';
      appendJsonString(out_, value[i]);
    }
    out_ += ']';
  }

  // A reference, so the string must outlive the writer; the static writers build one writer on the
  // caller's string for each object.
  std::string& out_;
  bool first_ = true;
};

}  // namespace

// The full form: one object per game, in the order given, with every field the Writer visitor
// writes.
Json gamesJson(const std::vector<Game>& games) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(games.size());
  for (const auto& g : games) out.push_back(toJson(g));
  return out;
}

std::string compactGamesText(const std::vector<Game>& games) {
  std::string out;
  // About what the records hold, so the text grows in few steps.
  std::size_t guess = 2;
  // The guess is two bytes for the brackets, plus 200 per game and 128 per version. For example, 3
  // games of 10 versions each reserve 2 + 3 × (200 + 1280) = 4442 bytes. A low guess only means
  // more growth.
  for (const auto& g : games) guess += 200 + g.versions.size() * 128;
  out.reserve(guess);
  out += '[';
  for (std::size_t i = 0; i < games.size(); ++i) {
    // Commas between games go here; writeGame starts a new writer for each game's own keys.
    if (i) out += ',';
    CompactWriter::writeGame(out, games[i]);
  }
  out += ']';
  return out;
}

std::string Greet(const std::string& name) { return fmt::format("Hello {}, It's show time!", name); }

// Chosen when the program is built, not when it runs: any build without _WIN32 answers linux.
std::string GetOS() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

std::string GetAppVersion() { return kavrimonde::kAppVersion; }

base::Result<void> LaunchVersion(SwapSession& swap, const std::string& folderName, const std::string& versionName,
                                 const std::string& versionPath) {
  // The name is checked before the lock is taken, so a bad name fails without waiting on any
  // game's lock.
  if (auto ok = game::checkName(folderName); !ok) return ok;
  // The lock is held until the function returns, across the whole Launch call.
  auto lock = swap.lockGame(folderName);
  return swap.Launch(*lock, folderName, versionName, versionPath);
}

base::Result<void> RestoreModern(SwapSession& swap, const std::string& folderName, const std::string& versionName) {
  if (auto ok = game::checkName(folderName); !ok) return ok;
  auto lock = swap.lockGame(folderName);
  // The version name is checked only once the lock is held; a failure here returns before Restore
  // runs.
  if (auto ok = checkFolderNames(folderName, versionName); !ok) return ok;
  (void)swap.Restore(folderName, versionName);
  // Restore's result is dropped, so once both names pass the operation reports success even if
  // restoring failed.
  return {};
}

// Each operation captures plain service pointers copied out of p, never p itself. p may go away
// after this call, but the services may not.
void registerOperations(const OperationParts& p, OperationTable& t) {
  using S = std::string;
  using L = std::vector<std::string>;
  Account* account = p.account;
  Library* library = p.library;
  Downloads* downloads = p.downloads;
  InstallFolder* folder = p.installFolder;
  SaveFolders* saves = p.saveFolders;
  SwapSession* swap = p.swap;

  t.Add<S>("Greet", [](S name) { return Greet(name); });
  t.Add<S, S, S, S>("ConnectToSteam", [account](S user, S password, S code, S device) {
    return account->ConnectToSteam(user, password, code, device);
  });
  t.Add<>("BeginQRLogin", [account] { return account->BeginQRLogin(); });
  t.Add<>("CancelLogin", [account] { return account->CancelLogin(); });
  t.Add<>("GetSavedUsername", [account] { return account->GetSavedUsername(); });
  t.Add<>("Logout", [account] { account->Logout(); });
  t.Add<>("DisconnectSteam", [account] { account->DisconnectSteam(); });
  t.Add<S, L, L, S>("DownloadDepots", [downloads](S appId, L depots, L manifests, S target) {
    return downloads->DownloadDepots(appId, depots, manifests, target);
  });
  t.Add<S, S>("CancelDownload", [downloads](S folder, S version) { return downloads->CancelDownload(folder, version); });
  // The command line and in-process callers get every field; the page the compact text.
  t.Add<>("GetCuratedGames", [library] { return gamesJson(library->GetCuratedGames()); });
  t.AddText<>("GetCuratedGames", [library] { return compactGamesText(library->GetCuratedGames()); });
  t.Add<S, S>("DismissDownloadFailure", [downloads](S folder, S version) { return downloads->DismissDownloadFailure(folder, version); });
  t.Add<S, S, S>("LaunchVersion", [swap](S folder, S version, S path) {
    return LaunchVersion(*swap, folder, version, path);
  });
  t.Add<S, S>("RestoreModern", [swap](S folder, S version) { return RestoreModern(*swap, folder, version); });
  t.Add<S>("IsVersionDownloaded", [downloads](S path) { return downloads->IsVersionDownloaded(path); });
  t.Add<S, S>("UninstallVersion", [downloads](S folder, S version) { return downloads->UninstallVersion(folder, version); });
  t.Add<S, S>("ResetSaveData", [saves](S folder, S version) { return saves->ResetSaveData(folder, version); });
  t.Add<S>("GetGameSavePaths", [saves](S folder) { return toJson(saves->GetGameSavePaths(folder)); });
  // The index comes in as int64 and is passed on unchanged; checking its range is left to
  // OpenSaveDirectory.
  t.Add<S, S, std::int64_t>("OpenSaveDirectory", [saves](S folder, S version, std::int64_t i) {
    return saves->OpenSaveDirectory(folder, version, i);
  });
  t.Add<S, S>("DeleteSaves", [saves](S folder, S version) { return saves->DeleteSaves(folder, version); });
  t.Add<S>("OptimizeStorage", [downloads](S folder) { return downloads->OptimizeStorage(folder); });
  // A failed check passes its error through unchanged. Otherwise the answer is an object holding
  // checked and damaged, with damaged written as a list of strings.
  t.Add<S, S>("VerifyVersion", [downloads](S folder, S version) -> base::Result<Json> {
    auto report = downloads->VerifyVersion(folder, version);
    if (!report) return base::fail(report.error());
    Json j;
    j["checked"] = report->checked;
    j["damaged"] = toJson(report->damaged);
    return j;
  });
  t.Add<S, S>("RepairVersion", [downloads](S folder, S version) { return downloads->RepairVersion(folder, version); });
  t.Add<>("GetOS", [] { return GetOS(); });
  // Keys still at their defaults are left out: no steamDir, one parallel download, no rate limit
  // and no gameLanguage. The page must treat a missing key as that default. installDir,
  // useNativeLinux and catalogueUrls are always sent.
  t.Add<>("GetSettings", [folder, library] {
    const Config c = folder->GetSettings();
    Json j;
    j["installDir"] = c.installDir;
    j["useNativeLinux"] = c.useNativeLinux;
    if (!c.steamDir.empty()) j["steamDir"] = c.steamDir;
    if (c.parallelDownloads != 1) j["parallelDownloads"] = c.parallelDownloads;
    if (c.downloadRateLimit != 0) j["downloadRateLimit"] = c.downloadRateLimit;
    if (!c.gameLanguage.empty()) j["gameLanguage"] = c.gameLanguage;
    // What an empty gameLanguage stands for.
    j["defaultGameLanguage"] = gameLanguageOf(Config{}, library->SteamLanguage());
    j["catalogueUrls"] = toJson(c.catalogueUrls);
    return j;
  });
  // The settings argument is a whole object rather than a string; its keys and ranges are the ones
  // Arg<Config>::from above checks.
  t.Add<Config>("SaveSettings", [folder](Config c) { return folder->SaveSettings(c); });
  t.Add<>("ForceSyncRegistry", [library] { return library->ForceSyncRegistry(); });
  // The user's catalogues: "fetching" (the disk copy, if any, is listed meanwhile), "failed" (its
  // error; the disk copy, if any, stays listed) or "ready"; the versions listed from it, and a
  // line for each of its entries left out.
  t.Add<>("GetCatalogues", [library] {
    Json out = Json::array();
    for (const auto& c : library->GetCatalogues()) {
      Json j;
      j["url"] = c.url;
      j["name"] = c.name;
      // An error outranks fetching: a catalogue that has both reads as failed.
      j["state"] = c.status.error ? "failed" : c.status.fetching ? "fetching" : "ready";
      j["fromDisk"] = c.status.fromDisk;
      if (c.status.error) {
        // The error goes out as its message plus the name base::kindName gives its kind.
        j["error"] = Json{{"text", c.status.error->text()}, {"kind", base::kindName(c.status.error->kind())}};
      }
      j["versions"] = c.report.versions;
      j["problems"] = toJson(c.report.problems);
      out.push_back(std::move(j));
    }
    return out;
  });
  t.Add<>("PromptDirectoryPicker", [folder] { return folder->PromptDirectoryPicker(); });
  t.Add<S>("MigrateDirectory", [folder](S dir) { return folder->MigrateDirectory(dir); });
  t.Add<>("GetAppVersion", [] { return GetAppVersion(); });
  t.Add<S, S, L, L>("AddCustomVersion", [library](S folder, S name, L depots, L manifests) {
    return library->AddCustomVersion(folder, name, depots, manifests);
  });
  t.Add<S, S>("RemoveCustomVersion", [library](S folder, S id) { return library->RemoveCustomVersion(folder, id); });
  // The remaining operations are added to the same table by other registrars. The library,
  // downloads and added pointers are dereferenced here, so none of them may be null.
  registerImportOperations(*library, t);
  registerVersionRequestOperations(*library, t);
  t.Add<>("GetSteamFolder", [library] {
    const SteamFolder& f = library->GetSteamFolder();
    Json j;
    j["path"] = f.path;
    // Any kind other than flatpak or snap is reported as native.
    j["kind"] = f.kind == game::SteamKind::kFlatpak ? "flatpak" : f.kind == game::SteamKind::kSnap ? "snap" : "native";
    j["found"] = f.found;
    j["searched"] = toJson(f.searched);
    return j;
  });
  registerSaveHistoryOperations(*p.added, t);
  registerSteamStateOperations(*p.added, t);
  registerQueueOperations(*downloads, t);
}

}  // namespace app
