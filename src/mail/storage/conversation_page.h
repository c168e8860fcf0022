#pragma once
// One page of the conversation view: one row per (folder, thread) from the `conversation` view, cut to the page
// first, with the thread marks then computed for the page's rows only.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mail/storage/list_query.h"

namespace brimlet::mail::storage {

// Whether a message (alias) counts in a folder (folder expression: a column or "?") when copies in the hidden
// folder types are left out: it lies in the folder, or in some folder and in none of the hidden types.
std::string thread_visible_clause(std::string_view alias, std::string_view folder_expr,
                                  std::span<const list_query::HiddenThreadType> hidden);

// Whether a thread message t counts for the listed folder p.folder_id.
std::string conversation_counting_rule(const list_query::ListQuery& query);

std::string conversation_page_sql(std::string_view folder_condition, std::string_view extra_condition,
                                  bool has_cursor, const list_query::ListQuery& query);

// Binds: folder values; cursor; category ordinals; retained ids (with "unread"); page limit.
list_query::RowsStmt conversation_page_stmt(std::string sql, std::span<const std::string> folder_values,
                                            const std::optional<list_query::PageCursor>& cursor,
                                            std::span<const std::int64_t> categories,
                                            const list_query::ListQuery& query);

}  // namespace brimlet::mail::storage
