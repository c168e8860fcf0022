#include "account/sender_name.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "account/main_resolver.h"
#include "logging/log.h"
#include "settings/repo.h"

namespace brimlet::account::sender_name {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::account::sender_name";

bool has_visible_character(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return !std::isspace(c); });
}

}  // namespace

asio::awaitable<std::optional<std::string>> load_sender_name_setting(db::pool::PoolHandle pool, std::string account_id) {
  auto main = co_await main_resolver::current_main(pool);
  if (!main) {
    logging::warn(kTarget, "[sender-name] main 계정 조회 실패 — 발신자 이름 설정 미적용: {}", main.error());
    co_return std::nullopt;
  }
  // The main account's per-account settings live in the plain "account" scope.
  const auto scope = *main == account_id ? std::string("account") : "account:" + account_id;
  settings::SettingsRepo repo(pool);
  auto value = co_await repo.get(scope, "accountSenderName");
  if (!value) {
    logging::warn(kTarget, "[sender-name] accountSenderName 설정 조회 실패 — 계정 표시명 사용: {}", value.error());
    co_return std::nullopt;
  }
  if (!value->has_value() || !(*value)->is_string()) co_return std::nullopt;
  auto name = (*value)->get<std::string>();
  if (!has_visible_character(name)) co_return std::nullopt;
  co_return name;
}

}  // namespace brimlet::account::sender_name
