#pragma once
// What a search request may ask before any statement is built. The page names the query and the filter lists, and
// both turn into work: a term of the query becomes an index phrase (whose cost grows with the square of its
// length) and its three-character pieces, each sender or recipient an OR branch of the statement. A request past
// these bounds is refused as VALIDATION with the bound in its params ("limit"), never run part-way.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "error/ipc_error.h"
#include "mail/search/request.h"

namespace brimlet::mail::search {

// Far beyond what anyone types into a search field; a term at the bound searches in a few milliseconds.
inline constexpr std::size_t kMaxQueryChars = 512;
inline constexpr std::size_t kMaxQueryTerms = 32;
// Senders, recipients, folders or accounts in one list of a request.
inline constexpr std::size_t kMaxFilterEntries = 100;
// Message ids the server search found, passed back for one local search.
inline constexpr std::size_t kMaxServerMatchIds = 10'000;

inline constexpr std::string_view kSearchRefusedKey = "error.mail.search_invalid_request";
inline constexpr std::string_view kPageSizeRefusedKey = "error.mail.invalid_page_size";

// Any text a caller asks to be searched for (mail, contacts, recipients) meets the same bound: refused under `key`
// when it holds a NUL or more than kMaxQueryChars characters, `what` naming it in the detail.
inline constexpr std::string_view kQueryRefusedKey = "error.validation.invalid_query";
std::optional<error::IpcError> check_query_text(std::string_view text, std::string_view what,
                                                std::string_view key = kQueryRefusedKey);

// The refusal, or nothing when the request is within bounds. A NUL in any text is refused too: the index reads
// it as the end of a phrase, and a LIKE pattern would stop there.
std::optional<error::IpcError> check_search_request(const SearchThreadRequest& request);

// The page size of a page of results: below 1 is refused (a page of nothing or of one row is never what was
// meant); above the largest page the caller clamps as before.
std::optional<error::IpcError> check_page_size(std::int64_t requested, std::string_view key);

}  // namespace brimlet::mail::search
