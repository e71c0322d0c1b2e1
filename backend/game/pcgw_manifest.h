#pragma once

// The part of the save-path manifest (Ludusavi format, YAML) that the resolver uses, and its
// streaming decoder. Only the Steam id and the file templates with their tags and store conditions
// are kept; install folders, launch commands, registry keys and the rest are skipped as they stream
// past.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace game {

// A YAML value under "steam" / "id": in practice an integer, a text or a list of these.
struct ManifestId {
  enum class Kind : std::uint8_t { Absent, Integer, Text, List, Other };
  Kind kind = Kind::Absent;
  std::string text;               // Integer: canonical decimal text; Text: the text itself
  std::vector<ManifestId> items;  // List
};

struct SteamManifest {
  ManifestId ID;
};

struct WhenCondition {
  std::string Store;  // empty when the condition names no store
  std::string Os;     // "windows", "linux", "mac"...; empty when the condition names none
};

struct FileManifest {
  std::vector<std::string> Tags;
  std::vector<WhenCondition> When;
};

struct GameManifest {
  SteamManifest Steam;
  std::map<std::string, FileManifest> Files;  // by path template, in byte order
};

// Entries by name, in byte order.
using ManifestMap = std::map<std::string, GameManifest>;

struct ManifestLimits {
  std::size_t maxIdDepth = 16;  // lists nested in lists under "id"
};

// Where the decoder takes its bytes from: fills buf with up to size bytes and returns how many (0 at
// the end), or an error.
using ManifestReader = std::function<base::Result<std::size_t>(char* buf, std::size_t size)>;

// Decodes a whole document. A malformed document, an entry of the wrong shape, a repeated key in a
// kept mapping, or an alias where a kept value is expected is an error. A stop request ends the
// decode with an error.
base::Result<ManifestMap> decodeManifest(std::string_view yaml, std::stop_token stop = {},
                                              const ManifestLimits& limits = {});
base::Result<ManifestMap> decodeManifest(const ManifestReader& reader, std::stop_token stop = {},
                                              const ManifestLimits& limits = {});

// Whether a manifest id names the app id (decimal text).
bool matchAppID(const ManifestId& id, std::string_view appId);

}  // namespace game
