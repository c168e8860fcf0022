#pragma once
// The IMAP backend of one account's search: every scope folder searched on the server, at most three at once,
// each folder's progress reported, then the account's completion.
#include <asio/awaitable.hpp>

#include "mail/server_search/reporter.h"
#include "mail/server_search/request.h"
#include "rt/cancellation.h"

namespace brimlet::mail::server_search::imap_run {

asio::awaitable<void> run_imap_search(const SearchReporter& reporter, const SearchDeps& deps,
                                      const SearchRequest& request, rt::CancellationToken cancel);

}  // namespace brimlet::mail::server_search::imap_run
