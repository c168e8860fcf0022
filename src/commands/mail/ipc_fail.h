#pragma once
// The folder commands answer IpcError, not the command layer's CommandError, so they need their own `fail`; being
// in brimlet::commands::mail it hides the layer's one for them.
#include <expected>
#include <utility>

#include "error/ipc_error.h"

namespace brimlet::commands::mail {

inline std::unexpected<error::IpcError> fail(error::IpcError e) { return std::unexpected(std::move(e)); }

}  // namespace brimlet::commands::mail
