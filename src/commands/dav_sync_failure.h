#pragma once
// The answer of a user's CalDAV or CardDAV sync whose pass failed before its answer was due: the failure as it is,
// naming in its params what the pass never reached, as an answer at the bound names it ("server URL" for a server
// that never completed a TLS handshake, "local changes to URL" for a re-push still under way).
#include <string>

#include "caldav/user_sync.h"
#include "error/ipc_error.h"

namespace brimlet::commands {

// `params.unreached`: the snapshot's names joined by "; " (absent when the pass reached everything it began).
error::IpcError failed_sync_answer(std::string failure_text, const caldav::PassProgress::Snapshot& progress);

}  // namespace brimlet::commands
