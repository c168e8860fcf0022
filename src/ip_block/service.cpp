#include "ip_block/service.h"

#include "account/main_resolver.h"
#include "auth/rework/refresh_fn.h"
#include "auth/rework/token_provider.h"
#include "logging/log.h"
#include "platform/http/client.h"
#include "platform/http/endpoints.h"

namespace brimlet::ip_block::service {
namespace {
using error::IpcError;
using models::IpBlockVerdict;
constexpr std::string_view kTarget = "brimlet_desktop_lib::ip_block";
}  // namespace

asio::awaitable<std::expected<Target, IpcError>> resolve_target(db::pool::PoolHandle pool) {
  auto main = co_await account::main_resolver::current_main(pool);
  if (!main) co_return std::unexpected(main.error());
  if (!*main) co_return Target{std::nullopt, "main 계정 없음"};
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
  auto rows = db::query_texts(conn->get(), "SELECT provider FROM accounts WHERE id = ?", **main);
  if (!rows) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", rows.error().text()));
  if (!rows->empty() && rows->front() == "gmail") co_return Target{std::nullopt, "Gmail 계정"};
  co_return Target{**main, {}};
}

asio::awaitable<std::expected<std::optional<Checked>, IpcError>> check_ip_allowed(
    db::pool::PoolHandle pool, std::shared_ptr<platform::http::ZephHttpClient> client,
    std::optional<platform::AppHandle> app) {
  auto target = co_await resolve_target(pool);
  if (!target) co_return std::unexpected(target.error());
  if (!target->account_id) {
    logging::debug(kTarget, "[IpBlock] 검사 대상 아님: {}", target->reason);
    co_return std::optional<Checked>{};
  }
  const std::string account_id = *target->account_id;
  auto token = co_await auth::rework::token_provider::get_rework_access_token(pool, account_id);
  if (!token) {
    if (token.error().message == "error.rework.token_not_found") {
      logging::debug(kTarget, "[IpBlock] 등록된 rework 토큰 없음");
      co_return std::optional<Checked>{};
    }
    co_return std::unexpected(token.error());
  }
  platform::http::GetOptions options;
  options.passthrough_statuses = {403};
  options.max_retries = 3;
  auto refresh = auth::rework::refresh_fn::make_rework_refresh_fn(pool, std::move(app), client, account_id);
  auto answer = co_await client->get_authed_with_refresh(platform::http::backend_endpoints().mailbox_base +
                                                             "/member/ipcheck",
                                                         account_id, std::move(*token), std::move(options),
                                                         std::move(refresh));
  if (!answer) co_return std::unexpected(answer.error());
  const int status = answer->status();
  auto body = co_await answer->read_all(platform::http::kSmallAnswerLimit);
  if (!body) {
    co_return std::unexpected(IpcError::network_with_detail("error.platform.server.internal",
                                                            "ipcheck body read failed: " + body.error().text));
  }
  auto parsed = models::parse_ip_check(*body);
  if (!parsed) {
    logging::warn(kTarget, "[IpBlock] ipcheck 응답 파싱 실패: status={} len={}", status, body->size());
    co_return std::unexpected(IpcError::network_with_detail("error.platform.server.internal",
                                                            "ipcheck parse failed: " + parsed.error()));
  }
  logging::info(kTarget, "[IpBlock] ipcheck ok: status={} ip={} allowed={} reason={}", status,
                parsed->ip.value_or("-"), parsed->allowed, parsed->reason.value_or("-"));
  co_return std::optional<Checked>{Checked{std::move(*parsed), status}};
}

asio::awaitable<IpBlockVerdict> run_check(db::pool::PoolHandle pool, std::shared_ptr<platform::http::ZephHttpClient> client,
                                          std::optional<platform::AppHandle> app) {
  auto checked = co_await check_ip_allowed(std::move(pool), std::move(client), std::move(app));
  if (checked) {
    if (!*checked) co_return IpBlockVerdict::NotBlocked;
    co_return (*checked)->response.allowed ? IpBlockVerdict::NotBlocked : IpBlockVerdict::Blocked;
  }
  if (checked.error().code == error::ErrorCode::auth) {
    logging::warn(kTarget, "[IpBlock] 인증 거절 — 재인증 전까지 재검사 무의미: {}", checked.error());
    co_return IpBlockVerdict::Unresolvable;
  }
  logging::warn(kTarget, "[IpBlock] 검사 실패 — 이후 검사는 성공할 수 있음: {}", checked.error());
  co_return IpBlockVerdict::Unknown;
}

}  // namespace brimlet::ip_block::service
