#pragma once
// A server search request as one Gmail search query: the words quoted, the subject, the address chips (several
// as an OR group), the dates widened by a day in UTC, the read state and the star. Quotes and backslashes typed
// by the user are dropped, so no text can close a quoted term or add an operator of its own.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/search/request.h"

namespace brimlet::mail::gmail_query {

std::string sanitize(std::string_view text);
std::optional<std::string> non_blank(const std::optional<std::string>& text);
std::optional<std::string> chips_term(std::string_view prefix, const std::optional<std::vector<std::string>>& list);
std::optional<std::string> date_term(std::string_view prefix, const std::optional<std::string>& text, int whole_days);

// The query text ("q"), none when nothing gives a term; with a category word, " in:inbox category:<word>" after it.
std::optional<std::string> build_q(const std::string& query, const mail::search::SearchFilters& filters,
                                   const std::optional<std::string>& category);

}  // namespace brimlet::mail::gmail_query
