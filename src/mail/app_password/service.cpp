#include "mail/app_password/service.h"

#include <nlohmann/json.hpp>

#include "account/main_resolver.h"
#include "auth/rework/token_provider.h"
#include "logging/log.h"

namespace brimlet::mail::app_password::service {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::app_password::service";

}  // namespace

asio::awaitable<Result<std::string>> own_identity_token(db::pool::PoolHandle pool, std::string account_id) {
  auto own = co_await account::main_resolver::ensure_own_identity(pool, account_id);
  if (!own) co_return std::unexpected(own.error());
  auto token = co_await auth::rework::token_provider::get_rework_access_token_signaled(pool, account_id);
  co_return token;
}

asio::awaitable<Result<void>> change_app_password(mailbox_api::Context ctx, std::string account_id,
                                                  std::string new_password) {
  logging::info(kTarget, "[APP_PW] 앱 패스워드 변경 시작 account={}", account_id);
  auto token = co_await own_identity_token(ctx.pool, account_id);
  if (!token) co_return std::unexpected(token.error());
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["new_pw"] = std::move(new_password);
  body["old_pw"] = "";
  auto answer = co_await mailbox_api::send(ctx, account_id, mailbox_api::Method::put, ctx.base + "/member/passwd",
                                           body.dump(), std::move(*token));
  if (!answer) co_return std::unexpected(answer.error());
  const int status = answer->status();
  if (status < 200 || status > 299) {
    const auto shown = mailbox_api::status_text(status);
    logging::warn(kTarget, "[APP_PW] 앱 패스워드 변경 실패 account={} status={}", account_id, shown);
    co_return std::unexpected(
        error::IpcError::network_with_detail("error.platform.network.http_status", "앱 패스워드 변경 실패: status=" + shown));
  }
  logging::info(kTarget, "[APP_PW] 앱 패스워드 변경 성공 account={}", account_id);
  co_return Result<void>{};
}

}  // namespace brimlet::mail::app_password::service
