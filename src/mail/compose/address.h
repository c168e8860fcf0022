#pragma once
// Mailboxes of outgoing mail and the ids that tie a message into its thread.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/compose/request.h"

namespace brimlet::mail::compose {

struct Mailbox {
  std::optional<std::string> name;  // any text; written quoted or as encoded words, never read as address syntax
  std::string address;
  friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

// Why an address text is not a mailbox address: "Missing domain or user", "Invalid email user" or "Invalid email
// domain"; none when it is one. The text is split at its last "@" and not trimmed.
std::optional<std::string_view> address_fault(std::string_view address);

// One entry as a mailbox, or "error.mail.compose_failed: addr " + email + " " + reason. The name is kept
// untrimmed, and only when it is not blank.
std::expected<Mailbox, std::string> parse_mailbox(const AddrEntry& entry);

// A bare address or a display name followed by an address in angle brackets (the Reply-To setting); the error is
// the reason.
std::expected<Mailbox, std::string> parse_mailbox_text(std::string_view text);

// A random UUID (lower case), "@" and the sender's domain ("localhost" when it has none). No angle brackets.
std::string generate_message_id(std::string_view from_address);

// The white-space separated tokens of an In-Reply-To or References value, as written.
std::vector<std::string_view> split_id_tokens(std::string_view text);

// A References value for the backend mail services: tokens kept as written, repeats and empty ids dropped, at
// most the first and the last 49.
std::optional<std::vector<std::string>> references_for_api(const std::optional<std::string>& references);

}  // namespace brimlet::mail::compose
