#pragma once
// A feed download's failure as the web UI sees it: three keys, and a detail that says what went wrong.
#include "error/ipc_error.h"
#include "subscription/ics_fetcher.h"

namespace brimlet::subscription::manager {

error::IpcError map_fetch_error(ics_fetcher::FetchError error);

// "404 Not Found"; the number alone for a status without a known phrase.
std::string http_status_text(int status);

}  // namespace brimlet::subscription::manager
