#include "mail/mailbox_api/request.h"

#include <nlohmann/json.hpp>

#include "auth/rework/http_status.h"
#include "auth/rework/token_provider.h"
#include "auth/session_refresh.h"
#include "platform/http/endpoints.h"

namespace brimlet::mail::mailbox_api {
namespace {

// Rule lists are the longest answers: a few hundred bytes a rule.
constexpr std::size_t kAnswerLimit = 4 * 1024 * 1024;

platform::http::JsonBody text_body(std::string text) {
  return platform::http::JsonBody(std::move(text), [](const std::string& t) -> std::expected<std::string, std::string> {
    return t;
  });
}

}  // namespace

Context program_context(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app) {
  return Context{std::move(pool), platform::http::ZephHttpClient::shared(), std::move(app),
                 platform::http::backend_endpoints().mailbox_base};
}

asio::awaitable<platform::http::HttpResult> send(const Context& ctx, const std::string& account_id, Method method,
                                                 std::string url, std::optional<std::string> body,
                                                 std::optional<std::string> given_token,
                                                 std::vector<std::uint16_t> passthrough) {
  std::expected<std::string, error::IpcError> token;
  if (given_token) {
    token = std::move(*given_token);
  } else {
    token = co_await auth::rework::token_provider::get_rework_access_token_signaled(ctx.pool, account_id);
  }
  if (!token) co_return std::unexpected(token.error());
  auto refresh = auth::session::make_get_refresh_fn(ctx.pool, ctx.client, ctx.app, account_id);
  switch (method) {
    case Method::get: {
      platform::http::GetOptions options;
      options.max_retries = 3;
      options.passthrough_statuses = passthrough;
      auto answer = co_await ctx.client->get_authed_with_refresh(std::move(url), account_id, std::move(*token),
                                                                 std::move(options), std::move(refresh));
      co_return answer;
    }
    case Method::post: {
      platform::http::PostOptions options;
      options.max_retries = 3;
      options.idempotent = true;
      options.passthrough_statuses = passthrough;
      auto answer = co_await ctx.client->post_authed_with_refresh(std::move(url), account_id, std::move(*token),
                                                                  text_body(body.value_or("{}")), std::move(options),
                                                                  std::move(refresh));
      co_return answer;
    }
    case Method::put: {
      platform::http::WriteOptions options;
      options.passthrough_statuses = passthrough;
      auto answer = co_await ctx.client->put_authed_with_refresh(std::move(url), account_id, std::move(*token),
                                                                 text_body(body.value_or("{}")), std::move(options),
                                                                 std::move(refresh));
      co_return answer;
    }
    case Method::del: {
      // The general form, not the DELETE helper: that one takes a 404 for an answer, and here a DELETE the server
      // refuses, 404 included, must not read as done.
      platform::http::InternalRequestOptions options;
      options.method = "DELETE";
      options.passthrough_statuses = passthrough;
      auto answer = co_await ctx.client->execute_authed_with_refresh(std::move(url), account_id, std::move(*token),
                                                                     std::nullopt, std::move(options),
                                                                     std::move(refresh));
      co_return answer;
    }
  }
  co_return std::unexpected(error::IpcError::internal("error.internal.unknown"));
}

asio::awaitable<std::expected<std::string, std::string>> read_text(platform::http::Response& response) {
  auto body = co_await response.read_all(kAnswerLimit);
  if (!body) co_return std::unexpected(body.error().text);
  co_return std::move(*body);
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

std::string_view json_kind(const nlohmann::json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "bool";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  return "object";
}

std::string status_text(int status) { return auth::rework::status_with_reason(status); }

error::IpcError server_internal(std::string detail) {
  return error::IpcError::network_with_detail("error.platform.server.internal", std::move(detail));
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (kept) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

}  // namespace brimlet::mail::mailbox_api
