#pragma once
// What a command body answers: a JSON result, or an error that is either a plain text (argument and framework
// refusals) or an IpcError object in its JSON form.
#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "error/ipc_error.h"
#include "error/ipc_error_json.h"

namespace brimlet::commands {

struct CommandError {
  // A JSON string (text error) or an IpcError object, its members in their documented order up to the socket.
  nlohmann::ordered_json value;

  static CommandError text(std::string message) { return CommandError{nlohmann::ordered_json(std::move(message))}; }
  static CommandError ipc(const error::IpcError& error) {
    nlohmann::ordered_json object;
    to_json(object, error);
    return CommandError{std::move(object)};
  }
};

// Results keep their members in the order they were built, up to the socket: records with a fixed member order
// build their objects as ordered_json; a plain nlohmann::json converts (its members sorted, as before).
using Outcome = std::expected<nlohmann::ordered_json, CommandError>;

// For bodies: `return fail(error::IpcError::not_found("error.x.y"));`.
inline std::unexpected<CommandError> fail(const error::IpcError& error) { return std::unexpected(CommandError::ipc(error)); }

}  // namespace brimlet::commands
