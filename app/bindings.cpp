// The page's JSON shapes: arguments in, results out. Nothing else in the program knows them.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "app/app.h"
#include "app/save_history_ops.h"
#include "app/steam_around.h"

namespace app {

template <>
struct Arg<Config> {
  static base::Result<Config> from(std::string_view op, std::size_t n, const Json& v) {
    if (!v.is_object()) return base::failf("{}: argument {} must be a settings object", op, n);
    Config config;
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
    return config;
  }
};

namespace {

Json toJson(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

Json toJson(const GameVersion& v);

// The field list's visitor that writes a record for the page.
struct Writer {
  Json& j;
  void text(const char* key, const std::string& value, bool whenSet) const {
    if (!whenSet || !value.empty()) j[key] = value;
  }
  void texts(const char* key, const std::vector<std::string>& value, bool whenSet) const {
    if (!whenSet || !value.empty()) j[key] = toJson(value);
  }
  void flag(const char* key, bool value, bool) const { j[key] = value; }
  void count(const char* key, std::uint64_t value) const { j[key] = value; }
  void savePaths(const char* key, const std::vector<std::string>& value, bool present) const {
    j[key] = present ? toJson(value) : Json(nullptr);
  }
  void depots(const char* key, const std::vector<DepotName>& value) const {
    if (value.empty()) return;
    Json list = Json::array();
    for (const auto& d : value) list.push_back(Json{{"id", d.id}, {"name", d.name}});
    j[key] = std::move(list);
  }
  void versions(const char* key, const std::vector<GameVersion>& value) const {
    Json list = Json::array();
    list.get_ref<Json::array_t&>().reserve(value.size());
    for (const auto& v : value) list.push_back(toJson(v));
    j[key] = std::move(list);
  }
};

// Room for every field at once: the list writes 15,000 of these records per call.
constexpr std::size_t kVersionFields = 15;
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

}  // namespace

void registerOperations(App& app, OperationTable& t) {
  using S = std::string;
  using L = std::vector<std::string>;
  App* a = &app;

  t.Add<S>("Greet", [a](S name) { return a->Greet(name); });
  t.Add<S, S, S, S>("ConnectToSteam", [a](S user, S password, S code, S device) {
    return a->ConnectToSteam(user, password, code, device);
  });
  t.Add<>("BeginQRLogin", [a] { return a->BeginQRLogin(); });
  t.Add<>("CancelLogin", [a] { return a->CancelLogin(); });
  t.Add<>("GetSavedUsername", [a] { return a->GetSavedUsername(); });
  t.Add<>("Logout", [a] { a->Logout(); });
  t.Add<>("DisconnectSteam", [a] { a->DisconnectSteam(); });
  t.Add<S, L, L, S>("DownloadDepots", [a](S appId, L depots, L manifests, S target) {
    return a->DownloadDepots(appId, depots, manifests, target);
  });
  t.Add<S, S>("CancelDownload", [a](S folder, S version) { return a->CancelDownload(folder, version); });
  t.Add<>("GetCuratedGames", [a] {
    const std::vector<Game> games = a->GetCuratedGames();
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(games.size());
    for (const auto& g : games) out.push_back(toJson(g));
    return out;
  });
  t.Add<S, S, S>("LaunchVersion", [a](S folder, S version, S path) -> base::Result<void> {
    if (auto ok = game::checkName(folder); !ok) return ok;
    auto lock = a->lockGame(folder);
    return a->LaunchVersion(folder, version, path);
  });
  t.Add<S, S>("RestoreModern", [a](S folder, S version) -> base::Result<void> {
    if (auto ok = game::checkName(folder); !ok) return ok;
    auto lock = a->lockGame(folder);
    return a->RestoreModern(folder, version);
  });
  t.Add<S>("IsVersionDownloaded", [a](S path) { return a->IsVersionDownloaded(path); });
  t.Add<S, S>("UninstallVersion", [a](S folder, S version) { return a->UninstallVersion(folder, version); });
  t.Add<S, S>("ResetSaveData", [a](S folder, S version) { return a->ResetSaveData(folder, version); });
  t.Add<S>("GetGameSavePaths", [a](S folder) { return toJson(a->GetGameSavePaths(folder)); });
  t.Add<S, S, std::int64_t>("OpenSaveDirectory", [a](S folder, S version, std::int64_t i) {
    return a->OpenSaveDirectory(folder, version, i);
  });
  t.Add<S, S>("DeleteSaves", [a](S folder, S version) { return a->DeleteSaves(folder, version); });
  t.Add<S>("OptimizeStorage", [a](S folder) { return a->OptimizeStorage(folder); });
  t.Add<S, S>("VerifyVersion", [a](S folder, S version) -> base::Result<Json> {
    auto report = a->VerifyVersion(folder, version);
    if (!report) return base::fail(report.error());
    Json j;
    j["checked"] = report->checked;
    j["damaged"] = toJson(report->damaged);
    return j;
  });
  t.Add<S, S>("RepairVersion", [a](S folder, S version) { return a->RepairVersion(folder, version); });
  t.Add<>("GetOS", [a] { return a->GetOS(); });
  t.Add<>("GetSettings", [a] {
    const Config c = a->GetSettings();
    Json j;
    j["installDir"] = c.installDir;
    j["useNativeLinux"] = c.useNativeLinux;
    if (!c.steamDir.empty()) j["steamDir"] = c.steamDir;
    if (c.parallelDownloads != 1) j["parallelDownloads"] = c.parallelDownloads;
    if (c.downloadRateLimit != 0) j["downloadRateLimit"] = c.downloadRateLimit;
    return j;
  });
  t.Add<Config>("SaveSettings", [a](Config c) { return a->SaveSettings(c); });
  t.Add<>("ForceSyncRegistry", [a] { return a->ForceSyncRegistry(); });
  t.Add<>("PromptDirectoryPicker", [a] { return a->PromptDirectoryPicker(); });
  t.Add<S>("MigrateDirectory", [a](S dir) { return a->MigrateDirectory(dir); });
  t.Add<>("GetAppVersion", [a] { return a->GetAppVersion(); });
  t.Add<S, S, L, L>("AddCustomVersion", [a](S folder, S name, L depots, L manifests) {
    return a->AddCustomVersion(folder, name, depots, manifests);
  });
  t.Add<S, S>("RemoveCustomVersion", [a](S folder, S id) { return a->RemoveCustomVersion(folder, id); });
  registerImportOperations(app, t);
  t.Add<>("GetSteamFolder", [a] {
    const App::SteamFolder f = a->GetSteamFolder();
    Json j;
    j["path"] = f.path;
    j["kind"] = f.kind;
    j["found"] = f.found;
    j["searched"] = toJson(f.searched);
    return j;
  });
  registerSaveHistoryOperations(app, t);
  registerSteamStateOperations(app, t);
}

}  // namespace app
