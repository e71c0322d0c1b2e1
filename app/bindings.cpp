// The page's JSON shapes: arguments in, results out. Nothing else in the program knows them.

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "app/app.h"

namespace app {
namespace {

// The typed value of a positional argument, or the refusal naming it.
template <class T>
struct Arg;

template <>
struct Arg<std::string> {
  static base::Result<std::string> from(std::string_view op, std::size_t n, const Json& v) {
    if (!v.is_string()) return base::failf("{}: argument {} must be a string", op, n);
    return v.get<std::string>();
  }
};

template <>
struct Arg<std::vector<std::string>> {
  static base::Result<std::vector<std::string>> from(std::string_view op, std::size_t n, const Json& v) {
    std::vector<std::string> out;
    // The page may send an empty list as null.
    if (v.is_null()) return out;
    if (!v.is_array()) return base::failf("{}: argument {} must be a list of strings", op, n);
    for (const auto& item : v) {
      if (!item.is_string()) return base::failf("{}: argument {} must be a list of strings", op, n);
      out.push_back(item.get<std::string>());
    }
    return out;
  }
};

template <>
struct Arg<std::int64_t> {
  static base::Result<std::int64_t> from(std::string_view op, std::size_t n, const Json& v) {
    if (v.is_number_integer()) {
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return base::failf("{}: argument {} is out of range", op, n);
      }
      return v.get<std::int64_t>();
    }
    // A JavaScript number with no fraction is an integer, whatever the encoder wrote.
    if (v.is_number_float()) {
      const double d = v.get<double>();
      if (d == static_cast<double>(static_cast<std::int64_t>(d)) && d > -9.2e18 && d < 9.2e18) {
        return static_cast<std::int64_t>(d);
      }
    }
    return base::failf("{}: argument {} must be an integer", op, n);
  }
};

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

// Reads every argument before the operation runs, so a refused call touches nothing.
template <class... A, class F, std::size_t... I>
base::Result<Json> invoke([[maybe_unused]] std::string_view op, [[maybe_unused]] const Json& args, F& f,
                          std::index_sequence<I...>) {
  std::tuple<base::Result<A>...> values{Arg<A>::from(op, I + 1, args[I])...};
  base::Result<void> refused;
  [[maybe_unused]] auto check = [&](const auto& value) {
    if (refused && !value) refused = base::fail(value.error());
  };
  (check(std::get<I>(values)), ...);
  if (!refused) return base::fail(refused.error());
  return f(std::move(*std::get<I>(values))...);
}

template <class... A, class F>
Operation bind(std::string name, F f) {
  return [name = std::move(name), f = std::move(f)](const Json& args) mutable -> base::Result<Json> {
    if (args.size() != sizeof...(A)) {
      return base::failf("{}: expected {} argument{}, got {}", name, sizeof...(A), sizeof...(A) == 1 ? "" : "s",
                         args.size());
    }
    return invoke<A...>(name, args, f, std::index_sequence_for<A...>{});
  };
}

base::Result<Json> none(base::Result<void> r) {
  if (!r) return base::fail(r.error());
  return Json(nullptr);
}

Json toJson(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

Json toJson(const GameVersion& v) {
  Json j;
  j["id"] = v.id;
  j["name"] = v.name;
  j["description"] = v.description;
  j["changelog"] = v.changelog;
  j["manifestId"] = v.manifestId;
  if (!v.linuxManifestId.empty()) j["linuxManifestId"] = v.linuxManifestId;
  if (!v.additionalManifestIds.empty()) j["additionalManifestIds"] = toJson(v.additionalManifestIds);
  if (!v.additionalLinuxManifestIds.empty()) j["additionalLinuxManifestIds"] = toJson(v.additionalLinuxManifestIds);
  j["isDownloaded"] = v.isDownloaded;
  return j;
}

Json toJson(const Game& g) {
  Json j;
  j["id"] = g.id;
  j["name"] = g.name;
  j["appId"] = g.appId;
  j["depotId"] = g.depotId;
  if (!g.linuxDepotId.empty()) j["linuxDepotId"] = g.linuxDepotId;
  if (!g.additionalDepotIds.empty()) j["additionalDepotIds"] = toJson(g.additionalDepotIds);
  if (!g.additionalLinuxDepotIds.empty()) j["additionalLinuxDepotIds"] = toJson(g.additionalLinuxDepotIds);
  j["folderName"] = g.folderName;
  j["imageUrl"] = g.imageUrl;
  j["savePaths"] = g.hasSavePaths ? toJson(g.savePaths) : Json(nullptr);
  Json versions = Json::array();
  for (const auto& v : g.versions) versions.push_back(toJson(v));
  j["versions"] = std::move(versions);
  return j;
}

}  // namespace

void registerOperations(App& app, OperationTable& t) {
  using S = std::string;
  using L = std::vector<std::string>;
  App* a = &app;

  t.Register("Greet", bind<S>("Greet", [a](S name) -> base::Result<Json> { return Json(a->Greet(name)); }));
  t.Register("ConnectToSteam", bind<S, S, S, S>("ConnectToSteam", [a](S user, S password, S code, S device) {
               return none(a->ConnectToSteam(user, password, code, device));
             }));
  t.Register("GetSavedUsername", bind<>("GetSavedUsername", [a]() -> base::Result<Json> { return Json(a->GetSavedUsername()); }));
  t.Register("Logout", bind<>("Logout", [a]() -> base::Result<Json> {
               a->Logout();
               return Json(nullptr);
             }));
  t.Register("DisconnectSteam", bind<>("DisconnectSteam", [a]() -> base::Result<Json> {
               a->DisconnectSteam();
               return Json(nullptr);
             }));
  t.Register("DownloadDepots", bind<S, L, L, S>("DownloadDepots", [a](S appId, L depots, L manifests, S target) {
               return none(a->DownloadDepots(appId, depots, manifests, target));
             }));
  t.Register("GetCuratedGames", bind<>("GetCuratedGames", [a]() -> base::Result<Json> {
               Json out = Json::array();
               for (const auto& g : a->GetCuratedGames()) out.push_back(toJson(g));
               return out;
             }));
  t.Register("LaunchVersion", bind<S, S, S>("LaunchVersion", [a](S folder, S version, S path) {
               if (auto ok = game::checkName(folder); !ok) return none(ok);
               auto lock = a->lockGame(folder);
               return none(a->LaunchVersion(folder, version, path));
             }));
  t.Register("RestoreModern", bind<S, S>("RestoreModern", [a](S folder, S version) {
               if (auto ok = game::checkName(folder); !ok) return none(ok);
               auto lock = a->lockGame(folder);
               return none(a->RestoreModern(folder, version));
             }));
  t.Register("IsVersionDownloaded", bind<S>("IsVersionDownloaded", [a](S path) -> base::Result<Json> {
               return Json(a->IsVersionDownloaded(path));
             }));
  t.Register("UninstallVersion", bind<S, S>("UninstallVersion", [a](S folder, S version) {
               return none(a->UninstallVersion(folder, version));
             }));
  t.Register("ResetSaveData", bind<S, S>("ResetSaveData", [a](S folder, S version) {
               return none(a->ResetSaveData(folder, version));
             }));
  t.Register("GetGameSavePaths", bind<S>("GetGameSavePaths", [a](S folder) -> base::Result<Json> {
               return toJson(a->GetGameSavePaths(folder));
             }));
  t.Register("OpenSaveDirectory", bind<S, S, std::int64_t>("OpenSaveDirectory", [a](S folder, S version, std::int64_t i) {
               return none(a->OpenSaveDirectory(folder, version, i));
             }));
  t.Register("DeleteSaves", bind<S, S>("DeleteSaves", [a](S folder, S version) {
               return none(a->DeleteSaves(folder, version));
             }));
  t.Register("OptimizeStorage", bind<S>("OptimizeStorage", [a](S folder) -> base::Result<Json> {
               auto r = a->OptimizeStorage(folder);
               if (!r) return base::fail(r.error());
               return Json(*r);
             }));
  t.Register("GetOS", bind<>("GetOS", [a]() -> base::Result<Json> { return Json(a->GetOS()); }));
  t.Register("GetSettings", bind<>("GetSettings", [a]() -> base::Result<Json> {
               const Config c = a->GetSettings();
               Json j;
               j["installDir"] = c.installDir;
               j["useNativeLinux"] = c.useNativeLinux;
               return j;
             }));
  t.Register("SaveSettings", bind<Config>("SaveSettings", [a](Config c) { return none(a->SaveSettings(c)); }));
  t.Register("ForceSyncRegistry", bind<>("ForceSyncRegistry", [a]() { return none(a->ForceSyncRegistry()); }));
  t.Register("PromptDirectoryPicker", bind<>("PromptDirectoryPicker", [a]() -> base::Result<Json> {
               return Json(a->PromptDirectoryPicker());
             }));
  t.Register("MigrateDirectory", bind<S>("MigrateDirectory", [a](S dir) { return none(a->MigrateDirectory(dir)); }));
  t.Register("GetAppVersion", bind<>("GetAppVersion", [a]() -> base::Result<Json> { return Json(a->GetAppVersion()); }));
}

}  // namespace app
