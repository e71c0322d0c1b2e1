#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace utils {

// The per-user folder that holds the program's own files. Worked out anew on every call and never
// created here: each writer creates it before writing into it.
std::string GetDataDir();

// The rule behind GetDataDir, over explicit environment values (nullptr for an unset variable).
std::string dataDirFrom(const char* xdgConfigHome, const char* home);

// Creates folder and its missing parents, each new one with mode 0755 (less the umask). An existing
// folder is success; the error names the first step that failed.
base::Result<void> MakeFolders(const std::filesystem::path& folder);
// MakeFolders, and the last folder, when it is the process's own, gets mode 0700: the data folder
// holds the log, the settings and the login, which no other user is to read.
base::Result<void> MakePrivateFolder(const std::filesystem::path& folder);

}  // namespace utils
