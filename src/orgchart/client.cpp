/*
 * Fetches the organisation chart with one GET and turns the answer into NotModified or Modified.
 * The access token is taken first and goes to the HTTP client together with a refresh function.
 * The answer then passes through the 304 check, the size-limited body read, the JSON parse and the
 * payload read, in that order. A failure up to and including the parse is returned as an error,
 * while a payload of the wrong shape is only logged and still comes back as Modified. The two
 * helpers above the fetch serve its log lines.
 */
#include "orgchart/client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "auth/rework/refresh_fn.h"
#include "auth/rework/token_provider.h"
#include "json_input/json_input.h"
#include "logging/log.h"
#include "platform/http/answer_limits.h"
#include "platform/http/client.h"
#include "platform/http/headers.h"

namespace brimlet::orgchart::client {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::orgchart::client";

// Takes key names without their values, quoted and sorted: {"users":[],"departments":[]} gives
// ["departments", "users"], and a value that is not an object gives [].
std::string orgchart_quoted_keys(const nlohmann::json& value) {
  std::vector<std::string> keys;
  if (value.is_object())
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(nlohmann::json(it.key()).dump());
  std::sort(keys.begin(), keys.end());
  return "[" + fmt::format("{}", fmt::join(keys, ", ")) + "]";
}

std::string orgchart_debug_opt(const std::optional<std::string>& v) {
  return v ? "Some(" + nlohmann::json(*v).dump() + ")" : std::string("None");
}

}  // namespace

// The parameters are taken by value so that the coroutine's frame owns them across its
// suspensions.
asio::awaitable<std::expected<FetchOutcome, error::IpcError>> fetch_orgchart(ClientContext ctx, std::string account_id,
                                                                             std::optional<std::string> etag) {
  const std::string url = ctx.api_base + "/org_chart/get_org_chart";
  auto token = co_await auth::rework::token_provider::get_rework_access_token_signaled(ctx.pool, account_id);
  if (!token) co_return std::unexpected(token.error());
  auto refresh = auth::rework::refresh_fn::make_rework_refresh_fn(ctx.pool, ctx.app, ctx.http, account_id);
  logging::debug(kTarget, "[orgchart] GET {} (etag={})", url, orgchart_debug_opt(etag));
  platform::http::GetOptions options;
  options.if_none_match = etag;
  options.auth_scheme = "JWT ";
  options.max_retries = 3;
  auto answer = co_await ctx.http->get_authed_with_refresh(url, account_id, *token, std::move(options), refresh);
  if (!answer) {
    // An auth error passes through unchanged, so the caller can still tell it by its code; other
    // failures become one network error with their text as detail.
    if (answer.error().code == error::ErrorCode::auth) co_return std::unexpected(answer.error());
    co_return std::unexpected(error::IpcError::network_with_detail("error.orgchart.fetch_failed", answer.error().display()));
  }
  auto& response = *answer;
  // Decided before the body is read: the caller's stored chart and ETag still hold, so there is
  // nothing to parse.
  if (response.status() == 304) {
    logging::debug(kTarget, "[orgchart] 304 Not Modified");
    co_return FetchOutcome{NotModified{}};
  }
  Modified modified;
  if (auto header = platform::http::visible_header(response.headers(), "ETag"))
    modified.etag = std::move(*header);
  auto body = co_await response.read_all(platform::http::kDataAnswerLimit);
  // Starts as an error so that a failed read and a failed parse both leave their text in
  // parsed.error() and share the one check below.
  std::expected<nlohmann::json, std::string> parsed = std::unexpected(std::string());
  if (body) parsed = json_input::parse(*body);
  else parsed = std::unexpected(body.error().text);
  if (!parsed) {
    logging::warn(kTarget, "[orgchart] response JSON parse 실패: {}", parsed.error());
    co_return std::unexpected(error::IpcError::network_with_detail("error.orgchart.fetch_failed", parsed.error()));
  }
  logging::info(kTarget, "[orgchart] response 200, top_keys={}", orgchart_quoted_keys(*parsed));
  const nlohmann::json& payload = payload_value(*parsed);
  std::string mismatch;
  modified.payload = read_payload(payload, &mismatch);
  // An empty mismatch means the shape was read; a non-empty one does not stop the fetch.
  if (!mismatch.empty()) {
    logging::warn(kTarget, "[orgchart] payload 셰이프 매치 실패 → 빈 결과로 처리: {} (top_keys={})", mismatch,
                  payload.is_object() ? "Some(" + orgchart_quoted_keys(payload) + ")" : std::string("None"));
  }
  const auto& departments = modified.payload.departments;
  // Departments without a parent_id are the roots and the rest count as children: 12 departments
  // with 2 roots log children=10.
  const auto roots = std::count_if(departments.begin(), departments.end(), [](const auto& d) { return !d.parent_id; });
  logging::info(kTarget, "[orgchart] parsed: departments={} (roots={}, children={}), users={}, job_titles={}, job_positions={}",
                departments.size(), roots, departments.size() - static_cast<std::size_t>(roots),
                modified.payload.users.size(), modified.payload.job_titles.size(), modified.payload.job_positions.size());
  // Departments without a single root are reported with up to five sample pairs, yet the chart is
  // returned all the same; an empty chart does not warn.
  if (!departments.empty() && roots == 0) {
    std::vector<std::string> sample;
    for (std::size_t i = 0; i < departments.size() && i < 5; ++i)
      sample.push_back("(" + nlohmann::json(departments[i].id).dump() + ", " + orgchart_debug_opt(departments[i].parent_id) + ")");
    logging::warn(kTarget, "[orgchart] root department 0 — sample (id, parent_id)=[{}]", fmt::join(sample, ", "));
  }
  co_return FetchOutcome{std::move(modified)};
}

}  // namespace brimlet::orgchart::client
