#pragma once
// The user's signature list on the backend, reached through its GraphQL API with the account's backend token:
// the listing, the four mutations, the gate that decides whether an account may write there at all, and how a
// signature is kept on this device alone. Signature content travels in the EML form.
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
#include "mail/signature/models.h"
#include "platform/app_handle.h"
#include "platform/http/client.h"

namespace brimlet::mail::signature::server_api {

template <typename T>
using Result = std::expected<T, error::IpcError>;

struct ServerContext {
  db::pool::PoolHandle pool;
  std::optional<platform::AppHandle> app;
  std::shared_ptr<platform::http::ZephHttpClient> client;
};

struct ServerSignature {
  std::string id;
  std::string title;
  std::string html;  // taken out of the server's EML form
  bool is_default = false;
};

// The GraphQL documents as sent.
extern const std::string_view kListDocument;
extern const std::string_view kCreateDocument;
extern const std::string_view kUpdateDocument;
extern const std::string_view kDeleteDocument;
extern const std::string_view kDefaultDocument;

std::string graphql_url();
platform::http::RefreshFn make_refresh_fn(const ServerContext& ctx, const std::string& account_id);

// The "data" of an allUserSignatures answer read leniently: any part missing or of another kind reads as empty.
std::vector<ServerSignature> server_signatures_from_data(const nlohmann::json& data);
// The signature of a createSignature answer's "data"; missing members read as empty texts.
ServerSignature created_from_data(const nlohmann::json& data);

// Nothing (skipped) when the account has no usable backend token; nothing is sent then.
asio::awaitable<Result<std::optional<std::vector<ServerSignature>>>> list_server_signatures(ServerContext ctx,
                                                                                             std::string account_id);

// The main account, or a sub account with its own backend identity.
asio::awaitable<Result<bool>> server_signature_allowed(db::pool::PoolHandle pool, std::string account_id);

// A new "local-" row (not default, editable, source local). The caller has sanitized and measured the HTML.
asio::awaitable<Result<models::Signature>> local_only_signature(db::pool::PoolHandle pool, std::string account_id,
                                                                std::string title, std::string html);

// The mutations. A missing backend token is INTERNAL "error.signature.oauth_required".
asio::awaitable<Result<ServerSignature>> create_server_signature(ServerContext ctx, std::string account_id,
                                                                 std::string title, std::string html);
asio::awaitable<Result<void>> update_server_signature(ServerContext ctx, std::string account_id, std::string gid,
                                                      std::string title, std::string html);
asio::awaitable<Result<void>> delete_server_signature(ServerContext ctx, std::string account_id, std::string gid);
asio::awaitable<Result<void>> set_default_server_signature(ServerContext ctx, std::string account_id,
                                                           std::string gid, bool is_default);

}  // namespace brimlet::mail::signature::server_api
