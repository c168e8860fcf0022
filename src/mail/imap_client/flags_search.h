#pragma once
// Flags and UID searches on the selected mailbox.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap_client/command.h"
#include "mail/imap_client/session.h"

namespace brimlet::mail::imap_client {

struct FlagRecord {
  std::uint32_t uid = 0;
  std::vector<std::string> flags;
  bool operator==(const FlagRecord&) const = default;
};

struct ChangedFlagRecord {
  std::uint32_t uid = 0;
  std::vector<std::string> flags;
  std::optional<std::uint64_t> modseq;
  bool operator==(const ChangedFlagRecord&) const = default;
};

// Pure steps over the responses of a command.
std::vector<FlagRecord> flag_records(std::span<const ImapResponse> responses);
std::vector<ChangedFlagRecord> changed_flag_records(std::span<const ImapResponse> responses);
// The numbers of every SEARCH response, ascending and without duplicates.
std::vector<std::uint32_t> search_uids(std::span<const ImapResponse> responses);
// HEADER "Message-ID" "<token>" for a token made by message_id_search_token.
std::string message_id_query(std::string_view token);

asio::awaitable<std::expected<std::vector<FlagRecord>, std::string>> fetch_flags(ImapSession& session,
                                                                                 std::string uid_set);
asio::awaitable<std::expected<std::vector<ChangedFlagRecord>, std::string>> fetch_flags_changed_since(
    ImapSession& session, std::string uid_set, std::uint64_t modseq);
// The query is IMAP SEARCH criteria built by the caller; CR, LF and NUL are refused.
asio::awaitable<std::expected<std::vector<std::uint32_t>, std::string>> uid_search_query(ImapSession& session,
                                                                                       std::string query);
// UID SEARCH with criteria whose values the command line carries (quoted or literal as each needs).
asio::awaitable<std::expected<std::vector<std::uint32_t>, std::string>> uid_search_command(ImapSession& session,
                                                                                         CommandLine command);
asio::awaitable<std::expected<std::optional<std::uint32_t>, std::string>> uid_search_message_id(
    ImapSession& session, std::string raw_message_id);
asio::awaitable<std::expected<std::optional<std::uint32_t>, std::string>> uid_by_message_id(
    ImapSession& session, std::string mailbox, std::string raw_message_id);

}  // namespace brimlet::mail::imap_client

namespace brimlet::mail::imap_background {

// A Message-ID made fit for a quoted search argument: blanks and every leading "<" / trailing ">" removed; none
// when nothing is left or it holds a control character, a double quote or a backslash.
std::optional<std::string> message_id_search_token(std::string_view raw);

}  // namespace brimlet::mail::imap_background
