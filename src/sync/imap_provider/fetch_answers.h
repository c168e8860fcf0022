#pragma once
// Small FETCH answers that carry no header: (UID, INTERNALDATE) and (UID, RFC822.SIZE) pairs.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mail/imap_client/session.h"

namespace brimlet::sync::imap_provider {

// Every answer with a non-zero UID, its INTERNALDATE as RFC 3339 (nothing when absent).
std::vector<std::pair<std::uint32_t, std::optional<std::string>>> dated_uids(
    std::span<const mail::imap_client::ImapResponse> responses);
// Every answer with both a non-zero UID and a non-zero size.
std::vector<std::pair<std::uint32_t, std::uint64_t>> uid_sizes(
    std::span<const mail::imap_client::ImapResponse> responses);

}  // namespace brimlet::sync::imap_provider
