#pragma once

// The window's size from one run to the next: "window.json" in the data folder, {"width", "height"}.
// A missing, unreadable or odd file gives no size; the window then starts at its first size.

#include <filesystem>
#include <optional>

#include "base/result.h"

namespace shell {

struct WindowSize {
  int width = 0;
  int height = 0;
};

// Sizes below the smallest or above this are not taken (a file from a larger screen, or damaged).
inline constexpr int kLargestWindowSide = 16384;

std::optional<WindowSize> LoadWindowSize(const std::filesystem::path& file, WindowSize smallest);
base::Result<void> SaveWindowSize(const std::filesystem::path& file, WindowSize size);

}  // namespace shell
