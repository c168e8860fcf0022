/*
 * Checks the sender a compose request names and reads stored address lists, failing on a blank
 * sender but not on an unreadable list.
 */
#include "mail/outbox/addresses.h"

#include "mime_parser/mail/text_util.h"

namespace brimlet::mail::outbox {

std::expected<std::optional<compose::AddrEntry>, std::string> effective_from(const compose::ComposeRequest& request) {
  if (!request.from) return std::optional<compose::AddrEntry>();
  // Trimming serves the check alone; the returned entry keeps its surrounding whitespace.
  if (mime_parser::mail::trim_unicode_ws(request.from->email).empty())
    return std::unexpected(std::string("error.mail.compose_failed: from 이메일이 비어 있음"));
  return request.from;
}

std::vector<compose::AddrEntry> parse_addr_json(const std::optional<std::string>& text) {
  if (!text) return {};
  auto list = compose::read_addr_list_text(*text);
  return list ? std::move(*list) : std::vector<compose::AddrEntry>();
}

}  // namespace brimlet::mail::outbox
