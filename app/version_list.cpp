/*
 * Parses a pasted list of builds into ListedVersions and ListProblems with line numbers.
 * parseVersionList first rejects input that is too large or has too many lines. If the first
 * non-blank character is '[', parseJson reads an array of objects that each hold a name, branch,
 * date and depots map, and elementStarts gives each object a line. Otherwise parseLines reads the
 * text line by line: headings, "label:" prefixes, "//" comments, and entries written as "depot
 * manifest" or "download_depot app depot manifest"; a Grouper gathers these entries into versions.
 * Problems from both paths are stable-sorted by line at the end.
 */
#include "app/version_list.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/operations.h"
#include "base/json_scan.h"

namespace app {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kMaxJsonDepth = 8;

// Returns an empty view when the text is all whitespace; "  1.0 \r" becomes "1.0".
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Compares ASCII only: adding 32 lowercases 'A' to 'Z', so "Download_Depot" matches.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// Accepts plain decimal digits only, with no sign or spaces. Zero, empty text and values too large
// for T are refused: "0" and "4294967296" as a uint32 give nullopt, while "007" gives 7.
template <class T>
std::optional<T> number(std::string_view digits) {
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0) return std::nullopt;
  return value;
}

// A shown piece of the input: long lines are cut so a problem's text stays short.
std::string shown(std::string_view s) {
  constexpr std::size_t kMax = 60;
  if (s.size() <= kMax) return std::string(s);
  return std::string(s.substr(0, kMax)) + "...";
}

// Runs of separators count as one, so "1357901,,5" yields two tokens; newlines never reach here
// because lines are split first.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto sep = [](char c) { return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && sep(s[i])) ++i;
    std::size_t b = i;
    while (i < s.size() && !sep(s[i])) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// Collects versions in the order they first appear; a label seen again goes on filling its version.
class Grouper {
 public:
  // Writes straight into out.versions. labelled_ runs parallel to that vector, and current_ is the
  // index being filled or -1 when none is.
  explicit Grouper(VersionList& out) : out_(out) {}

  // Only labelled versions are searched, so a label can never reopen an unlabelled set. A reused
  // label keeps the line where it first appeared.
  void label(std::string name, int line) {
    for (std::size_t i = 0; i < out_.versions.size(); ++i) {
      if (labelled_[i] && out_.versions[i].name == name) {
        current_ = static_cast<int>(i);
        return;
      }
    }
    ListedVersion v;
    v.name = std::move(name);
    v.line = line;
    open(std::move(v), true);
  }

  // An unlabelled set ends at a blank line; a label goes on.
  void blank() {
    if (current_ >= 0 && !labelled_[current_]) current_ = -1;
  }

  // A repeated depot has two outcomes. In a labelled version it is a problem that points at the
  // depot's first line, and the entry is dropped. In an unlabelled set it starts a new set: "1
  // 10", "2 20", "1 11" give the sets {1,2} and {1}.
  void entry(std::string depot, std::string manifest, int line) {
    if (current_ >= 0) {
      ListedVersion& v = out_.versions[current_];
      auto seen = std::find(v.depotIds.begin(), v.depotIds.end(), depot);
      if (seen != v.depotIds.end()) {
        if (labelled_[current_]) {
          const int first = v.depotLines[seen - v.depotIds.begin()];
          out_.problems.push_back(
              {line, fmt::format("depot {} is already in version \"{}\" (line {})", depot, v.name, first)});
          return;
        }
        current_ = -1;  // the next manifest set begins
      }
    }
    if (current_ < 0) {
      ListedVersion v;
      v.line = line;
      open(std::move(v), false);
    }
    ListedVersion& v = out_.versions[current_];
    v.depotIds.push_back(std::move(depot));
    v.manifestIds.push_back(std::move(manifest));
    v.depotLines.push_back(line);
  }

  // Must run once, after all lines: labelled_ is indexed by the original positions. Versions
  // without depots are dropped, and an unlabelled set is named after its first manifest, for
  // example "manifest 101".
  void finish() {
    std::vector<ListedVersion> kept;
    for (std::size_t i = 0; i < out_.versions.size(); ++i) {
      ListedVersion& v = out_.versions[i];
      if (v.depotIds.empty()) continue;  // a heading with nothing under it
      if (!labelled_[i]) v.name = "manifest " + v.manifestIds.front();
      kept.push_back(std::move(v));
    }
    out_.versions = std::move(kept);
  }

