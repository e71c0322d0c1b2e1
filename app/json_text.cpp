/*
 * Writes the JSON text both bridges send. encodeJson dumps with ASCII escaping and replacement of
 * invalid UTF-8. appendJsonString writes the same bytes for one string without building a value.
 */
#include "app/json_text.h"

namespace app {

std::string encodeJson(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  // A string with any byte from 0x7f up goes through the encoder whole; the fast path below sees
  // only bytes under 0x7f.
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x7f) break;
  }
  if (i < s.size()) {
    // Beyond ASCII the encoder's own UTF-8 decoding (and its replacement of faults) decides.
    out += encodeJson(Json(std::string(s)));
    return;
  }
  out += '"';
  std::size_t run = 0;  // start of the bytes that need no escape
  for (i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // run marks where the pending plain bytes start, and each escape first flushes them. For
    // example, a"b appends a, then the escaped quote, then b at the end.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    out += '\\';
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '\b': out += 'b'; break;
      case '\t': out += 't'; break;
      case '\n': out += 'n'; break;
      case '\f': out += 'f'; break;
      case '\r': out += 'r'; break;
      default:
        out += "u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace app
