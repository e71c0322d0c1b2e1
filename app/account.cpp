/*
 * Hands sign-in, QR sign-in, cancel and disconnect straight to the session client, and reads or
 * clears the saved login in the credential settings. Account keeps no state of its own.
 */
#include "app/account.h"

namespace app {

base::Result<void> Account::ConnectToSteam(const std::string& username, const std::string& password,
                                           const std::string& guardCode, const std::string& deviceCode) {
  return parts_.session->ConnectAndLogin(username, password, guardCode, deviceCode);
}

base::Result<void> Account::BeginQRLogin() { return parts_.session->BeginQRLogin(); }

base::Result<void> Account::CancelLogin() {
  parts_.session->CancelLogin();
  return {};
}

std::string Account::GetSavedUsername() const {
  auto saved = steam::LoadCredentials(parts_.credentials);
  // A saved entry with no username or no refresh token counts as no saved login, so the result is
  // empty.
  if (!saved || saved->username.empty() || saved->refreshToken.empty()) return "";
  return saved->username;
}

void Account::Logout() {
  (void)steam::ClearCredentials(parts_.credentials);
  parts_.session->Disconnect();
}

void Account::DisconnectSteam() { parts_.session->Disconnect(); }

}  // namespace app