 private:
  void open(ListedVersion v, bool labelled) {
    out_.versions.push_back(std::move(v));
    labelled_.push_back(labelled);
    current_ = static_cast<int>(out_.versions.size()) - 1;
  }

  VersionList& out_;
  std::vector<bool> labelled_;
  int current_ = -1;
};

// Each check that fails adds one problem and drops the line, so a line is reported for its first
// fault only. The download_depot form needs exactly four tokens and the game's own app id; the
// short form needs exactly two tokens.
void parseEntry(std::string_view body, int line, std::uint32_t appId, Grouper& groups, VersionList& out) {
  const std::vector<std::string_view> t = tokens(body);
  std::string_view depot;
  std::string_view manifest;
  if (!t.empty() && iequals(t[0], "download_depot")) {
    if (t.size() != 4) {
      out.problems.push_back({line, "expected download_depot <app> <depot> <manifest>"});
      return;
    }
    auto app = number<std::uint32_t>(t[1]);
    if (!app) {
      out.problems.push_back({line, fmt::format("\"{}\" is not an app id", shown(t[1]))});
      return;
    }
    if (*app != appId) {
      out.problems.push_back({line, fmt::format("this line is for app {}, not this game's app {}", *app, appId)});
      return;
    }
    depot = t[2];
    manifest = t[3];
  } else if (t.size() == 2) {
    depot = t[0];
    manifest = t[1];
  } else {
    out.problems.push_back({line, fmt::format("expected \"depot,manifest\" or download_depot <app> <depot> <manifest>, "
                                              "not \"{}\"",
                                              shown(body))});
    return;
  }
  // Depot ids must be nonzero and fit 32 bits; manifest ids must be nonzero and fit 64 bits.
  if (!number<std::uint32_t>(depot)) {
    out.problems.push_back({line, fmt::format("\"{}\" is not a depot id", shown(depot))});
    return;
  }
  if (!number<std::uint64_t>(manifest)) {
    out.problems.push_back({line, fmt::format("\"{}\" is not a manifest id", shown(manifest))});
    return;
  }
  groups.entry(std::string(depot), std::string(manifest), line);
}

// Lines are numbered from 1, and each is trimmed before it is classified.
void parseLines(std::string_view text, std::uint32_t appId, VersionList& out) {
  Grouper groups(out);
  int line = 0;
  std::size_t pos = 0;
  // Using <= reads a final line that has no newline. Text ending in '\n' also visits one empty
  // line, which only calls blank().
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = trim(text.substr(pos, end - pos));
    pos = end + 1;
    ++line;
    if (raw.empty()) {
      groups.blank();
      continue;
    }
    // Comment lines are skipped without calling blank(), so an unlabelled set continues past them.
    if (raw.starts_with("//")) continue;
    // Leading '#' signs are stripped, so "## 1.2" labels "1.2"; a heading of '#' signs alone
    // changes nothing.
    if (raw.front() == '#') {
      const std::size_t from = raw.find_first_not_of('#');
      const std::string_view name = from == std::string_view::npos ? std::string_view() : trim(raw.substr(from));
      if (!name.empty()) groups.label(std::string(name), line);
      continue;
    }
    std::string_view body = raw;
    // The text before the first ':' is a label and the rest is an entry. "1.0: 1357901,101" labels
    // and adds in one step, while "1.0:" only labels.
    if (auto colon = raw.find(':'); colon != std::string_view::npos) {
      const std::string_view name = trim(raw.substr(0, colon));
      body = trim(raw.substr(colon + 1));
      if (name.empty()) {
        out.problems.push_back({line, "a version label before \":\" is empty"});
        continue;
      }
      groups.label(std::string(name), line);
      if (body.empty()) continue;
    }
    parseEntry(body, line, appId, groups, out);
  }
  groups.finish();
}

// Counts the '\n' characters before the offset, plus one; the offset is clamped to the text's
// length.
int lineAt(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

// The offset where each element of the top-level list starts, so a problem of an entry has a line.
std::vector<std::size_t> elementStarts(std::string_view text) {
  // Depth counts both bracket kinds. At depth 1, the first non-blank character after the opening
  // '[' or after a comma is recorded, unless it is ']'. The check runs before depth changes, so a
  // nested object's '{' is recorded.
  std::vector<std::size_t> out;
  int depth = 0;
  bool expect = false;
  base::scanJsonOutsideStrings(text, [&](std::size_t i, char c) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
    if (depth == 1 && expect && c != ']') {
      out.push_back(i);
      expect = false;
    }
    if (c == '[' || c == '{') {
      if (++depth == 1) expect = true;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 1) {
      expect = true;
    }
    return true;
  });
  return out;
}

