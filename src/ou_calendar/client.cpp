#include "ou_calendar/client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "auth/rework/refresh_fn.h"
#include "auth/rework/token_provider.h"
#include "logging/log.h"
#include "platform/http/answer_limits.h"
#include "platform/http/client.h"
#include "platform/http/headers.h"

namespace brimlet::ou_calendar::client {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::ou_calendar";

std::optional<std::string> ou_visible_etag(const platform::http::Response& response) {
  return platform::http::visible_header(response.headers(), "ETag");
}

error::IpcError ou_fetch_failed(std::string detail) {
  return error::IpcError::network_with_detail("error.ou_calendar.fetch_failed", std::move(detail));
}

}  // namespace

std::vector<models::OuListItem> read_ou_list(const nlohmann::json& body, std::optional<std::string>* mismatch) {
  auto fail = [&](std::string why) {
    if (mismatch) *mismatch = std::move(why);
    return std::vector<models::OuListItem>{};
  };
  if (!body.is_object()) return fail("invalid type, expected struct OuListResponse");
  auto data = body.find("data");
  if (data == body.end() || data->is_null()) return {};
  if (!data->is_object()) return fail("invalid type for `data`, expected struct OuListData");
  auto list = data->find("ou_list");
  if (list == data->end()) return {};
  if (!list->is_array()) return fail("invalid type for `ou_list`, expected a sequence");
  std::vector<models::OuListItem> out;
  for (const auto& item : *list) {
    if (!item.is_object()) return fail("invalid type for an item, expected struct OuListItem");
    auto ou = item.find("ou");
    auto name = item.find("ou_name");
    if (ou == item.end()) return fail("missing field `ou`");
    if (name == item.end()) return fail("missing field `ou_name`");
    if (!ou->is_string() || !name->is_string()) return fail("invalid type for `ou` or `ou_name`, expected a string");
    out.push_back({ou->get<std::string>(), name->get<std::string>()});
  }
  return out;
}

asio::awaitable<std::expected<OuFetchOutcome, error::IpcError>> fetch_ous(ClientContext ctx, std::string account_id,
                                                                          std::optional<std::string> etag) {
  const std::string url = ctx.api_base + "/ou_calendar/ous";
  auto token = co_await auth::rework::token_provider::get_rework_access_token_signaled(ctx.pool, account_id);
  if (!token) co_return std::unexpected(token.error());
  auto refresh = auth::rework::refresh_fn::make_rework_refresh_fn(ctx.pool, ctx.app, ctx.http, account_id);
  logging::debug(kTarget, "[ou_calendar] GET {} account={} (etag={})", url, account_id,
                 etag ? "Some(\"" + *etag + "\")" : std::string("None"));
  platform::http::GetOptions options;
  options.if_none_match = etag;
  options.auth_scheme = "JWT ";
  options.max_retries = 3;
  // The role gate answers 403: handed through, its status says so.
  options.passthrough_statuses = {403};
  auto answer = co_await ctx.http->get_authed_with_refresh(url, account_id, *token, std::move(options), refresh);
  if (!answer) {
    const auto& e = answer.error();
    if (e.code == error::ErrorCode::auth) co_return std::unexpected(e);
    co_return std::unexpected(ou_fetch_failed(e.display()));
  }
  auto& response = *answer;
  const int status = response.status();
  if (status == 403) {
    logging::warn(kTarget, "[ou_calendar] 403 Forbidden (account_id={}) — role 게이트, 목록 없음으로 처리", account_id);
    co_return OuFetchOutcome{Forbidden{}};
  }
  if (status == 304) {
    logging::debug(kTarget, "[ou_calendar] 304 Not Modified (account_id={})", account_id);
    co_return OuFetchOutcome{NotModified{}};
  }
  if (status < 200 || status > 299) {
    logging::warn(kTarget, "[ou_calendar] fetch_failed status={} (unexpected passthrough, account_id={})", status,
                  account_id);
    co_return std::unexpected(ou_fetch_failed(fmt::format("HTTP {}", status)));
  }
  Fetched fetched;
  fetched.etag = ou_visible_etag(response);
  auto body = co_await response.read_all(platform::http::kConfigAnswerLimit);
  if (!body) co_return std::unexpected(ou_fetch_failed(body.error().text));
  nlohmann::json parsed = nlohmann::json::parse(*body, nullptr, false);
  if (parsed.is_discarded()) {
    logging::warn(kTarget, "[ou_calendar] response JSON parse 실패: {}", "not JSON");
    co_return std::unexpected(ou_fetch_failed("response is not JSON"));
  }
  std::optional<std::string> mismatch;
  fetched.items = read_ou_list(parsed, &mismatch);
  if (mismatch) {
    std::string keys = "None";
    if (parsed.is_object()) {
      std::vector<std::string> names;
      for (auto it = parsed.begin(); it != parsed.end(); ++it) names.push_back(it.key());
      keys = "Some([" + fmt::format("{}", fmt::join(names, ", ")) + "])";
    }
    logging::warn(kTarget, "[ou_calendar] payload 셰이프 매치 실패 → 빈 결과로 처리: {} (top_keys={})", *mismatch, keys);
  }
  logging::info(kTarget, "[ou_calendar] fetch 완료 account_id={}, ou_count={}", account_id, fetched.items.size());
  co_return OuFetchOutcome{std::move(fetched)};
}

}  // namespace brimlet::ou_calendar::client
