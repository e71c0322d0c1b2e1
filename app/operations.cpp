#include "app/operations.h"

#include <exception>

namespace app {

bool OperationTable::Register(std::string name, Operation op) {
  return ops_.emplace(std::move(name), std::move(op)).second;
}

base::Result<Json> OperationTable::Call(std::string_view name, const Json& args) const {
  auto it = ops_.find(name);
  if (it == ops_.end()) return base::failf("unknown method {}", name);
  if (!args.is_array()) return base::failf("{}: arguments must be an array", name);
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    // An operation's fault stays inside the call.
    return base::failf("{}: {}", name, e.what());
  }
}

bool OperationTable::Has(std::string_view name) const { return ops_.find(name) != ops_.end(); }

std::vector<std::string> OperationTable::Names() const {
  std::vector<std::string> names;
  names.reserve(ops_.size());
  for (const auto& [name, op] : ops_) names.push_back(name);
  return names;
}

}  // namespace app
