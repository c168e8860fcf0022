// Prints every command of the table with the arguments its body declares, as one JSON array, for the command
// reference (scripts/command-reference.py writes docs/commands.md from it). A table name without a body is printed
// with "registered": false, so that the reference shows it rather than hiding it.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "commands/areas.h"
#include "commands/command_table.h"
#include "commands/registry.h"

namespace {

using brimlet::commands::ArgType;

const char* type_name(ArgType type) {
  switch (type) {
    case ArgType::string: return "string";
    case ArgType::path: return "path";
    case ArgType::line: return "line";
    case ArgType::integer: return "integer";
    case ArgType::unsigned_integer: return "unsigned_integer";
    case ArgType::number: return "number";
    case ArgType::boolean: return "boolean";
    case ArgType::array: return "array";
    case ArgType::object: return "object";
    case ArgType::any: return "any";
  }
  return "any";
}

// A declared argument with its unit, its example and, for a record, its keys.
nlohmann::ordered_json param_json(const brimlet::commands::Param& param) {
  nlohmann::ordered_json out{{"key", std::string(param.key)}, {"type", type_name(param.type)},
                             {"optional", param.optional}};
  if (param.type == ArgType::array && param.element != ArgType::any) out["element"] = type_name(param.element);
  if (!param.note.empty()) out["note"] = std::string(param.note);
  if (!param.example.empty()) out["example"] = nlohmann::ordered_json::parse(param.example);
  if (param.key_count > 0) {
    auto& keys = out["keys"] = nlohmann::ordered_json::array();
    for (const auto& key : param.record()) keys.push_back(param_json(key));
  }
  return out;
}

}  // namespace

int main() {
  using namespace brimlet;
  commands::Registry registry;
  commands::register_all_commands(registry);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& spec : commands::command_table()) {
    nlohmann::ordered_json entry{{"name", std::string(spec.name)},
                         {"subsystem", spec.subsystem},
                         {"kind", spec.kind == commands::CommandKind::synchronous ? "synchronous" : "asynchronous"}};
    const auto* registered = registry.find(spec.name);
    entry["registered"] = registered != nullptr;
    auto params = nlohmann::ordered_json::array();
    if (registered != nullptr)
      for (const auto& param : registered->params) params.push_back(param_json(param));
    entry["params"] = std::move(params);
    out.push_back(std::move(entry));
  }
  std::puts(out.dump(1).c_str());
  return 0;
}
