#pragma once
// A walked search page tests messages one by one against the whole index expression: for a long term that reads
// a dozen of the index's token lists per message, most of them held by nearly every message (an address's domain).
// A message the expression matches holds each piece of its terms, so a test of the rarest piece first is the same
// test, only cheaper for the messages it turns away.
#include <expected>

#include "db/sqlite.h"
#include "mail/search/query.h"

namespace brimlet::mail::search {

// Puts a test of the piece held by the fewest of the newest indexed messages in front of the member test, when
// that piece turns away at least half of them; otherwise leaves the test as it is.
std::expected<void, db::DbError> narrow_member_test(db::Connection& conn, FtsFragments& fts);

}  // namespace brimlet::mail::search
