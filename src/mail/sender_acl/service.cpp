#include "mail/sender_acl/service.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_input/json_input.h"
#include "logging/log.h"

namespace brimlet::mail::sender_acl::service {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::sender_acl::service";
using mailbox_api::Method;

error::IpcError item_failure(std::string_view label, std::string_view reason, const std::string& log_text) {
  logging::warn(kTarget, "[SENDER_ACL] {} {}", label, log_text);
  return mailbox_api::server_internal(fmt::format("sender_acl {} {}", label, reason));
}

// The body as JSON; null for an empty or blank one.
asio::awaitable<Result<nlohmann::json>> read_body_or_null(platform::http::Response& response, std::string_view label) {
  auto text = co_await mailbox_api::read_text(response);
  if (!text)
    co_return std::unexpected(
        mailbox_api::server_internal(fmt::format("sender_acl {} 응답 읽기 실패: {}", label, text.error())));
  if (mailbox_api::is_blank(*text)) {
    logging::debug(kTarget, "[SENDER_ACL] {} 응답 body 비어있음", label);
    co_return nlohmann::json(nullptr);
  }
  auto value = json_input::parse_unique_keys(*text);
  if (!value) {
    logging::warn(kTarget, "[SENDER_ACL] {} 응답 파싱 실패: len={}B", label, text->size());
    co_return std::unexpected(
        mailbox_api::server_internal(fmt::format("sender_acl {} 응답 파싱 실패: {}", label, value.error())));
  }
  co_return std::move(*value);
}

std::string acl_base(const mailbox_api::Context& ctx) { return ctx.base + "/member/acl"; }

}  // namespace

std::string acl_item_url(const mailbox_api::Context& ctx, std::int64_t id) {
  return fmt::format("{}/{}", acl_base(ctx), id);
}

Result<SenderAclEntry> parse_acl_item(const nlohmann::json& item, std::string_view label) {
  if (!item.is_object()) return std::unexpected(item_failure(label, "항목 형식 오류: 예상 object", "항목이 object 가 아님"));
  auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = item.find(key);
    return it == item.end() ? nullptr : &*it;
  };
  const auto* id_value = member("id");
  auto id = id_value ? models::read_acl_integer(*id_value) : std::nullopt;
  if (!id) return std::unexpected(item_failure(label, "항목에 id 누락", "항목에 id 없음/형식 오류"));
  const auto* subject = member("subject");
  if (!subject || !subject->is_string())
    return std::unexpected(item_failure(label, "항목에 subject 누락", fmt::format("항목에 subject 없음 (id={})", *id)));
  const auto* type_value = member("type");
  auto type = type_value ? models::read_acl_integer(*type_value) : std::nullopt;
  if (!type)
    return std::unexpected(
        item_failure(label, "항목에 type 누락", fmt::format("항목에 type 없음/형식 오류 (id={})", *id)));
  return SenderAclEntry{*id, subject->get<std::string>(), *type};
}

Result<std::optional<SenderAclEntry>> parse_acl_find_response(const nlohmann::json& value) {
  if (value.is_null() || (value.is_object() && value.empty())) return std::optional<SenderAclEntry>{};
  auto entry = parse_acl_item(value, "find");
  if (!entry) return std::unexpected(entry.error());
  return std::optional<SenderAclEntry>{std::move(*entry)};
}

