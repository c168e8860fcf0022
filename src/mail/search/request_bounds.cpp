/*
 * Checks a decoded request against fixed bounds and returns the first violation as a validation
 * error, or nothing. Text checks look for a NUL and then count code points, list checks limit the
 * number of entries before looking into them, and each refusal is built by one helper so that its
 * detail and params have the same form.
 */
#include "mail/search/request_bounds.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace brimlet::mail::search {
namespace {

// The params carry "limit" only when a number was exceeded or not reached; a NUL refusal passes
// nullopt and leaves them unset.
error::IpcError refused(std::string detail, std::optional<std::size_t> limit,
                        std::string_view key = kSearchRefusedKey) {
  auto error = error::IpcError::validation_with_detail(std::string(key), std::move(detail));
  if (limit) error.params = error::IpcError::Params{{"limit", std::to_string(*limit)}};
  return error;
}

// Code points and white-space separated terms, counted the way the query is split.
struct TextShape {
  std::size_t chars = 0;
  std::size_t terms = 0;
};
TextShape shape_of(std::string_view text) {
  TextShape out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  bool in_term = false;
  // U8_NEXT advances i itself. A term is counted where a non-space follows a space or the start:
  // "a  bc" gives 5 chars and 2 terms. Ill-formed bytes give a negative c and count as part of a
  // term.
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    ++out.chars;
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (!space && !in_term) ++out.terms;
    in_term = !space;
  }
  return out;
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::optional<error::IpcError> check_text(std::string_view text, std::string_view what,
                                          std::string_view key = kSearchRefusedKey) {
  if (holds_nul(text)) return refused(fmt::format("{} holds a NUL character", what), std::nullopt, key);
  const auto shape = shape_of(text);
  // The bound is inclusive and in code points, not bytes: 512 two-byte letters pass.
  if (shape.chars > kMaxQueryChars)
    return refused(fmt::format("{} holds {} characters, at most {}", what, shape.chars, kMaxQueryChars),
                   kMaxQueryChars, key);
  return std::nullopt;
}

// With texts set, each entry gets the full text check, its length measured on its own; otherwise,
// as for ids, only a NUL is refused. The size test comes first, so an oversized list is refused
// without scanning its entries.
std::optional<error::IpcError> check_list(const std::optional<std::vector<std::string>>& list, std::string_view what,
                                          std::size_t limit, bool texts) {
  if (!list) return std::nullopt;
  if (list->size() > limit)
    return refused(fmt::format("{} holds {} entries, at most {}", what, list->size(), limit), limit);
  for (const auto& entry : *list) {
    if (texts) {
      if (auto bad = check_text(entry, what)) return bad;
    } else if (holds_nul(entry)) {
      return refused(fmt::format("{} holds a NUL character", what), std::nullopt);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<error::IpcError> check_query_text(std::string_view text, std::string_view what, std::string_view key) {
  return check_text(text, what, key);
}

std::optional<error::IpcError> check_search_request(const SearchThreadRequest& request) {
  if (auto bad = check_text(request.query, "the query")) return bad;
  // The term bound is needed beside the character bound: 33 single letters separated by spaces are
  // only 65 characters, yet exceed 32 terms.
  if (const auto terms = shape_of(request.query).terms; terms > kMaxQueryTerms)
    return refused(fmt::format("the query holds {} terms, at most {}", terms, kMaxQueryTerms), kMaxQueryTerms);
  if (auto bad = check_list(request.account_ids, "account_ids", kMaxFilterEntries, false)) return bad;
  if (auto bad = check_list(request.server_match_ids, "server_match_ids", kMaxServerMatchIds, false)) return bad;
  if (!request.filters) return std::nullopt;
  const auto& f = *request.filters;
  if (auto bad = check_list(f.from, "filters.from", kMaxFilterEntries, true)) return bad;
  if (auto bad = check_list(f.to, "filters.to", kMaxFilterEntries, true)) return bad;
  if (auto bad = check_list(f.folder_ids, "filters.folder_ids", kMaxFilterEntries, false)) return bad;
  if (f.subject)
    if (auto bad = check_text(*f.subject, "filters.subject")) return bad;
  return std::nullopt;
}

// Here key names the checked field in the detail, while the error key is fixed. A request of 0 is
// refused with limit "1", which is a minimum, unlike the other limits.
std::optional<error::IpcError> check_page_size(std::int64_t requested, std::string_view key) {
  if (requested >= 1) return std::nullopt;
  return refused(fmt::format("{} is {}, at least 1", key, requested), 1, kPageSizeRefusedKey);
}

}  // namespace brimlet::mail::search
