#pragma once

// The page's operations by name. Both shells (the window and the loopback test bridge) dispatch
// through one table; it is the only place that knows the JSON shapes of arguments and results.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace app {

// Ordered: results keep the key order the page and the files are specified with.
using Json = nlohmann::ordered_json;

// Takes the call's positional arguments (a JSON array) and returns the JSON result; the error's text
// is what the page's promise is rejected with.
using Operation = std::function<base::Result<Json>(const Json& args)>;

class OperationTable {
 public:
  // Each name once; a second registration of a name is a programming error and replaces nothing.
  bool Register(std::string name, Operation op);

  // An unknown name or arguments that are not an array are refused before any operation runs.
  base::Result<Json> Call(std::string_view name, const Json& args) const;

  bool Has(std::string_view name) const;
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, Operation, std::less<>> ops_;
};

}  // namespace app
