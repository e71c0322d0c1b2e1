#pragma once

#include <string>

namespace utils {

// The per-user folder that holds the program's own files. Worked out anew on every call and never
// created here: each writer creates it before writing into it.
std::string GetDataDir();

// The rule behind GetDataDir, over explicit environment values (nullptr for an unset variable).
std::string dataDirFrom(const char* xdgConfigHome, const char* home);

}  // namespace utils
