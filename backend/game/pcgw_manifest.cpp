/*
 * Decodes the save-path manifest into a ManifestMap with libyaml's event parser, reading the YAML
 * from a string or streaming it through a ManifestReader. Decoder pulls one event at a time
 * through next(), which frees the previous event, counts nesting against kMaxNesting and polls the
 * stop token. Each decode method is called with the first event of its value current and leaves
 * the value's last event current. Only steam.id and each file template's tags and when conditions
 * are kept; skipNode consumes every other value. Steam ids are classified by the YAML 1.2 core
 * schema rules, so matchAppID can compare them as canonical decimal text.
 */
#include "game/pcgw_manifest.h"

#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace game {
namespace {

using base::Error;
using base::fail;
using base::failf;
using base::Result;

// Evaluates expr once and, on error, returns that error from the enclosing function, which must
// return a base::Result.
#define KV_TRY(expr)                                                   \
  do {                                                                 \
    auto kv_try_result = (expr);                                       \
    if (!kv_try_result) return fail(std::move(kv_try_result).error()); \
  } while (0)

// libyaml keeps a few stack entries per open collection, so nesting is capped before a hostile
// document ("[[[[...") can make its stacks grow with the input.
constexpr std::size_t kMaxNesting = 256;
// The stop token is checked once every this many events instead of on every parser step.
constexpr std::size_t kStopPollEvents = 4096;

constexpr const char* kTagStr = "tag:yaml.org,2002:str";
constexpr const char* kTagInt = "tag:yaml.org,2002:int";
constexpr const char* kTagNull = "tag:yaml.org,2002:null";
// Any other tag under this prefix is a core-schema type such as bool, float or map, which is never
// taken as an app id.
constexpr const char* kYamlTagPrefix = "tag:yaml.org,2002:";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

enum class IntForm { NotInteger, Integer, TooLarge };

// Decimal text of an integer scalar of the YAML 1.2 core schema ("+0440" gives "440", "0x1B8" gives
// "440"). Hex and octal forms beyond 64 bits are integers that cannot be written out.
IntForm canonicalInteger(std::string_view s, std::string& out) {
  bool negative = false;
  bool sign = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    sign = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return IntForm::NotInteger;
  // Hex "0x" and octal "0o" need at least one digit after the prefix; "0x" alone falls to the
  // decimal check and is no integer.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    if (sign) return IntForm::NotInteger;  // the core schema gives no sign to these forms
    const unsigned base = s[1] == 'x' ? 16 : 8;
    std::uint64_t v = 0;
    bool tooLarge = false;
    // Overflow is only noted and the loop goes on, so a bad digit after an overflow still makes
    // the text NotInteger rather than TooLarge.
    for (char c : s.substr(2)) {
      unsigned d;
      if (isDigit(c)) {
        d = static_cast<unsigned>(c - '0');
      } else if (base == 16 && c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (base == 16 && c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return IntForm::NotInteger;
      }
      if (d >= base) return IntForm::NotInteger;
      // Tests whether v * base + d would exceed UINT64_MAX without overflowing. Example: base 16
      // and v = 0x1000000000000000 give v > 0x0FFFFFFFFFFFFFFF, so the next digit would need a
      // 65th bit.
      if (v > (UINT64_MAX - d) / base) tooLarge = true;
      v = v * base + d;
    }
    if (tooLarge) return IntForm::TooLarge;
    out = std::to_string(v);
    return IntForm::Integer;
  }
  // Decimal forms may carry a sign and leading zeros. The zeros are stripped and "+" is dropped:
  // "-007" gives "-7" and "-000" gives "0".
  if (!std::all_of(s.begin(), s.end(), isDigit)) return IntForm::NotInteger;
  const size_t firstNonZero = s.find_first_not_of('0');
  if (firstNonZero == std::string_view::npos) {
    out = "0";
    return IntForm::Integer;
  }
  out.assign(negative ? "-" : "");
  out.append(s.substr(firstNonZero));
  return IntForm::Integer;
}

// The null spellings of the core schema, the empty plain scalar among them.
bool isPlainNull(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool isPlainBool(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

// A sign, then either the .inf and .nan spellings or digits with an optional fraction and
// exponent. At least one mantissa digit is needed, so "." fails while ".5" and "1e5" pass; "1e"
// fails for lack of exponent digits.
bool isPlainFloat(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  size_t i = 0;
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t expStart = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == expStart) return false;
  }
  return i == s.size();
}

// Carries the caller's reader into the C callback and brings its error back out; failed tells
// next() that a parser error came from the reader.
struct ReaderState {
  const ManifestReader* reader = nullptr;
  Error error;
  bool failed = false;
};

// libyaml's read callback. Returning 0 makes the parser report an error, and 0 bytes read marks
// the end of input. The count is clamped to size in case a reader claims more than the buffer
// holds.
int readHandler(void* data, unsigned char* buffer, size_t size, size_t* sizeRead) {
  auto* state = static_cast<ReaderState*>(data);
  auto got = (*state->reader)(reinterpret_cast<char*>(buffer), size);
  if (!got) {
    state->error = std::move(got).error();
    state->failed = true;
    return 0;
  }
  *sizeRead = std::min(*got, size);
  return 1;
}

// Holds one libyaml parser and at most one live event, marked by have_; the destructor releases
// both.
class Decoder {
 public:
  Decoder(std::stop_token stop, const ManifestLimits& limits) : stop_(std::move(stop)), limits_(limits) {
    // ok_ records whether initialisation succeeded; if it did not, the decode methods fail without
    // touching the parser.
    ok_ = yaml_parser_initialize(&parser_) != 0;
  }
  ~Decoder() {
    if (have_) yaml_event_delete(&event_);
    if (ok_) yaml_parser_delete(&parser_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  Result<ManifestMap> decodeString(std::string_view yaml) {
    if (!ok_) return fail("yaml: cannot initialise the parser");
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(yaml.data()), yaml.size());
    return run();
  }

  Result<ManifestMap> decodeReader(const ManifestReader& reader) {
    if (!ok_) return fail("yaml: cannot initialise the parser");
    // The reader is held by address for the callback, so it only has to live through run().
    reader_.reader = &reader;
    yaml_parser_set_input(&parser_, readHandler, &reader_);
    return run();
  }

 private:
  // An empty stream gives an empty map, as does a document whose root is null.
  Result<ManifestMap> run() {
    KV_TRY(next());
    if (type() != YAML_STREAM_START_EVENT) return unexpected("stream start");
    KV_TRY(next());
    ManifestMap entries;
    if (type() == YAML_STREAM_END_EVENT) return entries;
    if (type() != YAML_DOCUMENT_START_EVENT) return unexpected("document start");
    KV_TRY(next());
    if (type() == YAML_MAPPING_START_EVENT) {
      KV_TRY(decodeEntries(entries));
    } else if (!isNull()) {
      return atLine("the manifest is not a mapping");
    }
    // Only the first document counts; what follows it is not read.
    KV_TRY(next());
    // The document must close right after its root value.
    if (type() != YAML_DOCUMENT_END_EVENT) return unexpected("document end");
    return entries;
  }

  Result<void> decodeEntries(ManifestMap& entries) {
    for (;;) {
      KV_TRY(next());
      if (type() == YAML_MAPPING_END_EVENT) return {};
      if (type() != YAML_SCALAR_EVENT) return keyError();
      std::string name = scalar();
      // The line is taken now, because next() replaces event_ with the first event of the value.
      const std::size_t line = event_.start_mark.line + 1;
      // A repeated game name is an error rather than an overwrite.
      auto [it, inserted] = entries.try_emplace(std::move(name));
      if (!inserted) return failf("yaml: line {}: mapping key \"{}\" already defined", line, it->first);
      KV_TRY(next());
      auto game = decodeGame(it->second);
      // Errors inside an entry are tagged with the entry's name.
      if (!game) return failf("{} (entry \"{}\")", game.error(), it->first);
    }
  }

  Result<void> decodeGame(GameManifest& game) {
    return decodeStruct([&](std::string_view key) -> Result<void> {
      if (key == "steam") return decodeSteam(game.Steam);
      if (key == "files") return decodeFiles(game.Files);
      return skipNode();
    });
  }

  Result<void> decodeSteam(SteamManifest& steam) {
    return decodeStruct([&](std::string_view key) -> Result<void> {
      if (key == "id") return decodeId(steam.ID, 0);
      return skipNode();
    });
  }

  // depth counts list levels. Example: a limits_.maxIdDepth of 1 accepts [440, 441] but rejects
  // [[440]]. Items are stored in id.items in order.
  Result<void> decodeId(ManifestId& id, std::size_t depth) {
    switch (type()) {
      case YAML_SCALAR_EVENT:
        classifyScalar(id);
        return {};
      case YAML_SEQUENCE_START_EVENT:
        if (depth >= limits_.maxIdDepth) return atLine("steam id nested too deeply");
        id.kind = ManifestId::Kind::List;
        for (;;) {
          KV_TRY(next());
          if (type() == YAML_SEQUENCE_END_EVENT) return {};
          KV_TRY(decodeId(id.items.emplace_back(), depth + 1));
        }
      case YAML_MAPPING_START_EVENT:
        // A mapping id can never match, but it still has to be consumed.
        id.kind = ManifestId::Kind::Other;
        return skipNode();
      default:
        return valueError();
    }
  }

  Result<void> decodeFiles(std::map<std::string, FileManifest>& files) {
    // A null value, such as "files:" with nothing after it, means no templates.
    if (type() != YAML_MAPPING_START_EVENT) return isNull() ? Result<void>{} : shapeError("a mapping");
    for (;;) {
      KV_TRY(next());
      if (type() == YAML_MAPPING_END_EVENT) return {};
      if (type() != YAML_SCALAR_EVENT) return keyError();
      const std::size_t line = event_.start_mark.line + 1;
      auto [it, inserted] = files.try_emplace(scalar());
      // A repeated template key fails with the line of the repeat.
      if (!inserted) return failf("yaml: line {}: mapping key \"{}\" already defined", line, it->first);
      KV_TRY(next());
      KV_TRY(decodeFile(it->second));
    }
  }

  Result<void> decodeFile(FileManifest& file) {
    return decodeStruct([&](std::string_view key) -> Result<void> {
      if (key == "tags") return decodeTags(file.Tags);
      if (key == "when") return decodeWhen(file.When);
      return skipNode();
    });
  }

  Result<void> decodeTags(std::vector<std::string>& tags) {
    if (type() != YAML_SEQUENCE_START_EVENT) return isNull() ? Result<void>{} : shapeError("a list");
    for (;;) {
      KV_TRY(next());
      if (type() == YAML_SEQUENCE_END_EVENT) return {};
      if (type() != YAML_SCALAR_EVENT) return shapeError("a text");
      // A null list item is kept as an empty tag, which matches neither save nor config.
      tags.push_back(isNull() ? std::string() : scalar());
    }
  }

  Result<void> decodeWhen(std::vector<WhenCondition>& when) {
    if (type() != YAML_SEQUENCE_START_EVENT) return isNull() ? Result<void>{} : shapeError("a list");
    for (;;) {
      KV_TRY(next());
      if (type() == YAML_SEQUENCE_END_EVENT) return {};
      WhenCondition& condition = when.emplace_back();
      KV_TRY(decodeStruct([&](std::string_view key) -> Result<void> {
        if (key == "os") {
          // Only read to choose where a template resolves; an odd value never spoils the document.
          if (type() != YAML_SCALAR_EVENT) return skipNode();
          condition.Os = isNull() ? std::string() : scalar();
          return {};
        }
        // Unlike os, store must be text or null; any other shape fails the whole document.
        if (key != "store") return skipNode();
        if (type() != YAML_SCALAR_EVENT) return shapeError("a text");
        condition.Store = isNull() ? std::string() : scalar();
        return {};
      }));
    }
  }

  // A mapping of named fields (or null, which leaves every field empty). field(key) is called with
  // the value's first event current and must consume the value.
  template <class Field>
  Result<void> decodeStruct(Field&& field) {
    if (type() != YAML_MAPPING_START_EVENT) return isNull() ? Result<void>{} : shapeError("a mapping");
    // Holds the keys seen so far in this mapping and is searched linearly. A repeated key is an
    // error even for fields that are skipped.
    std::vector<std::string> seen;
    for (;;) {
      KV_TRY(next());
      if (type() == YAML_MAPPING_END_EVENT) return {};
      if (type() != YAML_SCALAR_EVENT) return keyError();
      std::string key = scalar();
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
        return atLine(fmt::format("mapping key \"{}\" already defined", key));
      }
      KV_TRY(next());
      KV_TRY(field(key));
      seen.push_back(std::move(key));
    }
  }

