// The page's JSON shapes: arguments in, results out. Nothing else in the program knows them.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "app/app.h"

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
  void savePaths(const char* key, const std::vector<std::string>& value, bool present) const {
    j[key] = present ? toJson(value) : Json(nullptr);
  }
  void versions(const char* key, const std::vector<GameVersion>& value) const {
    Json list = Json::array();
    for (const auto& v : value) list.push_back(toJson(v));
    j[key] = std::move(list);
  }
};

Json toJson(const GameVersion& v) {
  Json j = Json::object();
  versionFields(v, Writer{j});
  return j;
}

Json toJson(const Game& g) {
  Json j = Json::object();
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
  t.Add<>("GetSavedUsername", [a] { return a->GetSavedUsername(); });
  t.Add<>("Logout", [a] { a->Logout(); });
  t.Add<>("DisconnectSteam", [a] { a->DisconnectSteam(); });
  t.Add<S, L, L, S>("DownloadDepots", [a](S appId, L depots, L manifests, S target) {
    return a->DownloadDepots(appId, depots, manifests, target);
  });
  t.Add<S, S>("CancelDownload", [a](S folder, S version) { return a->CancelDownload(folder, version); });
  t.Add<>("GetCuratedGames", [a] {
    Json out = Json::array();
    for (const auto& g : a->GetCuratedGames()) out.push_back(toJson(g));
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
  t.Add<>("GetOS", [a] { return a->GetOS(); });
  t.Add<>("GetSettings", [a] {
    const Config c = a->GetSettings();
    Json j;
    j["installDir"] = c.installDir;
    j["useNativeLinux"] = c.useNativeLinux;
    return j;
  });
  t.Add<Config>("SaveSettings", [a](Config c) { return a->SaveSettings(c); });
  t.Add<>("ForceSyncRegistry", [a] { return a->ForceSyncRegistry(); });
  t.Add<>("PromptDirectoryPicker", [a] { return a->PromptDirectoryPicker(); });
  t.Add<S>("MigrateDirectory", [a](S dir) { return a->MigrateDirectory(dir); });
  t.Add<>("GetAppVersion", [a] { return a->GetAppVersion(); });
}

}  // namespace app