Result<std::vector<SenderAclEntry>> parse_acl_list_response(const nlohmann::json& value) {
  if (!value.is_array()) {
    logging::warn(kTarget, "[SENDER_ACL] /member/acl 응답이 배열이 아님");
    return std::unexpected(mailbox_api::server_internal("sender_acl 목록 응답 형식 오류: 예상 배열"));
  }
  std::vector<SenderAclEntry> out;
  for (const auto& item : value) {
    auto entry = parse_acl_item(item, "list");
    if (!entry) return std::unexpected(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

asio::awaitable<Result<std::vector<SenderAclEntry>>> list_sender_acl(mailbox_api::Context ctx,
                                                                     std::string account_id, std::int64_t type) {
  logging::info(kTarget, "[SENDER_ACL] list account={} type={}", account_id, type);
  auto answer = co_await mailbox_api::send(ctx, account_id, Method::get, fmt::format("{}?type={}", acl_base(ctx), type));
  if (!answer) co_return std::unexpected(answer.error());
  auto body = co_await read_body_or_null(*answer, "list");
  if (!body) co_return std::unexpected(body.error());
  if (body->is_null()) co_return std::vector<SenderAclEntry>{};
  auto list = parse_acl_list_response(*body);
  if (!list) co_return std::unexpected(list.error());
  logging::debug(kTarget, "[SENDER_ACL] list parsed: type={} count={}", type, list->size());
  co_return std::move(*list);
}

asio::awaitable<Result<std::optional<SenderAclEntry>>> find_sender_acl(mailbox_api::Context ctx,
                                                                       std::string account_id, std::string email) {
  logging::info(kTarget, "[SENDER_ACL] find account={}", account_id);
  auto url = fmt::format("{}/find?name={}", acl_base(ctx), mailbox_api::percent_encode(email));
  // The service answers an address on neither list with 404.
  constexpr std::uint16_t kNotListed = 404;
  std::vector<std::uint16_t> passthrough{kNotListed};
  auto answer = co_await mailbox_api::send(ctx, account_id, Method::get, std::move(url), std::nullopt, std::nullopt,
                                           std::move(passthrough));
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status() == kNotListed) {
    logging::debug(kTarget, "[SENDER_ACL] find 404 → 미등록");
    co_return std::optional<SenderAclEntry>{};
  }
  auto body = co_await read_body_or_null(*answer, "find");
  if (!body) co_return std::unexpected(body.error());
  auto found = parse_acl_find_response(*body);
  co_return found;
}

asio::awaitable<Result<SenderAclEntry>> add_sender_acl(mailbox_api::Context ctx, std::string account_id,
                                                       std::int64_t type, std::string subject) {
  logging::info(kTarget, "[SENDER_ACL] add account={} type={}", account_id, type);
  auto answer = co_await mailbox_api::send(ctx, account_id, Method::post, acl_base(ctx),
                                           models::serialize_acl_request(subject, type));
  if (!answer) co_return std::unexpected(answer.error());
  auto body = co_await read_body_or_null(*answer, "add");
  if (!body) co_return std::unexpected(body.error());
  auto entry = parse_acl_find_response(*body);
  if (!entry) co_return std::unexpected(entry.error());
  if (!*entry) {
    logging::warn(kTarget, "[SENDER_ACL] add 응답에 항목 없음 — id 확보 불가");
    co_return std::unexpected(mailbox_api::server_internal("sender_acl add 응답에 id 누락"));
  }
  co_return std::move(**entry);
}

asio::awaitable<Result<SenderAclEntry>> update_sender_acl(mailbox_api::Context ctx, std::string account_id,
                                                          std::int64_t id, std::int64_t type, std::string subject) {
  logging::info(kTarget, "[SENDER_ACL] update account={} id={}", account_id, id);
  auto answer = co_await mailbox_api::send(ctx, account_id, Method::put, acl_item_url(ctx, id),
                                           models::serialize_acl_request(subject, type));
  if (!answer) co_return std::unexpected(answer.error());
  auto body = co_await read_body_or_null(*answer, "update");
  if (!body) co_return std::unexpected(body.error());
  auto entry = parse_acl_find_response(*body);
  if (!entry) co_return std::unexpected(entry.error());
  if (*entry) co_return std::move(**entry);
  co_return SenderAclEntry{id, std::move(subject), type};
}

asio::awaitable<Result<void>> delete_sender_acl(mailbox_api::Context ctx, std::string account_id, std::int64_t id) {
  logging::info(kTarget, "[SENDER_ACL] delete account={} id={}", account_id, id);
  auto answer = co_await mailbox_api::send(ctx, account_id, Method::del, acl_item_url(ctx, id));
  if (!answer) co_return std::unexpected(answer.error());
  co_return Result<void>{};
}

}  // namespace brimlet::mail::sender_acl::service
