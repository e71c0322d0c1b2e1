/*
 * Runs the page's calls by name and converts their JSON arguments. checkJsonDepth bounds nesting
 * on the raw text. The Arg specializations turn each argument into a C++ value and name the
 * failing one as "args[n]". OperationTable maps each name to an operation and an optional text
 * form. run finds the name, requires an argument array and turns a thrown exception into a failed
 * result. CallText uses the text form when one exists, else encodes the JSON answer.
 */
#include "app/operations.h"

#include <exception>

#include "app/json_text.h"
#include "base/json_scan.h"

namespace app {

// Counts brackets outside strings and stops at the first opening one past limit: with limit 2,
// "[[[" fails while "[[]][[]]" passes, since depth drops back between groups.
base::Result<void> checkJsonDepth(std::string_view text, int limit) {
  int depth = 0;
  bool deep = false;
  base::scanJsonOutsideStrings(text, [&](std::size_t, char c) {
    if (c == '[' || c == '{') {
      // Once set, deep stays true because returning false ends the scan.
      deep = ++depth > limit;
    } else if (c == ']' || c == '}') {
      --depth;
    }
    return !deep;
  });
  if (deep) return base::failf(base::ErrorKind::kInvalidArgument, "call is nested deeper than {} levels", limit);
  return {};
}

base::Result<std::string> Arg<std::string>::from(std::string_view op, std::size_t n, const Json& v) {
  if (!v.is_string()) return base::failInvalidf(fmt::format("args[{}]", n), "{}: argument {} must be a string", op, n);
  return v.get<std::string>();
}

base::Result<std::vector<std::string>> Arg<std::vector<std::string>>::from(std::string_view op, std::size_t n,
                                                                           const Json& v) {
  std::vector<std::string> out;
  // The page may send an empty list as null.
  if (v.is_null()) return out;
  if (!v.is_array()) return base::failInvalidf(fmt::format("args[{}]", n), "{}: argument {} must be a list of strings", op, n);
  for (const auto& item : v) {
    if (!item.is_string()) return base::failInvalidf(fmt::format("args[{}]", n), "{}: argument {} must be a list of strings", op, n);
    out.push_back(item.get<std::string>());
  }
  return out;
}

base::Result<bool> Arg<bool>::from(std::string_view op, std::size_t n, const Json& v) {
  if (!v.is_boolean()) return base::failf("{}: argument {} must be true or false", op, n);
  return v.get<bool>();
}

base::Result<std::int64_t> Arg<std::int64_t>::from(std::string_view op, std::size_t n, const Json& v) {
  if (v.is_number_integer()) {
    // An unsigned value above INT64_MAX would not fit the signed result, so it is refused instead
    // of converted.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return base::failInvalidf(fmt::format("args[{}]", n), "{}: argument {} is out of range", op, n);
    }
    return v.get<std::int64_t>();
  }
  // A JavaScript number with no fraction is an integer, whatever the encoder wrote.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Only whole values inside about ±9.2e18 are taken: 3.0 gives 3, while 3.5 falls through to
    // the error below.
    if (d == static_cast<double>(static_cast<std::int64_t>(d)) && d > -9.2e18 && d < 9.2e18) {
      return static_cast<std::int64_t>(d);
    }
  }
  return base::failInvalidf(fmt::format("args[{}]", n), "{}: argument {} must be an integer", op, n);
}

bool OperationTable::Register(std::string name, Operation op) {
  // emplace leaves an existing entry in place, so a duplicate name returns false and keeps the
  // first operation.
  return ops_.emplace(std::move(name), Entry{std::move(op), {}}).second;
}

bool OperationTable::RegisterText(std::string_view name, Operation text) {
  auto it = ops_.find(name);
  // A text form attaches only to a name already registered, and only once; a second attempt
  // returns false.
  if (it == ops_.end() || it->second.text) return false;
  it->second.text = std::move(text);
  return true;
}

template <class Get>
base::Result<Json> OperationTable::run(std::string_view name, const Json& args, Get get) const {
  auto it = ops_.find(name);
  if (it == ops_.end()) return base::failf(base::ErrorKind::kNotFound, "unknown method {}", name);
  if (!args.is_array()) return base::failInvalidf("args", "{}: arguments must be an array", name);
  try {
    return get(it->second)(args);
  } catch (const std::exception& e) {
    // An operation's fault stays inside the call.
    return base::failf("{}: {}", name, e.what());
  }
}

base::Result<Json> OperationTable::Call(std::string_view name, const Json& args) const {
  return run(name, args, [](const Entry& e) -> const Operation& { return e.value; });
}

base::Result<std::string> OperationTable::CallText(std::string_view name, const Json& args) const {
  bool written = false;
  // written records which form ran, so the answer is read as a ready string only when the text
  // form produced it.
  auto answer = run(name, args, [&written](const Entry& e) -> const Operation& {
    written = static_cast<bool>(e.text);
    return written ? e.text : e.value;
  });
  if (!answer) return base::fail(answer.error());
  // The text form's answer is a JSON string holding finished text, moved out without being encoded
  // again.
  if (written) return std::move(answer->get_ref<std::string&>());
  return encodeJson(*answer);
}

bool OperationTable::Has(std::string_view name) const { return ops_.find(name) != ops_.end(); }

std::vector<std::string> OperationTable::Names() const {
  std::vector<std::string> names;
  names.reserve(ops_.size());
  for (const auto& [name, op] : ops_) names.push_back(name);
  return names;
}

}  // namespace app
