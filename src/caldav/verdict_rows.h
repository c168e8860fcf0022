#pragma once
// The rows of a resource after a push ended (its answer, its failure, a 412's verdict), written as the push
// machine decides them (push_machine::next_rows), with the resource's unanswered texts: every path that meets an
// outcome (a command's push, a re-push, a move's follow-up, an attendee's answer, the server's rewrite of a resource
// on a request of ours) writes its rows here and nowhere else, so that the same outcome leaves the same row. Each row is written only while it still holds what it was read with.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "caldav/push_machine.h"
#include "caldav/unanswered_put.h"
#include "db/pool.h"
#include "db/sqlite.h"

namespace brimlet::caldav::verdict_rows {

// What the push read of its rows: the versions of the rows it read (id, updated_at), or the version of the one row
// it sent (`version`), or neither (then a row's in-flight mark tells whether an edit came since).
struct ReadRows {
  std::vector<std::pair<std::string, std::string>> rows;
  std::optional<std::string> version;
};

// Where the rows stand after a move: their collection (calendar or address book) and their resource's href.
struct Place {
  std::string collection_id, url;
};

struct Applied {
  std::int64_t taken = 0;    // rows written
  std::int64_t stamped = 0;  // rows read as they were, which took the answer's ETag
};

// On `conn`, in its caller's transaction. `now` is the store's stamp for the rows' version and push time; `text`
// (an acknowledged push only) is the resource text the server took, which the stamped rows then hold; `place`
// (a move only) where the rows stand now.
std::expected<Applied, std::string> apply_on(db::Connection& conn, const unanswered_put::Key& key,
                                             const push_machine::Verdict& verdict, const ReadRows& read,
                                             const std::string& now,
                                             const std::optional<std::string>& text = std::nullopt,
                                             const std::optional<Place>& place = std::nullopt);

// The same in a transaction of its own.
asio::awaitable<std::expected<Applied, std::string>> apply(db::pool::PoolHandle pool, unanswered_put::Key key,
                                                           push_machine::Verdict verdict, ReadRows read,
                                                           std::string now,
                                                           std::optional<std::string> text = std::nullopt);

// The live rows of the other items (UIDs other than `uid`) at the resource `url` of a calendar, which a push of
// `uid` wrote for them too (a resource_landed verdict).
std::expected<Applied, std::string> apply_to_sharers_on(db::Connection& conn, const std::string& calendar_id,
                                                        const std::string& url, const std::string& uid,
                                                        const push_machine::Verdict& verdict, const std::string& now);

// One row (`id`), only while it was not written since the push read it (`updated_at`). Whether it took the verdict.
std::expected<bool, std::string> apply_to_row_on(db::Connection& conn, unanswered_put::Rows rows, const std::string& id,
                                                 const std::string& updated_at, const push_machine::Verdict& verdict);

// The same for one row known by its id, in a transaction of its own, stamped `now`.
asio::awaitable<std::expected<bool, std::string>> apply_to_row(db::pool::PoolHandle pool, unanswered_put::Rows rows,
                                                               std::string id, std::string updated_at,
                                                               push_machine::Verdict verdict, std::string now);

// Every row of the resource `key`. How many took the verdict.
std::expected<std::int64_t, std::string> apply_to_resource_on(db::Connection& conn, const unanswered_put::Key& key,
                                                              const push_machine::Verdict& verdict);

}  // namespace brimlet::caldav::verdict_rows
