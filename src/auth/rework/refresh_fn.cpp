#include "auth/rework/refresh_fn.h"

#include "auth/rework/refresh.h"
#include "auth/rework/token_provider.h"
#include "logging/log.h"

namespace brimlet::auth::rework::refresh_fn {
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::auth::rework::refresh_fn";
}

asio::awaitable<platform::http::RefreshResult> rotate_or_reuse(db::pool::PoolHandle pool,
                                                               std::optional<platform::AppHandle> app,
                                                               std::shared_ptr<platform::http::ZephHttpClient> client,
                                                               std::string account_id, std::string failed_token) {
  auto stored = co_await token_provider::read_rework_access_token(pool, account_id);
  if (stored && *stored != failed_token) {
    logging::debug(kTarget, "[rework-refresh] 401 받은 토큰은 이미 교체됨 — rotation 생략, 새 토큰 재사용: account_id={}",
                   account_id);
    co_return std::move(*stored);
  }
  auto refreshed = co_await refresh::refresh_rework_token(pool, app, client, account_id);
  if (!refreshed) co_return std::unexpected(refreshed.error());
  auto again = co_await token_provider::read_rework_access_token(pool, account_id);
  if (!again) co_return std::unexpected(again.error());
  if (*again != failed_token) co_return std::move(*again);
  logging::warn(kTarget,
                "[rework-refresh] rotation 성공했으나 access token 불변 — 같은 토큰 재시도 방지를 위해 실패 처리: "
                "account_id={}",
                account_id);
  co_return std::unexpected(error::IpcError::auth_with_detail("error.platform.auth.refresh_failed",
                                                              "rotation 후에도 access token 이 변경되지 않음"));
}

platform::http::RefreshFn make_rework_refresh_fn(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                 std::shared_ptr<platform::http::ZephHttpClient> client,
                                                 std::string account_id) {
  return [pool, app, client, account_id](std::string, std::string failed_token) {
    return rotate_or_reuse(pool, app, client, account_id, std::move(failed_token));
  };
}

platform::http::RefreshFn make_rework_refresh_fn_once(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                      std::shared_ptr<platform::http::ZephHttpClient> client,
                                                      std::string account_id) {
  // The client's callback type is copyable, so "once" moves the captures into the one future it makes; a second
  // call would find them moved-from, which the client paths that take this form never do.
  auto captured = std::make_shared<std::optional<std::tuple<db::pool::PoolHandle, std::optional<platform::AppHandle>,
                                                            std::shared_ptr<platform::http::ZephHttpClient>, std::string>>>(
      std::in_place, std::move(pool), std::move(app), std::move(client), std::move(account_id));
  return [captured](std::string account, std::string failed_token) -> asio::awaitable<platform::http::RefreshResult> {
    if (!*captured) {
      return [](std::string id) -> asio::awaitable<platform::http::RefreshResult> {
        co_return std::unexpected(
            error::IpcError::internal_with_detail("error.internal.unknown", "single-use refresh called twice: " + id));
      }(std::move(account));
    }
    auto [p, a, c, id] = std::move(**captured);
    captured->reset();
    return rotate_or_reuse(std::move(p), std::move(a), std::move(c), std::move(id), std::move(failed_token));
  };
}

}  // namespace brimlet::auth::rework::refresh_fn
