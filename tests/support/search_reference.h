#pragma once
// The local search statements exactly as first written down (one "?" per id, the page, count and target statements
// over the index as they stand, the sender and recipient filters over rendered addresses), kept as the yardstick
// for the store's own search: the search differential test and the list benchmark run both on one database.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mail/search/request.h"
#include "support/list_reference.h"

namespace brimlet::testing::reference {

// Nothing when there is nothing to search (the caller answers empty or 0 without a statement).
std::optional<Stmt> search_page_sql(const mail::search::SearchThreadRequest& request);
std::optional<Stmt> search_count_sql(const mail::search::SearchThreadRequest& request);
std::optional<Stmt> search_targets_sql(const mail::search::SearchThreadRequest& request, bool whole_thread);
// The conversation targets of a list: a whole-scope conversation statement expanded into its messages.
Stmt list_conversation_targets_sql(const Stmt& whole_scope, bool whole_thread);
std::string thread_targets_select(bool whole_thread);

}  // namespace brimlet::testing::reference
