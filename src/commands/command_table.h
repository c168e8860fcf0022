#pragma once
// The fixed table of application command names. A name outside it is not a command, whatever is registered.
#include <span>
#include <string_view>

namespace brimlet::commands {

enum class CommandKind { synchronous, asynchronous };

struct CommandSpec {
  std::string_view name;
  int subsystem;  // the subsystem that serves the command
  CommandKind kind;
};

std::span<const CommandSpec> command_table() noexcept;

// The table entry whose name is byte for byte equal to `name` (case matters, nothing trimmed); null otherwise.
const CommandSpec* find_command(std::string_view name) noexcept;

}  // namespace brimlet::commands
