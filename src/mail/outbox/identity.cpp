/*
 * Decides the From identity and the Reply-To of a message. A sender chosen in the request settles
 * From without a database read; otherwise the account's sender-name setting is loaded, with the
 * display name as fallback. The Reply-To lookup first finds the main account, since that decides
 * the settings scope.
 */
#include "mail/outbox/identity.h"

#include <nlohmann/json.hpp>

#include "account/main_resolver.h"
#include "account/sender_name.h"
#include "logging/log.h"
#include "mail/outbox/addresses.h"
#include "mime_parser/mail/text_util.h"
#include "settings/repo.h"

namespace brimlet::mail::outbox {
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::outbox";
}

asio::awaitable<std::expected<FromIdentity, std::string>> resolve_from_identity(
    std::string account_email, std::optional<std::string> account_display_name, db::pool::PoolHandle pool,
    std::string account_id, const compose::ComposeRequest& request) {
  auto chosen = effective_from(request);
  if (!chosen) co_return std::unexpected(chosen.error());
  if (*chosen) co_return FromIdentity{(*chosen)->email, (*chosen)->name.value_or("")};
  auto setting = co_await account::sender_name::load_sender_name_setting(std::move(pool), std::move(account_id));
  co_return FromIdentity{std::move(account_email),
                         setting ? std::move(*setting) : std::move(account_display_name).value_or("")};
}

asio::awaitable<std::optional<std::string>> load_reply_to_setting(db::pool::PoolHandle pool, std::string account_id) {
  auto main = co_await account::main_resolver::current_main(pool);
  if (!main) {
    logging::warn(kTarget, "[Outbox] main 계정 조회 실패 — Reply-To 미발행: {}", main.error());
    co_return std::nullopt;
  }
  // The main account "a1" reads scope "account", while "a2" reads "account:a2". With no main
  // account set, the longer form is used too.
  const std::string scope = (*main && **main == account_id) ? "account" : "account:" + account_id;
  settings::SettingsRepo repo(std::move(pool));
  auto value = co_await repo.get(scope, "replyTo");
  if (!value) {
    logging::warn(kTarget, "[Outbox] replyTo 설정 조회 실패 — Reply-To 미발행: {}", value.error());
    co_return std::nullopt;
  }
  if (!*value || !(*value)->is_string()) co_return std::nullopt;
  auto text = (*value)->get<std::string>();
  // Trimming only tests for blankness; the value is returned as stored, outer spaces included.
  if (mime_parser::mail::trim_unicode_ws(text).empty()) co_return std::nullopt;
  co_return text;
}

}  // namespace brimlet::mail::outbox
