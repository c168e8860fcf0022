/*
 * Cleans header text in one pass and joins address lists in their given order; both functions are
 * pure and share no state.
 */
#include "mail/mailto/mailto.h"

#include "mime_parser/mail/text_util.h"

namespace brimlet::mail::mailto {

std::string sanitize_header(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The inner loop swallows the rest of the run, so "a\r\n\r\nb" gives "a b" with one space.
    if (text[i] == '\r' || text[i] == '\n') {
      while (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n')) ++i;
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return std::string(mime_parser::mail::trim_unicode_ws(out));
}

std::optional<std::string> join_non_empty(const std::vector<std::string>& entries) {
  if (entries.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out += ", ";
    out += entries[i];
  }
  return out;
}

}  // namespace brimlet::mail::mailto
