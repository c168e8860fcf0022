#include <fmt/core.h>

#include "imap_parser/parser.h"
#include "mail/imap_client/session.h"

namespace brimlet::mail::imap_client {

// Held on the heap as one block, so the views into `bytes` (short strings included) stay put when the response
// moves.
struct ImapResponse::Owned {
  std::string bytes;
  imap_parser::TextStore store;
  imap_parser::Response response;
};

ImapResponse::ImapResponse() = default;
ImapResponse::ImapResponse(ImapResponse&&) noexcept = default;
ImapResponse& ImapResponse::operator=(ImapResponse&&) noexcept = default;
ImapResponse::~ImapResponse() = default;

std::expected<ImapResponse, std::string> ImapResponse::parse(std::string_view bytes) {
  auto owned = std::make_unique<Owned>();
  owned->bytes.assign(bytes);
  auto parsed = imap_parser::parse_response(owned->bytes);
  if (parsed.kind != imap_parser::OutcomeKind::complete || parsed.consumed != owned->bytes.size()) {
    std::string why = parsed.failed() ? parsed.failure.message() : std::string("incomplete response");
    return std::unexpected(fmt::format("during parsing of response: {}", why));
  }
  owned->store = std::move(parsed.store);
  owned->response = std::move(parsed.response);
  ImapResponse out;
  out.response_ = &owned->response;
  out.owned_ = std::move(owned);
  return out;
}

std::string_view ImapResponse::raw() const { return owned_ ? std::string_view(owned_->bytes) : std::string_view(); }

bool ImapResponse::is_tagged() const {
  return response_ != nullptr && std::holds_alternative<imap_parser::Response::TaggedStatus>(response_->value);
}

bool ImapResponse::is_continuation() const {
  return response_ != nullptr && std::holds_alternative<imap_parser::Response::Continuation>(response_->value);
}

std::string CommandReply::server_text() const {
  std::string_view line = tagged.raw();
  if (const auto space = line.find(' '); space != std::string_view::npos) line.remove_prefix(space + 1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace brimlet::mail::imap_client
