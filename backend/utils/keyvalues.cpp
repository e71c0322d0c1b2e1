/*
 * Reads key-values text into a tree without recursion. A Lexer turns the text into tokens (braces,
 * text, bracketed conditions, end), and ParseKeyValues takes them two at a time as key and value,
 * keeping a stack of pointers to the sections still open. A value of "{" opens and pushes a new
 * section, a "}" in key position pops one, and any other value becomes a leaf. The lookups child,
 * find and text then walk the finished tree, comparing keys with keyEquals.
 */
#include "utils/keyvalues.h"

#include <cctype>

namespace utils {
namespace {

using base::fail;
using base::failf;

// kEnd is what next() returns once the text is used up, and it keeps returning it on every later
// call.
enum class Kind { kEnd, kOpen, kClose, kText, kCondition };

// line is the line where the token starts; text is filled only for kText and kCondition.
struct Token {
  Kind kind = Kind::kEnd;
  std::string text;
  std::size_t line = 1;
};

bool isSpace(char c) {
  // NUL counts as blank, so a buffer that ends in a NUL byte parses as if the NUL were not there.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\0';
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  base::Result<Token> next() {
    skipBlank();
    Token t;
    t.line = line_;
    // Text that is blank or holds only comments yields kEnd here.
    if (at_ >= text_.size()) return t;
    const char c = text_[at_];
    if (c == '{' || c == '}') {
      ++at_;
      t.kind = c == '{' ? Kind::kOpen : Kind::kClose;
      return t;
    }
    if (c == '"') return quoted(std::move(t));
    // A bare word ends at white space, a quote or a brace.
    const std::size_t start = at_;
    while (at_ < text_.size() && !isSpace(text_[at_]) && text_[at_] != '"' && text_[at_] != '{' &&
           text_[at_] != '}') {
      ++at_;
    }
    t.text.assign(text_.substr(start, at_ - start));
    // A bare word is a condition only when it is at least two characters and bracketed: "[$WIN32]"
    // is skipped later, but "[" or "[a" stay text. Quoted text is never a condition.
    t.kind = t.text.size() >= 2 && t.text.front() == '[' && t.text.back() == ']' ? Kind::kCondition : Kind::kText;
    return t;
  }

 private:
  // A comment stops at its newline without consuming it, so the next pass counts that line. A lone
  // "/" is not a comment and starts a bare word.
  void skipBlank() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '\n') {
        ++line_;
        ++at_;
      } else if (isSpace(c)) {
        ++at_;
      } else if (c == '/' && at_ + 1 < text_.size() && text_[at_ + 1] == '/') {
        const auto nl = text_.find('\n', at_);
        at_ = nl == std::string_view::npos ? text_.size() : nl;
      } else {
        return;
      }
    }
  }

  // t.line stays at the opening quote's line, so the "not closed" error names where the text
  // began, not where it ran out.
  base::Result<Token> quoted(Token t) {
    ++at_;  // the opening quote
    t.kind = Kind::kText;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return t;
      if (c == '\n') ++line_;
      // A backslash as the very last character is kept as a plain character, and the loop then
      // ends without a closing quote.
      if (c != '\\' || at_ >= text_.size()) {
        t.text.push_back(c);
        continue;
      }
      const char e = text_[at_++];
      switch (e) {
        case 'n': t.text.push_back('\n'); break;
        case 't': t.text.push_back('\t'); break;
        case '\\': t.text.push_back('\\'); break;
        case '"': t.text.push_back('"'); break;
        default:  // not an escape: both characters stand
          t.text.push_back('\\');
          t.text.push_back(e);
          // An escaped newline still counts as a line, since the check above saw only the
          // backslash.
          if (e == '\n') ++line_;
      }
    }
    return failf("key-values text is cut: quoted text from line {} is not closed", t.line);
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
};

// The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values, which
// it does not accept.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