// Both "5" and 5 become "5"; negative, fractional and other types give nullopt.
std::optional<std::string> manifestText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  return std::nullopt;
}

void parseJson(std::string_view text, VersionList& out) {
  // The nesting depth is checked before nlohmann parses the text.
  if (auto deep = checkJsonDepth(text, kMaxJsonDepth); !deep) {
    out.problems.push_back({1, fmt::format("the list is nested deeper than {} levels", kMaxJsonDepth)});
    return;
  }
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // The error's byte position, minus one and never below zero, chooses the line that is
    // reported.
    out.problems.push_back({lineAt(text, e.byte > 0 ? e.byte - 1 : 0), "the list is not well-formed JSON"});
    return;
  } catch (const Json::exception&) {
    // A number too large for any type ("1E811") is refused outside the parse errors.
    out.problems.push_back({1, "the list is not well-formed JSON"});
    return;
  }
  if (!doc.is_array()) {
    out.problems.push_back({1, "the JSON list must be a list of versions"});
    return;
  }
  const std::vector<std::size_t> starts = elementStarts(text);
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const int line = i < starts.size() ? lineAt(text, starts[i]) : 1;
    const Json& e = doc[i];
    if (!e.is_object()) {
      out.problems.push_back({line, "a version must be an object with a name and depots"});
      continue;
    }
    ListedVersion v;
    v.line = line;
    // A missing or null key leaves the field unchanged. A non-string value is a problem, and the
    // whole element is then skipped.
    auto text = [&](const char* key, std::string& into) {
      auto it = e.find(key);
      if (it == e.end() || it->is_null()) return true;
      if (!it->is_string()) {
        out.problems.push_back({line, fmt::format("\"{}\" must be a string", key)});
        return false;
      }
      into = it->get<std::string>();
      return true;
    };
    if (!text("name", v.name) || !text("branch", v.branch) || !text("date", v.date)) continue;
    v.name = std::string(trim(v.name));
    v.branch = std::string(trim(v.branch));
    if (v.name.empty()) {
      out.problems.push_back({line, "a version has no name"});
      continue;
    }
    if (v.branch.empty()) v.branch = "public";
    auto depots = e.find("depots");
    if (depots == e.end() || !depots->is_object() || depots->empty()) {
      out.problems.push_back({line, fmt::format("version \"{}\" has no depots", shown(v.name))});
      continue;
    }
    // Each depot is checked on its own: bad ones are reported at the element's line and skipped.
    // The version is kept if at least one valid depot remains.
    for (const auto& [depot, value] : depots->items()) {
      auto manifest = manifestText(value);
      if (!number<std::uint32_t>(depot)) {
        out.problems.push_back({line, fmt::format("\"{}\" is not a depot id", shown(depot))});
        continue;
      }
      if (!manifest || !number<std::uint64_t>(*manifest)) {
        out.problems.push_back({line, fmt::format("depot {}: \"{}\" is not a manifest id", depot,
                                                  shown(manifest.value_or(value.dump())))});
        continue;
      }
      v.depotIds.push_back(depot);
      v.manifestIds.push_back(*manifest);
      v.depotLines.push_back(line);
    }
    if (!v.depotIds.empty()) out.versions.push_back(std::move(v));
  }
}

}  // namespace

VersionList parseVersionList(std::string_view text, std::uint32_t appId) {
  VersionList out;
  if (text.size() > kMaxListBytes) {
    out.problems.push_back({0, fmt::format("the list is larger than {} KiB", kMaxListBytes / 1024)});
    return out;
  }
  // Newlines plus one for an unterminated last line: "a\nb" counts 2, "a\n" counts 1, "" counts 0.
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
                     (text.empty() || text.back() == '\n' ? 0 : 1);
  if (lines > kMaxListLines) {
    out.problems.push_back({0, fmt::format("the list has more than {} lines", kMaxListLines)});
    return out;
  }
  const std::string_view body = trim(text);
  if (!body.empty() && body.front() == '[') {
    // The untrimmed text is passed on, so offsets and line numbers match the input as pasted.
    parseJson(text, out);
  } else {
    parseLines(text, appId, out);
  }
  std::stable_sort(out.problems.begin(), out.problems.end(),
                   [](const ListProblem& a, const ListProblem& b) { return a.line < b.line; });
  return out;
}

}  // namespace app
