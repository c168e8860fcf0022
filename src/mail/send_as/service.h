#pragma once
// The backend mailbox's sender identities over its API: the one listing of aliases and group mail, the alias
// changes (server first; the caller writes the cache after), and the conversions of Gmail's identities.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/send_as/models.h"
#include "platform/app_handle.h"
#include "platform/http/client.h"

namespace brimlet::mail::send_as::service {

template <typename T>
using Result = std::expected<T, error::IpcError>;

struct MailboxContext {
  db::pool::PoolHandle pool;
  std::shared_ptr<platform::http::ZephHttpClient> client;
  std::optional<platform::AppHandle> app;
};

// The body as JSON: blank is an empty object; unreadable or not JSON is NETWORK "error.platform.server.internal".
asio::awaitable<Result<nlohmann::json>> read_body_or_empty(platform::http::Response& response, std::string label);
// The body text already read (for tests and the readers above).
Result<nlohmann::json> body_to_json(std::string_view body, std::string_view label);

Result<SendAsAlias> parse_alias_item(const nlohmann::json& value, std::string_view label);
// The listing's answer record read whole, or the first fault in it.
Result<SendAsListResult> list_from_member(const nlohmann::json& value);

asio::awaitable<Result<SendAsListResult>> list_send_as_aliases(MailboxContext ctx, std::string account_id);

// {"enabled":true,"local_part":...,"name":...}, compact.
std::string serialize_alias_request(std::string_view name, std::string_view local_part);
std::string alias_url(std::int64_t alias_id);

asio::awaitable<Result<SendAsAlias>> add_send_as_alias(MailboxContext ctx, std::string account_id, std::string name,
                                                       std::string local_part);
asio::awaitable<Result<SendAsAlias>> update_send_as_alias(MailboxContext ctx, std::string account_id,
                                                          std::int64_t alias_id, std::string name,
                                                          std::string local_part);
asio::awaitable<Result<void>> delete_send_as_alias(MailboxContext ctx, std::string account_id, std::int64_t alias_id);

// Gmail's identities as cached: blank addresses and repeats of an address dropped, signatures sanitized.
std::vector<CachedSendAs> to_cached(const std::vector<GmailSendAsEntry>& entries);
// Primary ones and those verified ("accepted", exactly).
std::vector<GmailSendAs> filter_sendable(const std::vector<CachedSendAs>& rows);

}  // namespace brimlet::mail::send_as::service