  // Consumes the node whose first event is current. Aliases in skipped values are never expanded,
  // so they cost nothing.
  Result<void> skipNode() {
    // A scalar or alias is a single event and is already current, so nothing more is read.
    if (type() != YAML_MAPPING_START_EVENT && type() != YAML_SEQUENCE_START_EVENT) return {};
    // level counts open collections. Events still go through next(), so kMaxNesting and stop
    // polling apply inside skipped values too.
    std::size_t level = 1;
    while (level > 0) {
      KV_TRY(next());
      if (type() == YAML_MAPPING_START_EVENT || type() == YAML_SEQUENCE_START_EVENT) ++level;
      if (type() == YAML_MAPPING_END_EVENT || type() == YAML_SEQUENCE_END_EVENT) --level;
    }
    return {};
  }

  // Example outcomes: plain 440 and 0x1B8 both give Integer "440"; quoted '440' gives Text "440";
  // plain ~ gives Absent; plain true or 1.5 gives Other; a plain hex number over 64 bits gives
  // Other with empty text.
  void classifyScalar(ManifestId& id) {
    const std::string_view value = scalarView();
    const char* tag = reinterpret_cast<const char*>(event_.data.scalar.tag);
    const bool plain = event_.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
    auto setText = [&] {
      id.kind = ManifestId::Kind::Text;
      id.text.assign(value);
    };
    if (tag != nullptr) {
      // The non-specific "!" tag and an explicit str tag both keep the text as written.
      if (std::strcmp(tag, kTagStr) == 0 || std::strcmp(tag, "!") == 0) return setText();
      if (std::strcmp(tag, kTagInt) == 0) {
        // An int tag on text that is no valid integer, or one too large, gives Other.
        id.kind = canonicalInteger(value, id.text) == IntForm::Integer ? ManifestId::Kind::Integer
                                                                       : ManifestId::Kind::Other;
        return;
      }
      if (std::strncmp(tag, kYamlTagPrefix, std::strlen(kYamlTagPrefix)) == 0) {
        id.kind = ManifestId::Kind::Other;
        return;
      }
      return setText();  // a local tag keeps the text
    }
    // Quoted and block scalars are always text, so a quoted "null" or "440" stays a string.
    if (!plain) return setText();
    switch (canonicalInteger(value, id.text)) {
      case IntForm::Integer:
        id.kind = ManifestId::Kind::Integer;
        return;
      case IntForm::TooLarge:
        id.kind = ManifestId::Kind::Other;
        id.text.clear();
        return;
      case IntForm::NotInteger:
        break;
    }
    if (isPlainNull(value)) {
      id.kind = ManifestId::Kind::Absent;
      return;
    }
    if (isPlainBool(value) || isPlainFloat(value)) {
      id.kind = ManifestId::Kind::Other;
      return;
    }
    setText();
  }

