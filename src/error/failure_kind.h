#pragma once
// The kind of a failure a lower layer reported as a keyed text, for answers whose failure may be the server's
// rather than the core's: a sync that could not read a server must not look to the page like a fault of ours.
#include <string>

#include "error/ipc_error.h"

namespace brimlet::error {

// NETWORK for a text keyed "error.network.…" or "error.platform.network.…" (a server that could not be reached or refused what it was asked),
// INTERNAL for every other text; key and detail as `split_keyed_message` gives them.
IpcError from_keyed_failure(std::string text);

}  // namespace brimlet::error
