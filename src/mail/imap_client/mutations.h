#pragma once
// Commands that change a mailbox or the mailbox list: flag stores, expunge, append, create, rename and move.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap_client/session.h"

namespace brimlet::mail::imap_client {

inline constexpr std::size_t kUidsPerStore = 1'000;

// The non-zero UIDs in the given order, cut into chunks of at most `per_chunk`.
std::vector<std::vector<std::uint32_t>> uid_chunks(std::span<const std::uint32_t> uids, std::size_t per_chunk);

// The APPEND command (without the message upload) as sent after the tag, for the given request; the error
// "invalid argument: ..." when a flag or the date is not a protocol token. Used by append_message_at.
std::expected<CommandLine, std::string> append_command(std::string_view mailbox, std::span<const std::string> flags,
                                                       std::string_view message,
                                                       std::optional<std::string_view> date);

// store_item such as "+FLAGS (\Seen)"; CR, LF and NUL are refused.
asio::awaitable<std::expected<void, std::string>> uid_store_flags(ImapSession& session,
                                                                  std::vector<std::uint32_t> uids,
                                                                  std::string store_item);
asio::awaitable<std::expected<void, std::string>> uid_expunge(ImapSession& session, std::vector<std::uint32_t> uids);
asio::awaitable<std::expected<void, std::string>> append_message(ImapSession& session, std::string mailbox,
                                                                 std::vector<std::string> flags, std::string message);
// date: a complete IMAP date-time argument with its double quotes, such as "\"01-Jan-2024 10:00:00 +0000\"".
asio::awaitable<std::expected<void, std::string>> append_message_at(ImapSession& session, std::string mailbox,
                                                                    std::vector<std::string> flags,
                                                                    std::string message,
                                                                    std::optional<std::string> date);
asio::awaitable<std::expected<void, std::string>> create_folder(ImapSession& session, std::string name);
asio::awaitable<std::expected<void, std::string>> rename_folder(ImapSession& session, std::string old_name,
                                                                std::string new_name);
// One UID MOVE of the given UIDs (the caller chunks) into `target`, a mailbox name as listed.
asio::awaitable<std::expected<void, std::string>> uid_move_set(ImapSession& session, std::vector<std::uint32_t> uids,
                                                               std::string target);

// Modified UTF-7 of a mailbox name (RFC 3501 5.1.3).
std::string encode_utf7_imap(std::string_view text);
std::string decode_utf7_imap(std::string_view name);

}  // namespace brimlet::mail::imap_client