  bool isNull() const {
    if (type() != YAML_SCALAR_EVENT) return false;
    const char* tag = reinterpret_cast<const char*>(event_.data.scalar.tag);
    // A quoted "null" is not null, and a tagged scalar is null only with the null tag.
    if (tag != nullptr) return std::strcmp(tag, kTagNull) == 0;
    return event_.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && isPlainNull(scalarView());
  }

  Result<void> next() {
    // Frees the previous event first, so only one event is ever held; any scalarView taken from
    // that event is no longer valid.
    if (have_) {
      yaml_event_delete(&event_);
      have_ = false;
    }
    // Every call counts, failed ones included. With kStopPollEvents at 4096, the token is checked
    // on the 4096th, 8192nd and later requests.
    if (++events_ % kStopPollEvents == 0 && stop_.stop_requested()) return fail("yaml: decoding stopped");
    if (!yaml_parser_parse(&parser_, &event_)) {
      // When the reader failed, the parser's error is replaced by the reader's own message.
      if (reader_.failed) return fail(reader_.error);
      return failf("yaml: line {}: {}", parser_.problem_mark.line + 1,
                   parser_.problem != nullptr ? parser_.problem : "malformed document");
    }
    have_ = true;
    switch (event_.type) {
      case YAML_MAPPING_START_EVENT:
      case YAML_SEQUENCE_START_EVENT:
        // depth_ goes up at each collection start and down at each end, so the limit covers the
        // whole document, skipped parts included.
        if (++depth_ > kMaxNesting) return atLine("document nested too deeply");
        break;
      case YAML_MAPPING_END_EVENT:
      case YAML_SEQUENCE_END_EVENT:
        --depth_;
        break;
      default:
        break;
    }
    return {};
  }

