#pragma once
// The signature commands' bodies. Each takes its server step as a parameter, so the whole flow runs unchanged
// against a substitute server; the registered commands pass the backend's GraphQL steps.
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/signature/models.h"
#include "mail/signature/server_api.h"

namespace brimlet::commands::signature {

template <typename T>
using Result = std::expected<T, error::IpcError>;
using brimlet::mail::signature::server_api::ServerContext;
using brimlet::mail::signature::server_api::ServerSignature;

struct ServerSteps {
  std::function<asio::awaitable<Result<std::optional<std::vector<ServerSignature>>>>(ServerContext, std::string)> list;
  std::function<asio::awaitable<Result<ServerSignature>>(ServerContext, std::string, std::string, std::string)> create;
  std::function<asio::awaitable<Result<void>>(ServerContext, std::string, std::string, std::string, std::string)>
      update;
  std::function<asio::awaitable<Result<void>>(ServerContext, std::string, std::string)> remove;
  std::function<asio::awaitable<Result<void>>(ServerContext, std::string, std::string, bool)> set_default;
};
// The backend's GraphQL steps.
ServerSteps backend_steps();

// The settings scope of an account's default choices: "account" for the main account, "account:<id>" otherwise.
asio::awaitable<Result<std::string>> choice_scope(db::pool::PoolHandle pool, std::string account_id);

// The id "signatureForNew" is seeded with when it has no string value: the first default row, else the
// organisation's "default" row, else none.
std::optional<std::string> pick_seed_signature_for_new(const std::optional<nlohmann::json>& current,
                                                       const std::vector<std::pair<std::string, bool>>& rows);

// NOT_FOUND "error.account.not_found" when no account has the id: a signature is never written for none.
asio::awaitable<Result<void>> ensure_account(db::pool::PoolHandle pool, std::string account_id);

// Server list, organisation signature and the seed; events at the end.
asio::awaitable<Result<void>> sync_signatures_with(ServerContext ctx, std::string account_id, ServerSteps steps);
asio::awaitable<Result<void>> sync_signatures_internal(ServerContext ctx, std::string account_id);

asio::awaitable<Result<brimlet::mail::signature::models::Signature>> create_signature_with(ServerContext ctx,
                                                                                 std::string account_id,
                                                                                 std::string title, std::string html,
                                                                                 ServerSteps steps);
asio::awaitable<Result<brimlet::mail::signature::models::Signature>> update_signature_with(ServerContext ctx,
                                                                                 std::string account_id,
                                                                                 std::string signature_id,
                                                                                 std::string title, std::string html,
                                                                                 ServerSteps steps);
// The delete and the reset of the default choices that named the signature, with their events and push.
asio::awaitable<Result<void>> delete_signature_with(ServerContext ctx, std::string account_id,
                                                    std::string signature_id, ServerSteps steps);
asio::awaitable<Result<void>> set_default_signature_with(ServerContext ctx, std::string account_id,
                                                         std::string signature_id, bool is_default,
                                                         ServerSteps steps);

// The import of one HTML file (the panel's answer already taken): its sanitized text.
Result<std::string> read_signature_file(const std::filesystem::path& path);

void emit_signatures_changed(const ServerContext& ctx);

}  // namespace brimlet::commands::signature
