#include <unordered_map>

#include "commands/command_table.h"

namespace brimlet::commands {

const CommandSpec* find_command(std::string_view name) noexcept {
  // Keys view the static table, so the lookup hashes the caller's bytes in place and compares them exactly.
  static const auto index = [] {
    std::unordered_map<std::string_view, const CommandSpec*> map;
    for (const auto& spec : command_table()) map.emplace(spec.name, &spec);
    return map;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace brimlet::commands