  yaml_event_type_t type() const { return event_.type; }
  std::string_view scalarView() const {
    return {reinterpret_cast<const char*>(event_.data.scalar.value), event_.data.scalar.length};
  }
  std::string scalar() const { return std::string(scalarView()); }

  base::Unexpected<Error> atLine(std::string_view what) const {
    // libyaml's marks count lines from zero; messages count them from one.
    return failf("yaml: line {}: {}", event_.start_mark.line + 1, what);
  }
  base::Unexpected<Error> unexpected(std::string_view expected) const {
    return atLine(fmt::format("expected {}", expected));
  }
  base::Unexpected<Error> keyError() const {
    // Aliases get their own message, because the decoder never resolves them.
    return atLine(type() == YAML_ALIAS_EVENT ? "aliases are not supported here"
                                             : "mapping key is not a text");
  }
  base::Unexpected<Error> valueError() const {
    return atLine(type() == YAML_ALIAS_EVENT ? "aliases are not supported here" : "unexpected value");
  }
  base::Unexpected<Error> shapeError(std::string_view expected) const {
    if (type() == YAML_ALIAS_EVENT) return valueError();
    return atLine(fmt::format("expected {}", expected));
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool ok_ = false;
  bool have_ = false;
  std::size_t depth_ = 0;
  std::size_t events_ = 0;
  ReaderState reader_;
  std::stop_token stop_;
  ManifestLimits limits_;
};

}  // namespace

Result<ManifestMap> decodeManifest(std::string_view yaml, std::stop_token stop,
                                   const ManifestLimits& limits) {
  // Each call builds its own Decoder, which is freed when the call returns.
  Decoder decoder(std::move(stop), limits);
  return decoder.decodeString(yaml);
}

Result<ManifestMap> decodeManifest(const ManifestReader& reader, std::stop_token stop,
                                   const ManifestLimits& limits) {
  Decoder decoder(std::move(stop), limits);
  return decoder.decodeReader(reader);
}

// Integer and Text ids compare by their stored text, so a manifest id of 0x1B8 matches appId
// "440". A list matches if any item does, at any nesting; Absent and Other never match. appId is
// used as given, so "0440" matches no Integer id.
bool matchAppID(const ManifestId& id, std::string_view appId) {
  switch (id.kind) {
    case ManifestId::Kind::Integer:
    case ManifestId::Kind::Text:
      return id.text == appId;
    case ManifestId::Kind::List:
      return std::any_of(id.items.begin(), id.items.end(),
                         [&](const ManifestId& item) { return matchAppID(item, appId); });
    default:
      return false;
  }
}

}  // namespace game
