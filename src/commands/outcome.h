#pragma once
// What a command body answers: a JSON result, or an error that is either a plain text (argument and framework
// refusals) or an IpcError object in its JSON form.
#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace brimlet::commands {

struct CommandError {
  nlohmann::json value;  // a JSON string (text error) or an IpcError object

  static CommandError text(std::string message) { return CommandError{nlohmann::json(std::move(message))}; }
  // `error_object` is the IpcError's JSON form ({"code","message",["detail"],["params"]}).
  static CommandError ipc(nlohmann::json error_object) { return CommandError{std::move(error_object)}; }
};

using Outcome = std::expected<nlohmann::json, CommandError>;

}  // namespace brimlet::commands
