/*
 * Connects the updater to the application. addUpdateServices stores the restarter and key once in
 * an UpdateWiring, installs the start-up task, and registers two operations after any earlier
 * addOperations. The task and each operation call build a fresh Updater through NewUpdater from
 * the AddedParts they are handed.
 */
#include "app/self_update.h"

namespace app {
namespace {

struct UpdateWiring {
  std::shared_ptr<update::Restarter> restarter;
  std::optional<std::string> keyPem;
};

class SelfUpdateTask final : public UpdateTask {
 public:
  explicit SelfUpdateTask(UpdateWiring wiring) : wiring_(std::move(wiring)) {}
  void Run(const AddedParts& parts, std::stop_token stop) override {
    NewUpdater(parts, wiring_.restarter, wiring_.keyPem)->RunUpdateTask(stop);
  }

 private:
  UpdateWiring wiring_;
};

Json toJson(const update::UpdateInfo& info) {
  Json j;
  j["updateAvailable"] = info.updateAvailable;
  j["currentVersion"] = info.currentVersion;
  j["latestVersion"] = info.latestVersion;
  j["downloadUrl"] = info.downloadUrl;
  j["releaseNotes"] = info.releaseNotes;
  return j;
}

}  // namespace

std::shared_ptr<update::Updater> NewUpdater(const AddedParts& parts, std::shared_ptr<update::Restarter> restarter,
                                            const std::optional<std::string>& updateKeyPem) {
  update::Settings s;
  s.versionHost = parts.versionHost;
  s.http = parts.http;
  s.executable = parts.executablePath;
  if (updateKeyPem) s.publicKeyPem = *updateKeyPem;
  ActivityGate* activity = parts.activity;
  // holdIdle forwards to the activity gate's Quiet with the updater's stop token.
  s.holdIdle = [activity](std::stop_token stop) { return activity->Quiet(stop); };
  s.print = [print = parts.print](const std::string& line) { print(line + "\n"); };
  // A null restarter falls back to processRestarter.
  return std::make_shared<update::Updater>(std::move(s), restarter ? restarter : update::processRestarter());
}

void addUpdateServices(AppServices& services, std::shared_ptr<update::Restarter> restarter,
                       std::optional<std::string> updateKeyPem) {
  UpdateWiring wiring{std::move(restarter), std::move(updateKeyPem)};
  services.updater = std::make_shared<SelfUpdateTask>(wiring);
  // The previous addOperations is moved aside and called first, so earlier registrations stay in
  // place and these two are added after them.
  auto before = std::move(services.addOperations);
  services.addOperations = [before = std::move(before), wiring](const AddedParts& parts, OperationTable& table) {
    if (before) before(parts, table);
    // Only a pointer to parts is captured, so parts must outlive the operations in the table.
    const AddedParts* a = &parts;
    table.Add<>("CheckForUpdates", [a, wiring]() -> base::Result<Json> {
      auto info = NewUpdater(*a, wiring.restarter, wiring.keyPem)->CheckForUpdates();
      if (!info) return base::fail(info.error());
      return toJson(*info);
    });
    table.Add<std::string>("ApplyUpdate", [a, wiring](std::string url) {
      return NewUpdater(*a, wiring.restarter, wiring.keyPem)->ApplyUpdate(url);
    });
  };
}

}  // namespace app
