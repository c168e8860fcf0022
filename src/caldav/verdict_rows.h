#pragma once
// The rows of a resource after a 412's verdict, written as the push machine decides them
// (push_machine::next_rows) on the caller's connection, with the resource's unanswered texts: every path that meets
// the verdict (a command's push, a re-push) writes its rows here, so that the same judgement leaves the same row.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "caldav/push_machine.h"
#include "caldav/unanswered_put.h"
#include "db/sqlite.h"

namespace brimlet::caldav::verdict_rows {

// One row (`id`), only while it was not written since the push read it (`updated_at`). Whether it took the verdict.
std::expected<bool, std::string> apply_to_row_on(db::Connection& conn, unanswered_put::Rows rows, const std::string& id,
                                                 const std::string& updated_at, const push_machine::Verdict& verdict);

// Every row of the resource `key`. How many took the verdict.
std::expected<std::int64_t, std::string> apply_to_resource_on(db::Connection& conn, const unanswered_put::Key& key,
                                                              const push_machine::Verdict& verdict);

}  // namespace brimlet::caldav::verdict_rows
