#pragma once

// JSON text written straight from records, in the form the page bridges send (ASCII only, invalid
// UTF-8 replaced): the game list is megabytes, and building a tree of it first to dump it doubled
// the work and the memory.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app {

// The operation table's value type (operations.h names it too).
using Json = nlohmann::ordered_json;

// The text both bridges send for a value: ASCII only, invalid UTF-8 in strings replaced.
std::string encodeJson(const Json& value);

// Appends s as a JSON string literal, byte for byte what encodeJson writes for it.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace app
