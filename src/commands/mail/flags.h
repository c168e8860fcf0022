#pragma once
// Read and flagged state: changed locally at once and marked on the memberships for the queue's flag push
// (nothing is queued). IMAP flags belong to the representative membership, Gmail's to the whole message.
#include <asio/awaitable.hpp>

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/mail/context.h"
#include "error/ipc_error.h"

namespace brimlet::commands::mail {

enum class Flag { seen, flagged };
std::string_view flag_name(Flag flag) noexcept;

// What the writes of one call leave to do afterwards; sets, so each folder and account is handled once.
struct FlagSideEffects {
  std::set<std::string> folders_to_recount;
  std::set<std::string> accounts_to_notify;
  KickAccounts accounts_to_kick;
  std::map<std::string, bool> gmail_accounts;  // per-call cache of the provider check
};

// The list with the flag set or cleared by whole element; unsorted, other elements untouched.
std::string flags_json_with(const std::optional<std::string>& flags, std::string_view name, bool on);

asio::awaitable<std::expected<void, error::IpcError>> set_message_flag_local(const OrganiseContext& ctx,
                                                                            std::string message_id, Flag flag,
                                                                            bool value, FlagSideEffects& effects);
// Recounts, then events, then kicks.
asio::awaitable<void> flush_flag_side_effects(const OrganiseContext& ctx, const FlagSideEffects& effects);

asio::awaitable<std::expected<void, error::IpcError>> set_message_flag(const OrganiseContext& ctx,
                                                                      std::string message_id, Flag flag, bool value);
// The ids that could not be changed, in request order; the others are flushed once at the end.
asio::awaitable<std::vector<std::string>> set_messages_read(const OrganiseContext& ctx,
                                                           std::vector<std::string> message_ids, bool read);

}  // namespace brimlet::commands::mail
