#pragma once

#include <string_view>

namespace game {

// The copy of the save-path manifest built into the program.
std::string_view embeddedManifest();

}  // namespace game
