/*
 * Sends the operations on filter rules to the mailbox service as HTTP requests and turns the
 * answers into typed results. Each operation logs, sends through mailbox_api::send, hands back a
 * send error unchanged and logs the status. Those that return rules then pass the answer through
 * one shared decoding step, while delete and reorder do not read the body. No state is shared
 * between calls; only creating a rule may need two requests.
 */
#include "mail/server_rules/service.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_input/json_input.h"
#include "logging/log.h"

namespace brimlet::mail::server_rules::service {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::server_rules::service";
using mailbox_api::Method;

// The answer's body decoded by `decode`; an unreadable or undecodable body is the operation's parse failure.
template <typename T, typename Decode>
asio::awaitable<Result<T>> decoded(platform::http::Response& response, std::string_view operation, Decode decode) {
  auto fail = [&](const std::string& why) {
    return mailbox_api::server_internal(fmt::format("server_rules {} 응답 파싱 실패: {}", operation, why));
  };
  auto text = co_await mailbox_api::read_text(response);
  if (!text) co_return std::unexpected(fail(text.error()));
  // Refuses a body with repeated member names, which the readers in models could no longer detect
  // in the parsed value.
  auto value = json_input::parse_unique_keys(*text);
  if (!value) co_return std::unexpected(fail(value.error()));
  auto read = decode(*value);
  if (!read) co_return std::unexpected(fail(read.error()));
  co_return std::move(*read);
}

std::string rules_url(const Context& ctx) { return ctx.base + "/member/filter"; }
// The last segment is a number, so it cannot collide with the /reorder path used below.
std::string rule_url(const Context& ctx, std::int64_t id) { return fmt::format("{}/member/filter/{}", ctx.base, id); }

}  // namespace

asio::awaitable<Result<std::vector<FilterDto>>> list_filters(Context ctx, std::string account_id) {
  logging::info(kTarget, "[SERVER_RULES] list_filters account_id={}", account_id);
  auto answer = co_await mailbox_api::send(ctx, account_id, Method::get, rules_url(ctx));
  if (!answer) co_return std::unexpected(answer.error());
  logging::info(kTarget, "[SERVER_RULES] list_filters account_id={} status={}", account_id,
                mailbox_api::status_text(answer->status()));
  // An empty array is a valid answer and gives an empty list, not an error.
  auto list = co_await decoded<std::vector<FilterDto>>(*answer, "list", models::read_filter_list);
  co_return list;
}

asio::awaitable<Result<FilterDto>> get_filter(Context ctx, std::string account_id, std::int64_t id) {
  logging::info(kTarget, "[SERVER_RULES] get_filter account_id={} id={}", account_id, id);
  auto answer = co_await mailbox_api::send(ctx, account_id, Method::get, rule_url(ctx, id));
  if (!answer) co_return std::unexpected(answer.error());
  logging::info(kTarget, "[SERVER_RULES] get_filter account_id={} id={} status={}", account_id, id,
                mailbox_api::status_text(answer->status()));
  auto rule = co_await decoded<FilterDto>(*answer, "get", models::read_filter);
  co_return rule;
}

asio::awaitable<Result<FilterDto>> create_filter(Context ctx, std::string account_id, FilterDto dto) {
  logging::info(kTarget, "[SERVER_RULES] create_filter account_id={}", account_id);
  // An order set by the caller is kept and saves the extra request. Listed orders 0, 1 and 4 make
  // the new one 5; an empty list makes it 0.
  if (!dto.order) {
    // ctx and account_id are passed as copies because both are needed again for the POST; moving
    // them here would leave that request without them.
    auto listed = co_await list_filters(ctx, account_id);
    if (listed) {
      dto.order = models::next_order(*listed);
      logging::info(kTarget, "[SERVER_RULES] create_filter account_id={} order={}", account_id, *dto.order);
    } else {
      // A failed listing is only logged: dto.order stays empty, the writer leaves the member out,
      // and the rule is still sent.
      logging::warn(kTarget, "[SERVER_RULES] create_filter 목록 조회 실패 — order 없이 생성 account_id={} err={}",
                    account_id, listed.error());
    }
  }
  auto answer =
      co_await mailbox_api::send(ctx, account_id, Method::post, rules_url(ctx), models::to_request_text(dto));
  if (!answer) co_return std::unexpected(answer.error());
  logging::info(kTarget, "[SERVER_RULES] create_filter account_id={} status={}", account_id,
                mailbox_api::status_text(answer->status()));
  // The result is the rule as the service answered it, not the dto that was sent. An unreadable
  // answer is reported as an error although the request has already gone out, so a blind retry
  // could create a second rule.
  auto created = co_await decoded<FilterDto>(*answer, "create", models::read_filter);
  co_return created;
}

// The id argument alone picks the rule in the path; dto.id, when set, goes into the body as it is.
// Unlike create_filter, a missing order is not filled in but left out.
asio::awaitable<Result<FilterDto>> update_filter(Context ctx, std::string account_id, std::int64_t id, FilterDto dto) {
  logging::info(kTarget, "[SERVER_RULES] update_filter account_id={} id={}", account_id, id);
  auto answer =
      co_await mailbox_api::send(ctx, account_id, Method::put, rule_url(ctx, id), models::to_request_text(dto));
  if (!answer) co_return std::unexpected(answer.error());
  logging::info(kTarget, "[SERVER_RULES] update_filter account_id={} id={} status={}", account_id, id,
                mailbox_api::status_text(answer->status()));
  auto updated = co_await decoded<FilterDto>(*answer, "update", models::read_filter);
  co_return updated;
}

asio::awaitable<Result<void>> delete_filter(Context ctx, std::string account_id, std::int64_t id) {
  logging::info(kTarget, "[SERVER_RULES] delete_filter account_id={} id={}", account_id, id);
  auto answer = co_await mailbox_api::send(ctx, account_id, Method::del, rule_url(ctx, id));
  if (!answer) co_return std::unexpected(answer.error());
  logging::info(kTarget, "[SERVER_RULES] delete_filter account_id={} id={} status={}", account_id, id,
                mailbox_api::status_text(answer->status()));
  // Success rests on send alone, so an empty body is fine here.
  co_return Result<void>{};
}

asio::awaitable<Result<void>> reorder_filters(Context ctx, std::string account_id, std::vector<std::int64_t> ids) {
  logging::info(kTarget, "[SERVER_RULES] reorder_filters account_id={}", account_id);
  // The body is a bare array in the order given: ids 3, 1, 2 become [3,1,2], and no ids become [].
  // Duplicates are passed on unchecked.
  const std::string body = nlohmann::json(ids).dump();
  auto answer = co_await mailbox_api::send(ctx, account_id, Method::put, ctx.base + "/member/filter/reorder", body);
  if (!answer) co_return std::unexpected(answer.error());
  logging::info(kTarget, "[SERVER_RULES] reorder_filters account_id={} status={}", account_id,
                mailbox_api::status_text(answer->status()));
  co_return Result<void>{};
}

}  // namespace brimlet::mail::server_rules::service
