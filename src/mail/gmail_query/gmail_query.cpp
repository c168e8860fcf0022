/*
 * Builds one Gmail query string out of a keyword and a set of filters. build_q collects terms from
 * the helpers and joins them with spaces; a helper answers none when its input is absent or
 * nothing is left after cleaning, and that term is left out. Keyword, subject and chips go through
 * sanitize before they are put between double quotes.
 */
#include "mail/gmail_query/gmail_query.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>

#include "mime_parser/mail/message_date.h"

namespace brimlet::mail::gmail_query {
namespace {

// The words of `text` split at runs of Unicode white space.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::string word;
  for (int32_t at = 0; at < length;) {
    const int32_t start = at;
    UChar32 c;
    // U8_NEXT moves `at` past one whole code point, so `start` to `at` covers all its bytes. An
    // ill-formed sequence gives a negative `c`; its bytes stay in the word.
    U8_NEXT(s, at, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is emptied before the next word starts.
      word.clear();
      continue;
    }
    word.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

}  // namespace

std::string sanitize(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text)
    if (c != '"' && c != '\\') kept += c;
  // Trimming comes last because dropping a quote can expose blanks at either end.
  return mail::search::trim(kept);
}

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string clean = sanitize(*text);
  if (clean.empty()) return std::nullopt;
  return clean;
}

std::optional<std::string> chips_term(std::string_view prefix, const std::optional<std::vector<std::string>>& list) {
  auto kept = mail::search::SearchFilters::non_blank(list);
  if (!kept) return std::nullopt;
  std::vector<std::string> terms;
  for (const auto& entry : *kept) {
    std::string value = sanitize(entry);
    // An entry made only of quotes or backslashes passes the blank filter above but is empty by
    // now.
    if (!value.empty()) terms.push_back(fmt::format("{}:\"{}\"", prefix, value));
  }
  if (terms.empty()) return std::nullopt;
  if (terms.size() == 1) return terms.front();
  // Entries a and b under "from" give {from:"a" from:"b"}, which Gmail reads as OR. The braces
  // stay outside the format string, where they would mark a placeholder.
  return "{" + fmt::format("{}", fmt::join(terms, " ")) + "}";
}

std::optional<std::string> date_term(std::string_view prefix, const std::optional<std::string>& text, int whole_days) {
  auto clean = non_blank(text);
  if (!clean) return std::nullopt;
  auto parsed = mime_parser::mail::parse_rfc3339(*clean);
  if (!parsed) return std::nullopt;
  const std::chrono::sys_seconds instant{std::chrono::seconds(parsed->unix_seconds + std::int64_t{whole_days} * 86400)};
  // floor also picks the right day before 1970. With `whole_days` -1, 2024-03-01T05:00:00Z becomes
  // 2024/02/29.
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(instant)};
  return fmt::format("{}:{:04}/{:02}/{:02}", prefix, static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

std::optional<std::string> build_q(const std::string& query, const mail::search::SearchFilters& filters,
                                   const std::optional<std::string>& category) {
  std::vector<std::string> terms;
  if (auto keyword = non_blank(query)) {
    std::vector<std::string> quoted;
    // Each word gets its own quotes, so the words need not stand side by side in a message.
    for (auto& word : words_of(*keyword)) quoted.push_back("\"" + word + "\"");
    terms.push_back(fmt::format("{}", fmt::join(quoted, " ")));
  }
  if (auto subject = non_blank(filters.subject)) terms.push_back("subject:\"" + *subject + "\"");
  if (auto from = chips_term("from", filters.from)) terms.push_back(*from);
  if (auto to = chips_term("to", filters.to)) terms.push_back(*to);
  if (auto after = date_term("after", filters.date_after, -1)) terms.push_back(*after);
  if (auto before = date_term("before", filters.date_before, 1)) terms.push_back(*before);
  if (filters.read_status == mail::search::ReadStatus::read) terms.push_back("is:read");
  if (filters.read_status == mail::search::ReadStatus::unread) terms.push_back("is:unread");
  if (filters.is_flagged == true) terms.push_back("is:starred");
  // Tested before the category is added, so a category alone gives no query.
  if (terms.empty()) return std::nullopt;
  std::string q = fmt::format("{}", fmt::join(terms, " "));
  if (category) q += " in:inbox category:" + *category;
  return q;
}

}  // namespace brimlet::mail::gmail_query