// Compares byte by byte after tolower, so only single-byte letters fold; different lengths never
// match.
bool keyEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A linear scan that stops at the first match, so a later sibling with an equal key is never
// returned here.
const KeyValue* KeyValue::child(std::string_view name) const {
  for (const auto& c : children) {
    if (keyEquals(c.key, name)) return &c;
  }
  return nullptr;
}

// An empty path returns this node. A leaf has no children, so any name past a leaf gives nullptr.
const KeyValue* KeyValue::find(std::initializer_list<std::string_view> path) const {
  const KeyValue* at = this;
  for (auto name : path) {
    at = at->child(name);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::string_view KeyValue::text(std::initializer_list<std::string_view> path) const {
  const KeyValue* at = find(path);
  // The view points into the tree's own string and is valid only while that node lives unchanged.
  return at != nullptr && !at->section ? std::string_view(at->value) : std::string_view();
}

base::Result<KeyValue> ParseKeyValues(std::string_view text, const KeyValuesLimits& limits) {
  // The size check comes before any lexing, so an oversized text costs nothing to refuse.
  if (text.size() > limits.maxBytes) {
    return failf("key-values text of {} bytes is over the limit of {} bytes", text.size(), limits.maxBytes);
  }
  KeyValue root;
  root.section = true;
  // Open sections, innermost last. Entries are only ever added to the innermost one, so the
  // pointers to the outer ones stay valid.
  std::vector<KeyValue*> open{&root};
  std::size_t entries = 0;
  Lexer lexer(text);

  // Conditions are dropped wherever they stand, also in key position, so a text holding only
  // "[$X]" parses to an empty root.
  auto nextSkippingConditions = [&lexer]() -> base::Result<Token> {
    for (;;) {
      auto t = lexer.next();
      if (!t || t->kind != Kind::kCondition) return t;
    }
  };

  for (;;) {
    auto key = nextSkippingConditions();
    if (!key) return fail(std::move(key).error());
    if (key->kind == Kind::kEnd) {
      // The root is always on the stack, so open.size() - 1 is the count of unclosed sections: "a
      // { b {" leaves 3 entries and reports 2.
      if (open.size() > 1) return failf("key-values text is cut: {} section(s) not closed", open.size() - 1);
      return root;
    }
    if (key->kind == Kind::kClose) {
      if (open.size() == 1) return failf("key-values text has a \"}}\" without a section at line {}", key->line);
      open.pop_back();
      continue;
    }
    if (key->kind == Kind::kOpen) return failf("key-values text has a section without a key at line {}", key->line);

    // Sections count as entries too, and the count is checked before the value is read: with
    // maxEntries 3, the fourth key fails.
    if (++entries > limits.maxEntries) {
      return failf("key-values text has more than {} entries", limits.maxEntries);
    }
    auto value = nextSkippingConditions();
    if (!value) return fail(std::move(value).error());
    if (value->kind == Kind::kEnd) return failf("key-values text is cut: key at line {} has no value", key->line);
    if (value->kind == Kind::kClose) return failf("key-values text has a key without a value at line {}", key->line);

    KeyValue entry;
    entry.key = std::move(key->text);
    KeyValue& parent = *open.back();
    if (value->kind == Kind::kOpen) {
      // open.size() includes the root, so it equals the depth of the section about to open: with
      // maxDepth 64 the 64th nested "k{" passes at size 64, and the 65th fails at size 65.
      if (static_cast<int>(open.size()) > limits.maxDepth) {
        return failf("key-values text is nested deeper than {} at line {}", limits.maxDepth, value->line);
      }
      entry.section = true;
      parent.children.push_back(std::move(entry));
      // The new section is the last child of the innermost one; nothing is added to
      // parent.children until this child is popped again.
      open.push_back(&parent.children.back());
    } else {
      entry.value = std::move(value->text);
      parent.children.push_back(std::move(entry));
    }
  }
}

}  // namespace utils
