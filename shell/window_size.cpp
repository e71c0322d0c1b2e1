/*
 * Reads and writes the window's size as a one-object JSON file. Loading checks the shape, the type
 * and the range before narrowing to int, so any bad file gives no size. Saving writes both sides
 * plus a newline through base::writeFileDurably and passes its result back unchanged.
 */
#include "shell/window_size.h"

#include <nlohmann/json.hpp>

#include "base/file_io.h"

namespace shell {

std::optional<WindowSize> LoadWindowSize(const std::filesystem::path& file, WindowSize smallest) {
  auto text = base::readWholeFile(file);
  if (!text) return std::nullopt;
  // With exceptions off, text that does not parse gives a discarded value, which is not an object,
  // so it ends in nullopt here.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto width = json.find("width");
  const auto height = json.find("height");
  if (width == json.end() || height == json.end() || !width->is_number_integer() || !height->is_number_integer())
    return std::nullopt;
  const auto w = width->get<long long>();
  const auto h = height->get<long long>();
  // Checked as long long before the cast, so a value such as 99999999999 fails the bound instead
  // of wrapping into an int.
  if (w < smallest.width || h < smallest.height || w > kLargestWindowSide || h > kLargestWindowSide) return std::nullopt;
  return WindowSize{static_cast<int>(w), static_cast<int>(h)};
}

base::Result<void> SaveWindowSize(const std::filesystem::path& file, WindowSize size) {
  const nlohmann::json json = {{"width", size.width}, {"height", size.height}};
  return base::writeFileDurably(file, json.dump() + "\n");
}

}  // namespace shell
