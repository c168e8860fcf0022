#include "mail/forwarding/remote.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_input/json_input.h"
#include "logging/log.h"

namespace brimlet::mail::forwarding::service {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::forwarding::service";
using mailbox_api::Method;

std::string forward_url(const mailbox_api::Context& ctx) { return ctx.base + "/member/forward"; }

}  // namespace

asio::awaitable<Result<nlohmann::json>> read_body_or_empty(platform::http::Response& response, std::string_view label) {
  auto text = co_await mailbox_api::read_text(response);
  if (!text)
    co_return std::unexpected(
        mailbox_api::server_internal(fmt::format("forwarding {} 응답 읽기 실패: {}", label, text.error())));
  if (mailbox_api::is_blank(*text)) {
    logging::debug(kTarget, "[FORWARDING] {} 응답 body 비어있음 — 빈 객체로 처리", label);
    co_return nlohmann::json::object();
  }
  auto value = json_input::parse_unique_keys(*text);
  if (!value) {
    logging::warn(kTarget, "[FORWARDING] {} 응답 파싱 실패: len={}B", label, text->size());
    co_return std::unexpected(
        mailbox_api::server_internal(fmt::format("forwarding {} 응답 파싱 실패: {}", label, value.error())));
  }
  co_return std::move(*value);
}

Result<std::optional<models::ForwardingSettings>> parse_forwarding_response(const nlohmann::json& value) {
  if (!value.is_object()) {
    const auto kind = mailbox_api::json_kind(value);
    logging::warn(kTarget, "[FORWARDING] 응답이 JSON object 가 아님: kind={}", kind);
    return std::unexpected(
        mailbox_api::server_internal(fmt::format("forwarding 응답 형식 오류: 예상 object, 실제 {}", kind)));
  }
  if (value.empty()) return std::optional<models::ForwardingSettings>{};
  return std::optional<models::ForwardingSettings>{models::from_server_record(value)};
}

asio::awaitable<Result<std::optional<models::ForwardingSettings>>> fetch_forwarding_parsed(
    mailbox_api::Context ctx, std::string account_id) {
  logging::info(kTarget, "[FORWARDING] fetch_forwarding account={}", account_id);
  auto answer = co_await mailbox_api::send(ctx, account_id, Method::get, forward_url(ctx));
  if (!answer) co_return std::unexpected(answer.error());
  auto body = co_await read_body_or_empty(*answer, "fetch");
  if (!body) co_return std::unexpected(body.error());
  auto record = parse_forwarding_response(*body);
  if (!record) co_return std::unexpected(record.error());
  logging::debug(kTarget, "[FORWARDING] fetch parsed: has_record={}, emails={}", record->has_value(),
                 *record ? (*record)->emails.size() : 0);
  co_return std::move(*record);
}

asio::awaitable<Result<std::optional<models::ForwardingSettings>>> set_forwarding_remote(
    mailbox_api::Context ctx, std::string account_id, models::ForwardingSettings settings) {
  using Out = std::optional<models::ForwardingSettings>;
  logging::info(kTarget, "[FORWARDING] set_forwarding account={} emails={} enabled={}", account_id,
                settings.emails.size(), settings.enabled);
  auto current = co_await fetch_forwarding_parsed(ctx, account_id);
  if (!current) co_return std::unexpected(current.error());
  if (settings.emails.empty()) {
    if (!*current) co_return Out{};
    auto removed = co_await mailbox_api::send(ctx, account_id, Method::del, forward_url(ctx));
    if (!removed) co_return std::unexpected(removed.error());
    logging::debug(kTarget, "[FORWARDING] 주소 0개 — 레코드 삭제");
    co_return Out{};
  }
  const auto method = *current ? Method::put : Method::post;
  auto answer = co_await mailbox_api::send(ctx, account_id, method, forward_url(ctx),
                                           models::serialize_forwarding_request(settings));
  if (!answer) co_return std::unexpected(answer.error());
  auto body = co_await read_body_or_empty(*answer, "set");
  if (!body) co_return std::unexpected(body.error());
  auto stored = parse_forwarding_response(*body);
  if (!stored) co_return std::unexpected(stored.error());
  if (*stored) co_return std::move(*stored);
  co_return Out{std::move(settings)};
}

}  // namespace brimlet::mail::forwarding::service
