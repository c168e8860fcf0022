#pragma once
// One authenticated request of the mailbox-settings clients (filter rules, forwarding, vacation reply, sender
// lists, app password) to the mailbox service: a fresh token of the account just before it, a refresh callback
// built from that token, and the options these clients share: the client's own time-outs, at most 3 retries from a
// 200 ms base delay, writes marked safe to repeat (a 5xx is retried too), nothing passed through, so every status
// that is not a success is the client's error.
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
#include "platform/app_handle.h"
#include "platform/http/client.h"

namespace brimlet::mail::mailbox_api {

struct Context {
  db::pool::PoolHandle pool;
  std::shared_ptr<platform::http::ZephHttpClient> client;
  std::optional<platform::AppHandle> app;
  std::string base;  // the mailbox service's base URL, no trailing slash
};

// The process's backend client and the mailbox base of the environment.
Context program_context(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app);

enum class Method { get, post, put, del };

// The request with its body (JSON text as given), carrying `token` or else the account's token read now. A token
// failure is returned before anything is sent. A status in `passthrough` comes back as an answer, for the caller to
// decide on.
asio::awaitable<platform::http::HttpResult> send(const Context& ctx, const std::string& account_id, Method method,
                                                 std::string url, std::optional<std::string> body = std::nullopt,
                                                 std::optional<std::string> token = std::nullopt,
                                                 std::vector<std::uint16_t> passthrough = {});

// The whole body of an answer, bounded; the read failure's text otherwise.
asio::awaitable<std::expected<std::string, std::string>> read_text(platform::http::Response& response);

bool is_blank(std::string_view text);
// "null", "bool", "number", "string", "array" or "object".
std::string_view json_kind(const nlohmann::json& value);
// "200 OK": the status as the log lines show it.
std::string status_text(int status);
// NETWORK "error.platform.server.internal" with the detail: an answer the client could not take.
error::IpcError server_internal(std::string detail);

// Percent-encoding of every byte but ASCII letters, digits and "-._~".
std::string percent_encode(std::string_view text);

}  // namespace brimlet::mail::mailbox_api
