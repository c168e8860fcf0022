#pragma once
// What a failed Google write says about the server's state.
#include "gmail/error.h"

namespace brimlet::gmail {

// Whether a write that failed so may have been carried out all the same: its answer was lost mid-transfer, could
// not be read as what was written, or said the server gave up (a 5xx, or 408 for a request it stopped waiting for).
// Such a create must not be sent again before the server is searched for what it made.
bool write_may_have_landed(const GmailError& error);

}  // namespace brimlet::gmail
