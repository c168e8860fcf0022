// The web UI's view of each account's backend session: which accounts hold a backend credential, an immediate
// renewal, and an immediate registration.
#include <nlohmann/json.hpp>

#include "account/onboarding.h"
#include "app/app_state.h"
#include "auth/rework/refresh.h"
#include "auth/rework/register.h"
#include "auth/rework/token_provider.h"
#include "commands/areas.h"
#include "logging/log.h"

namespace brimlet::commands {
namespace {

// Spelled from the root: inside brimlet::commands, "auth" is the command layer's own sign-in folder.
namespace rework = ::brimlet::auth::rework;

constexpr std::string_view kTarget = "brimlet_desktop_lib::auth::rework::commands";

asio::awaitable<std::expected<nlohmann::json, error::IpcError>> collect_credential_status(db::pool::PoolHandle pool) {
  std::vector<std::string> ids;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(error::IpcError{error::ErrorCode::database, conn.error().text(), {}, {}});
    auto rows = db::query_texts(conn->get(), "SELECT id FROM accounts ORDER BY created_at");
    if (!rows) co_return std::unexpected(error::IpcError{error::ErrorCode::database, rows.error().text(), {}, {}});
    ids = std::move(*rows);
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& id : ids) {
    const bool onboarding = co_await account::onboarding::is_onboarding_pending(pool, id);
    if (onboarding) continue;
    auto present = co_await rework::token_provider::has_rework_credential(pool, id);
    bool answer = false;
    if (present) {
      answer = *present;
    } else if (present.error().message == "error.account.credential_decrypt_failed") {
      answer = true;
    } else {
      logging::warn(kTarget, "[rework-auth] 재수렴 조회 실패 — 이 계정만 제외: account_id={} error={}", id,
                    present.error());
      continue;
    }
    nlohmann::json entry;
    entry["account_id"] = id;
    entry["present"] = answer;
    out.push_back(std::move(entry));
  }
  co_return out;
}

}  // namespace

void register_backend_session(Registry& registry) {
  registry.add_async(
      "rework_credential_status", {},
      [](CallContext call, Args) -> asio::awaitable<Outcome> {
        auto statuses = co_await collect_credential_status(call.state->pool);
        if (!statuses) co_return fail(statuses.error());
        co_return std::move(*statuses);
      },
      Needs::state);

  registry.add_async(
      "refresh_rework_token_cmd", {required("accountId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto done = co_await rework::refresh::refresh_rework_token(call.state->pool, call.app, call.state->http,
                                                                         args.string("accountId"));
        if (!done) co_return fail(done.error());
        co_return nlohmann::json(nullptr);
      },
      Needs::state);

  registry.add_async(
      "register_account_cmd", {required("accountId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const std::string account_id = args.string("accountId");
        auto registered = co_await rework::register_account::register_account_internal(call.state->pool,
                                                                                            call.state->http, account_id);
        if (!registered) co_return fail(registered.error());
        (void)call.app.emit_all("auth:rework_restored", nlohmann::json(account_id));
        co_return nlohmann::json(nullptr);
      },
      Needs::state);
}

}  // namespace brimlet::commands
