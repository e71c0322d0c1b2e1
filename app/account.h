#pragma once

// The Steam account the program signs in with: sign-in by password (with a code or the mobile
// app's approval), by QR code, its cancel, the saved login and sign-out. A thin layer over the
// session, which keeps its own lock and runs the exchanges.
//
// Safe for concurrent access without external synchronization (each page call runs on a thread of
// its own).

#include <string>

#include "base/result.h"
#include "steam/credentials.h"
#include "steam/session.h"

namespace app {

struct AccountParts {
  steam::Client* session = nullptr;
  // Where the saved login lives.
  steam::CredentialSettings credentials;
};

class Account {
 public:
  explicit Account(AccountParts parts) : parts_(std::move(parts)) {}

  base::Result<void> ConnectToSteam(const std::string& username, const std::string& password,
                                    const std::string& guardCode, const std::string& deviceCode);
  // A sign-in that the Steam app approves by scanning the QR code the page is sent ("steam-qr").
  base::Result<void> BeginQRLogin();
  // Ends a sign-in that waits for mobile approval, a code or a QR scan; the page is back at its form.
  base::Result<void> CancelLogin();
  std::string GetSavedUsername() const;
  void Logout();
  void DisconnectSteam();

 private:
  // Constant after construction.
  const AccountParts parts_;
};

}  // namespace app
