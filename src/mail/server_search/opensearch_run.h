#pragma once
// The search-service backend: one page of hits asked for, tied to local messages, the missing ones fetched over
// one IMAP session, and the session's whole picture reported; further pages on demand.
#include <asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mail/server_search/paging.h"
#include "mail/server_search/reporter.h"
#include "mail/server_search/request.h"
#include "rt/cancellation.h"

namespace brimlet::mail::server_search::opensearch_run {

// The session after one page's consumed hits: what the update of a page does with the hits it received, the final
// resolution (consumed pair -> message id) and the answer's total. Pure.
struct PageUpdate {
  std::uint64_t received = 0;
  std::uint64_t added = 0;
  std::uint64_t saved = 0;
  std::uint64_t unmapped = 0;  // of this page's own hits
  std::uint64_t total = 0;
};
void consume_hits(paging::PagingSession& session, const std::vector<std::pair<std::string, std::uint32_t>>& hits,
                  PageUpdate& update);
void update_session(paging::PagingSession& session, const PageUpdate& update,
                    const std::map<std::pair<std::string, std::uint32_t>, std::string>& by_pair);

// True when the page ended with its completion; false after a reported failure or a cancellation.
asio::awaitable<bool> run_opensearch_page(const SearchReporter& reporter, const SearchDeps& deps,
                                          paging::PagingSession& session, rt::CancellationToken cancel);

// The first page of a search: the session to page on from when the page succeeded.
asio::awaitable<std::optional<paging::PagingSession>> run_opensearch_search(const SearchReporter& reporter,
                                                                            const SearchDeps& deps,
                                                                            const SearchRequest& request,
                                                                            rt::CancellationToken cancel);

}  // namespace brimlet::mail::server_search::opensearch_run
