/*
 * Reads, creates, updates and deletes an account's vacation reply through the mailbox service,
 * using one URL and a different HTTP method for each. Fetch, create and update share a path: send
 * the request, read the body as JSON, then turn it into optional settings. An empty optional means
 * the service returned no settings, which fetch passes on and a write replaces with what it sent.
 * Errors from each step go back to the caller as values, and delete stops after the send.
 */
#include "mail/vacation/service.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_input/json_input.h"
#include "logging/log.h"

namespace brimlet::mail::vacation::service {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::vacation::service";
using mailbox_api::Method;

std::string vacation_url(const mailbox_api::Context& ctx) { return ctx.base + "/member/vacation"; }

// A create or update: the service's echo when it gives one, else what was sent.
asio::awaitable<Result<VacationSettings>> write_vacation(mailbox_api::Context ctx, std::string account_id,
                                                         VacationSettings settings, Method method,
                                                         std::string_view label) {
  auto answer = co_await mailbox_api::send(ctx, account_id, method, vacation_url(ctx),
                                           models::serialize_vacation_request(settings));
  if (!answer) co_return std::unexpected(answer.error());
  auto body = co_await read_body_or_empty(*answer, label);
  if (!body) co_return std::unexpected(body.error());
  auto stored = parse_vacation_response(*body);
  if (!stored) co_return std::unexpected(stored.error());
  logging::debug(kTarget, "[VACATION] {} server_echo={}", label, stored->has_value());
  // A blank body or {} leaves the optional empty, so the caller gets back the settings it sent. An
  // echo with members wins even when it differs from them, and members it lacks read as defaults,
  // not as the sent values.
  if (*stored) co_return std::move(**stored);
  co_return settings;
}

}  // namespace

// The response is taken by reference and the label as a view, so both must live until the awaited
// call finishes. The callers here await it at once, with a local response and a string literal.
asio::awaitable<Result<nlohmann::json>> read_body_or_empty(platform::http::Response& response, std::string_view label) {
  auto text = co_await mailbox_api::read_text(response);
  if (!text)
    co_return std::unexpected(
        mailbox_api::server_internal(fmt::format("vacation {} 응답 읽기 실패: {}", label, text.error())));
  // Blank text is no valid JSON and would fail in the parser below. As an empty object it goes on
  // to parse_vacation_response, which reads it as "no settings".
  if (mailbox_api::is_blank(*text)) {
    logging::debug(kTarget, "[VACATION] {} 응답 body 비어있음 — 빈 객체로 처리", label);
    co_return nlohmann::json::object();
  }
  auto value = json_input::parse_unique_keys(*text);
  if (!value) {
    // The log gets only the length of the body, not its text, which may hold the user's message.
    logging::warn(kTarget, "[VACATION] {} 응답 파싱 실패: len={}B", label, text->size());
    co_return std::unexpected(
        mailbox_api::server_internal(fmt::format("vacation {} 응답 파싱 실패: {}", label, value.error())));
  }
  co_return std::move(*value);
}

Result<std::optional<VacationSettings>> parse_vacation_response(const nlohmann::json& value) {
  if (!value.is_object()) {
    const auto kind = mailbox_api::json_kind(value);
    logging::warn(kTarget, "[VACATION] 응답이 JSON object 가 아님: kind={}", kind);
    return std::unexpected(
        mailbox_api::server_internal(fmt::format("vacation 응답 형식 오류: 예상 object, 실제 {}", kind)));
  }
  // Tells "no settings" from "switched off": {} gives an empty optional, while {"enabled": false}
  // gives settings with enabled false.
  if (value.empty()) return std::optional<VacationSettings>{};
  return std::optional<VacationSettings>{models::from_server_record(value)};
}

asio::awaitable<Result<std::optional<VacationSettings>>> fetch_vacation(mailbox_api::Context ctx,
                                                                        std::string account_id) {
  logging::info(kTarget, "[VACATION] fetch_vacation account={}", account_id);
  auto answer = co_await mailbox_api::send(ctx, account_id, Method::get, vacation_url(ctx));
  if (!answer) co_return std::unexpected(answer.error());
  auto body = co_await read_body_or_empty(*answer, "fetch");
  if (!body) co_return std::unexpected(body.error());
  auto settings = parse_vacation_response(*body);
  if (!settings) co_return std::unexpected(settings.error());
  // The optional is tested before it is read, so the log shows Some(true), Some(false) or None.
  logging::debug(kTarget, "[VACATION] fetch parsed: has_settings={}, enabled={}", settings->has_value(),
                 *settings ? fmt::format("Some({})", (*settings)->enabled) : std::string("None"));
  co_return std::move(*settings);
}

asio::awaitable<Result<VacationSettings>> create_vacation(mailbox_api::Context ctx, std::string account_id,
                                                          VacationSettings settings) {
  // Logged first, because account_id is moved away in the next statement.
  logging::info(kTarget, "[VACATION] create_vacation account={}", account_id);
  auto written = co_await write_vacation(std::move(ctx), std::move(account_id), std::move(settings), Method::post,
                                         "create");
  co_return written;
}

asio::awaitable<Result<VacationSettings>> update_vacation(mailbox_api::Context ctx, std::string account_id,
                                                          VacationSettings settings) {
  // An update sends the full set of members, not a difference: a date the caller left unset goes
  // out as null, so pass complete settings.
  logging::info(kTarget, "[VACATION] update_vacation account={}", account_id);
  auto written = co_await write_vacation(std::move(ctx), std::move(account_id), std::move(settings), Method::put,
                                         "update");
  co_return written;
}

asio::awaitable<Result<void>> delete_vacation_remote(mailbox_api::Context ctx, std::string account_id) {
  logging::info(kTarget, "[VACATION] delete_vacation_remote account={}", account_id);
  // The answer's body is not read, so the result rests on the send alone, and an empty or non-JSON
  // body cannot make a delete fail.
  auto answer = co_await mailbox_api::send(ctx, account_id, Method::del, vacation_url(ctx));
  if (!answer) co_return std::unexpected(answer.error());
  co_return Result<void>{};
}

}  // namespace brimlet::mail::vacation::service
