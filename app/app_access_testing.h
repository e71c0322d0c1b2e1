#pragma once

// The services behind the App's operation table, for tests and the test bridge that reach them
// directly. No test framework here: the test bridge is a program of its own.

#include "app/app.h"

namespace app::testing {

struct AppAccess {
  static Account& account(App& a) { return *a.account_; }
  static Library& library(App& a) { return *a.library_; }
  static Downloads& downloads(App& a) { return *a.downloads_; }
  static InstallFolder& installFolder(App& a) { return *a.installFolder_; }
  static SaveFolders& saveFolders(App& a) { return *a.saveFolders_; }
  static SwapSession& swap(App& a) { return *a.swap_; }
  static game::PCGWResolver& resolver(App& a) { return *a.resolver_; }
  static steam::Client& session(App& a) { return *a.steamClient_; }
};
inline Account& account(App& a) { return AppAccess::account(a); }
inline Library& library(App& a) { return AppAccess::library(a); }
inline Downloads& downloads(App& a) { return AppAccess::downloads(a); }
inline InstallFolder& installFolder(App& a) { return AppAccess::installFolder(a); }
inline SaveFolders& saveFolders(App& a) { return AppAccess::saveFolders(a); }
inline SwapSession& swap(App& a) { return AppAccess::swap(a); }

}  // namespace app::testing
