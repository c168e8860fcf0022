/*
 * Turns the bytes of one framed server response into an ImapResponse that owns both the bytes and
 * the parsed form. The public parse functions all lead to parse_frame and differ in whether they
 * copy the bytes and whether an unreadable untagged response may be passed over. The session's
 * reader uses the skipping form, so one odd response does not end the connection.
 */
#include <fmt/core.h>

#include "imap_parser/parser.h"
#include "mail/imap_client/session.h"

namespace brimlet::mail::imap_client {

// Held on the heap as one block, so the views into `bytes` (short strings included) stay put when the response
// moves.
struct ImapResponse::Owned {
  // Declared first and so destroyed last, after the members that may hold views into it.
  std::string bytes;
  imap_parser::TextStore store;
  imap_parser::Response response;
};

// These are defaulted below Owned because destroying the block needs its complete type.
ImapResponse::ImapResponse() = default;
ImapResponse::ImapResponse(ImapResponse&&) noexcept = default;
ImapResponse& ImapResponse::operator=(ImapResponse&&) noexcept = default;
ImapResponse::~ImapResponse() = default;

std::expected<ImapResponse, std::string> ImapResponse::parse(std::string_view bytes) {
  return parse_frame(std::string(bytes), false);
}

std::expected<ImapResponse, std::string> ImapResponse::parse_or_skip(std::string_view bytes) {
  return parse_frame(std::string(bytes), true);
}

// Takes over the caller's buffer, which spares a large message literal a second copy.
std::expected<ImapResponse, std::string> ImapResponse::parse_or_skip(std::string&& bytes) {
  return parse_frame(std::move(bytes), true);
}

std::expected<ImapResponse, std::string> ImapResponse::parse_frame(std::string bytes, bool skip_unreadable) {
  auto owned = std::make_unique<Owned>();
  // The bytes reach their final place before parsing; moving them afterwards could leave the
  // parsed views dangling.
  owned->bytes = std::move(bytes);
  auto parsed = imap_parser::parse_response(owned->bytes);
  ImapResponse out;
  // The parser must use up the whole frame; bytes left over count as a failure too.
  if (parsed.kind != imap_parser::OutcomeKind::complete || parsed.consumed != owned->bytes.size()) {
    std::string_view whole = owned->bytes;
    // Only an untagged response whose frame is complete can be passed over: anything else (a tagged completion,
    // bytes that are no response at all) leaves the exchange without a sure next step.
    if (!skip_unreadable || !parsed.failed() || !whole.starts_with("* ") || !whole.ends_with("\r\n")) {
      std::string why = parsed.failed() ? parsed.failure.message() : std::string("incomplete response");
      return std::unexpected(fmt::format("during parsing of response: {}", why));
    }
    imap_parser::Response::Unknown unknown;
    // Drops "* " and the final CRLF. The two checks above guarantee at least four bytes, so the
    // length cannot wrap.
    std::string_view rest = whole.substr(2, whole.size() - 4);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // For "* 12 FETCH (X)" the number is 12, the name "FETCH" and the data "(X)". A value such as
    // 4294967296 leaves the number unset, but its digits are still removed.
    if (digits > 0 && digits < rest.size() && rest[digits] == ' ') {
      std::uint64_t n = 0;
      for (char d : rest.substr(0, digits)) n = n * 10 + static_cast<std::uint64_t>(d - '0');
      if (n <= 0xFFFFFFFFULL) unknown.number = static_cast<std::uint32_t>(n);
      rest.remove_prefix(digits + 1);
    }
    const std::size_t space = rest.find(' ');
    unknown.name = rest.substr(0, space);
    unknown.data = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    out.unreadable_ = fmt::format("unreadable {} response: {} at byte {}: {}", unknown.name, parsed.failure.reason,
                                  parsed.failure.position, parsed.failure.excerpt);
    owned->response.value = std::move(unknown);
  } else {
    owned->store = std::move(parsed.store);
    owned->response = std::move(parsed.response);
  }
  // The address is taken before the move below empties the local pointer; the heap block itself
  // stays where it is.
  out.response_ = &owned->response;
  out.owned_ = std::move(owned);
  return out;
}

std::string_view ImapResponse::raw() const { return owned_ ? std::string_view(owned_->bytes) : std::string_view(); }

// Gives up the bytes without a copy. The parsed form is dropped with them, since its views would
// no longer be valid, and the object is then empty: raw() returns nothing and is_tagged() is
// false.
std::string ImapResponse::take_raw() && {
  if (!owned_) return {};
  std::string bytes = std::move(owned_->bytes);
  response_ = nullptr;
  owned_.reset();
  unreadable_.reset();
  return bytes;
}

bool ImapResponse::is_tagged() const {
  return response_ != nullptr && std::holds_alternative<imap_parser::Response::TaggedStatus>(response_->value);
}

bool ImapResponse::is_continuation() const {
  return response_ != nullptr && std::holds_alternative<imap_parser::Response::Continuation>(response_->value);
}

// "A7 NO Mailbox full" with its CRLF gives "NO Mailbox full". A reply with no tagged line yet
// gives an empty string.
std::string CommandReply::server_text() const {
  std::string_view line = tagged.raw();
  if (const auto space = line.find(' '); space != std::string_view::npos) line.remove_prefix(space + 1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace brimlet::mail::imap_client
