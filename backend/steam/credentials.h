#pragma once

// The saved login: account name and refresh token in "credentials.bin" in the data folder, sealed
// with AES-256-GCM under a key derived from this machine's identifier, so that a copied file is of
// no use elsewhere.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace steam {

struct SavedCredentials {
  std::string username;
  std::string refreshToken;
};

struct CredentialSettings {
  // Folder of "credentials.bin"; the program passes utils::GetDataDir().
  std::filesystem::path dataDir;
  // Where the machine identifier is read: the first file that exists decides.
  std::vector<std::filesystem::path> machineIdFiles{"/etc/machine-id", "/var/lib/dbus/machine-id"};
};

using EncryptionKey = std::array<std::uint8_t, 32>;

// Seals the record and replaces "credentials.bin" through a temporary file (mode 0600) and a rename,
// so a failed save never destroys the previous login.
base::Result<void> SaveCredentials(const CredentialSettings& settings, std::string_view username,
                                        std::string_view refreshToken);

// Every error means that no login is saved; callers never delete the file for it.
base::Result<SavedCredentials> LoadCredentials(const CredentialSettings& settings);

// Removes "credentials.bin"; a missing file is an error that callers ignore.
base::Result<void> ClearCredentials(const CredentialSettings& settings);

// The key of this machine: fails when no well-formed machine identifier can be read.
base::Result<EncryptionKey> getEncryptionKey(const CredentialSettings& settings);

// The derivation behind getEncryptionKey, for a given identifier. It must never change: a new key
// signs every user out.
EncryptionKey encryptionKeyFor(std::string_view machineId);

}  // namespace steam
