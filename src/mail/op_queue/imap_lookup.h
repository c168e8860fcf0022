#pragma once
// Finding messages on the server by their Message-ID without one command per message: OR-combined HEADER
// searches, then a read-back of the Message-ID header of every candidate, because a HEADER search matches
// substrings and would also find a message whose Message-ID merely contains the one sought.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap_client/session.h"

namespace brimlet::mail::op_queue::lookup {

// Message-IDs per OR-combined search; keeps each command line short.
inline constexpr std::size_t kIdsPerSearch = 50;

// A UID set in ranges ("1:3,7"), ascending and without duplicates; empty for no UIDs.
std::string uid_set_text(std::vector<std::uint32_t> uids);
// Chunks of at most `per_set` UIDs, each as a range set.
std::vector<std::string> uid_sets(std::vector<std::uint32_t> uids, std::size_t per_set);

// The comparable form of a Message-ID (blanks and angle brackets stripped); none when it cannot be searched for.
std::optional<std::string> clean_message_id(std::string_view raw);
// The Message-ID in a fetched header block ("Message-ID: <x>", folded or not, any letter case), cleaned.
std::optional<std::string> message_id_in_header(std::string_view header);
// HEADER "Message-ID" "a", nested ORs for several; tokens must be cleaned.
std::string or_header_query(std::span<const std::string> tokens);

// Cleaned Message-ID to the UIDs whose header equals it exactly, ascending, in the selected mailbox.
using ExactMatches = std::map<std::string, std::vector<std::uint32_t>>;
asio::awaitable<std::expected<ExactMatches, std::string>> find_exact(imap_client::ImapSession& session,
                                                                    std::vector<std::string> raw_ids);
// Message-ID header of each UID of the set (for learning UIDs of messages a move created).
asio::awaitable<std::expected<std::map<std::uint32_t, std::string>, std::string>> message_ids_of(
    imap_client::ImapSession& session, std::string uid_set);

}  // namespace brimlet::mail::op_queue::lookup
