#pragma once
// The JSON form of an `IpcError`: an object with "code" and "message", plus "detail" and "params" only when they
// are present (never null). Where another document holds an optional error, write null for an absent one.
#include <nlohmann/json_fwd.hpp>

#include <optional>

#include "error/ipc_error.h"

namespace brimlet::error {

// Found by nlohmann through argument-dependent lookup: `nlohmann::json j = error;`. The ordered form keeps the
// members in their documented order (code, message, detail, params), as the IPC answers and events carry them.
void to_json(nlohmann::json& out, const IpcError& error);
void to_json(nlohmann::ordered_json& out, const IpcError& error);

// Reads the JSON form back (for clients of the IPC socket and tests); nullopt when it is not one.
std::optional<IpcError> ipc_error_from_json(const nlohmann::json& value);

}  // namespace brimlet::error
