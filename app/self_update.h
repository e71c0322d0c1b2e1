#pragma once

// The self-updater's wiring into the application: its settings from the App's, the start-up update
// task, and the two page operations CheckForUpdates and ApplyUpdate.
//
// The start-up task runs on a thread of its own, the operations on page-call threads; each call
// builds its updater from the parts, so nothing is shared between them but the activity gate.

#include <memory>
#include <optional>
#include <string>

#include "app/added_parts.h"
#include "update/updater.h"

namespace app {

// The updater over the application's settings: its version host, trust and executable; the restart
// waits until nothing holds the activity gate (downloads, play sessions, healing, migration...).
std::shared_ptr<update::Updater> NewUpdater(const AddedParts& parts, std::shared_ptr<update::Restarter> restarter,
                                            const std::optional<std::string>& updateKeyPem);

// Fills in the start-up update task and adds CheckForUpdates and ApplyUpdate to the operation table
// (after whatever addOperations did before). restarter null: start the new file and end the
// process; key unset: the one built into the program.
void addUpdateServices(AppServices& services, std::shared_ptr<update::Restarter> restarter = nullptr,
                       std::optional<std::string> updateKeyPem = std::nullopt);

}  // namespace app
