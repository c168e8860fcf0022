#include "mail/send_as/service.h"

#include <nlohmann/json.hpp>

#include <set>

#include "auth/rework/token_provider.h"
#include "auth/session_refresh.h"
#include "json_input/json_input.h"
#include "logging/log.h"
#include "mail/signature/sanitize.h"
#include "platform/http/answer_limits.h"
#include "platform/http/endpoints.h"

namespace brimlet::mail::send_as::service {
namespace {

using error::IpcError;
using Json = nlohmann::json;
constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::send_as";

IpcError server_internal(std::string detail) {
  return IpcError::network_with_detail("error.platform.server.internal", std::move(detail));
}

std::string json_kind(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

bool send_as_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

std::string_view send_as_trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

std::string mailbox_base() { return platform::http::backend_endpoints().mailbox_base; }

platform::http::JsonBody alias_body(std::string name, std::string local_part) {
  return platform::http::JsonBody(std::make_pair(std::move(name), std::move(local_part)),
                                  [](const std::pair<std::string, std::string>& v) -> std::expected<std::string, std::string> {
                                    return serialize_alias_request(v.first, v.second);
                                  });
}

platform::http::WriteOptions alias_write_options() {
  platform::http::WriteOptions options;
  options.auth_scheme = "JWT ";
  options.max_retries = 3;
  return options;
}

}  // namespace

Result<Json> body_to_json(std::string_view body, std::string_view label) {
  if (send_as_blank(body)) {
    logging::debug(kTarget, "[SEND_AS] {} 응답 body 비어있음 — 빈 객체로 처리", label);
    return Json::object();
  }
  auto parsed = json_input::parse(body);
  if (!parsed) {
    logging::warn(kTarget, "[SEND_AS] {} 응답 파싱 실패: len={}B", label, body.size());
    return std::unexpected(server_internal(fmt::format("send_as {} 응답 파싱 실패: {}", label, parsed.error())));
  }
  return std::move(*parsed);
}

asio::awaitable<Result<Json>> read_body_or_empty(platform::http::Response& response, std::string label) {
  auto body = co_await response.read_all(platform::http::kSmallAnswerLimit);
  if (!body) co_return std::unexpected(server_internal(fmt::format("send_as {} 응답 읽기 실패: {}", label, body.error().text)));
  co_return body_to_json(*body, label);
}

Result<SendAsAlias> parse_alias_item(const Json& value, std::string_view label) {
  if (!value.is_object()) {
    logging::warn(kTarget, "[SEND_AS] {} alias 항목이 object 가 아님", label);
    return std::unexpected(server_internal(fmt::format("send_as {} alias 항목 형식 오류: 예상 object", label)));
  }
  auto id = value.find("id");
  const bool integer = id != value.end() && json_input::signed_64(*id).has_value();
  if (!integer) {
    logging::warn(kTarget, "[SEND_AS] {} alias 항목에 id 없음", label);
    return std::unexpected(server_internal(fmt::format("send_as {} alias 항목에 id 누락", label)));
  }
  SendAsAlias out;
  out.id = id->get<std::int64_t>();
  auto local = value.find("local_part");
  if (local == value.end() || !local->is_string()) {
    logging::warn(kTarget, "[SEND_AS] {} alias 항목에 local_part 없음 (id={})", label, out.id);
    return std::unexpected(server_internal(fmt::format("send_as {} alias 항목에 local_part 누락", label)));
  }
  out.local_part = local->get<std::string>();
  auto name = value.find("name");
  if (name != value.end() && name->is_string()) out.name = name->get<std::string>();
  return out;
}

Result<SendAsListResult> list_from_member(const Json& value) {
  if (!value.is_object()) {
    logging::warn(kTarget, "[SEND_AS] /member 응답이 JSON object 가 아님: kind={}", json_kind(value));
    return std::unexpected(
        server_internal(fmt::format("send_as /member 응답 형식 오류: 예상 object, 실제 {}", json_kind(value))));
  }
  SendAsListResult out;
  if (auto aliases = value.find("_aliases"); aliases != value.end()) {
    if (!aliases->is_array()) {
      logging::warn(kTarget, "[SEND_AS] _aliases 가 배열이 아님");
      return std::unexpected(server_internal("send_as _aliases 형식 오류: 예상 배열"));
    }
    for (const auto& item : *aliases) {
      auto alias = parse_alias_item(item, "list");
      if (!alias) return std::unexpected(alias.error());
      out.aliases.push_back(std::move(*alias));
    }
  }
  if (auto lists = value.find("_maillists"); lists != value.end()) {
    if (!lists->is_array()) {
      logging::warn(kTarget, "[SEND_AS] _maillists 가 배열이 아님");
      return std::unexpected(server_internal("send_as _maillists 형식 오류: 예상 배열"));
    }
    for (const auto& item : *lists) {
      if (!item.is_object()) {
        logging::warn(kTarget, "[SEND_AS] _maillists 항목이 object 가 아님");
        return std::unexpected(server_internal("send_as _maillists 항목 형식 오류: 예상 object"));
      }
      auto local = item.find("local_part");
      if (local == item.end() || !local->is_string()) {
        logging::warn(kTarget, "[SEND_AS] _maillists 항목에 local_part 없음");
        return std::unexpected(server_internal("send_as _maillists 항목에 local_part 누락"));
      }
      auto name = item.find("name");
      out.group_mails.push_back(
          SendAsGroupMail{local->get<std::string>(), name != item.end() && name->is_string() ? name->get<std::string>() : ""});
    }
  }
  logging::debug(kTarget, "[SEND_AS] list parsed: aliases={} group_mails={}", out.aliases.size(), out.group_mails.size());
  return out;
}

asio::awaitable<Result<SendAsListResult>> list_send_as_aliases(MailboxContext ctx, std::string account_id) {
  logging::info(kTarget, "[SEND_AS] list_send_as_aliases account={}", account_id);
  auto token = co_await auth::rework::token_provider::get_rework_access_token_signaled(ctx.pool, account_id);
  if (!token) co_return std::unexpected(token.error());
  auto refresh = auth::session::make_get_refresh_fn(ctx.pool, ctx.client, ctx.app, account_id);
  platform::http::GetOptions options;
  options.auth_scheme = "JWT ";
  options.max_retries = 3;
  auto answer = co_await ctx.client->get_authed_with_refresh(mailbox_base() + "/member?imapinfo=false", account_id,
                                                             std::move(*token), std::move(options), std::move(refresh));
  if (!answer) co_return std::unexpected(answer.error());
  auto value = co_await read_body_or_empty(*answer, "list");
  if (!value) co_return std::unexpected(value.error());
  co_return list_from_member(*value);
}

std::string serialize_alias_request(std::string_view name, std::string_view local_part) {
  nlohmann::ordered_json body;
  body["enabled"] = true;
  body["local_part"] = std::string(local_part);
  body["name"] = std::string(name);
  return body.dump();
}

std::string alias_url(std::int64_t alias_id) { return mailbox_base() + "/member/aliases/" + std::to_string(alias_id); }

asio::awaitable<Result<SendAsAlias>> add_send_as_alias(MailboxContext ctx, std::string account_id, std::string name,
                                                       std::string local_part) {
  logging::info(kTarget, "[SEND_AS] add_send_as_alias account={}", account_id);
  auto token = co_await auth::rework::token_provider::get_rework_access_token_signaled(ctx.pool, account_id);
  if (!token) co_return std::unexpected(token.error());
  auto refresh = auth::session::make_get_refresh_fn(ctx.pool, ctx.client, ctx.app, account_id);
  platform::http::PostOptions options;
  options.auth_scheme = "JWT ";
  options.max_retries = 3;
  options.idempotent = true;
  auto answer = co_await ctx.client->post_authed_with_refresh(mailbox_base() + "/member/aliases", account_id,
                                                              std::move(*token), alias_body(name, local_part),
                                                              std::move(options), std::move(refresh));
  if (!answer) co_return std::unexpected(answer.error());
  auto value = co_await read_body_or_empty(*answer, "add");
  if (!value) co_return std::unexpected(value.error());
  co_return parse_alias_item(*value, "add");
}

asio::awaitable<Result<SendAsAlias>> update_send_as_alias(MailboxContext ctx, std::string account_id,
                                                          std::int64_t alias_id, std::string name,
                                                          std::string local_part) {
  logging::info(kTarget, "[SEND_AS] update_send_as_alias account={} id={}", account_id, alias_id);
  auto token = co_await auth::rework::token_provider::get_rework_access_token_signaled(ctx.pool, account_id);
  if (!token) co_return std::unexpected(token.error());
  auto refresh = auth::session::make_get_refresh_fn(ctx.pool, ctx.client, ctx.app, account_id);
  auto answer = co_await ctx.client->put_authed_with_refresh(alias_url(alias_id), account_id, std::move(*token),
                                                             alias_body(name, local_part), alias_write_options(),
                                                             std::move(refresh));
  if (!answer) co_return std::unexpected(answer.error());
  auto value = co_await read_body_or_empty(*answer, "update");
  if (!value) co_return std::unexpected(value.error());
  auto parsed = parse_alias_item(*value, "update");
  if (parsed) co_return std::move(*parsed);
  co_return SendAsAlias{alias_id, std::move(local_part), std::move(name)};
}

asio::awaitable<Result<void>> delete_send_as_alias(MailboxContext ctx, std::string account_id, std::int64_t alias_id) {
  logging::info(kTarget, "[SEND_AS] delete_send_as_alias account={} id={}", account_id, alias_id);
  auto token = co_await auth::rework::token_provider::get_rework_access_token_signaled(ctx.pool, account_id);
  if (!token) co_return std::unexpected(token.error());
  auto refresh = auth::session::make_get_refresh_fn(ctx.pool, ctx.client, ctx.app, account_id);
  auto answer = co_await ctx.client->delete_authed_with_refresh(alias_url(alias_id), account_id, std::move(*token),
                                                                alias_write_options(), std::move(refresh));
  if (!answer) co_return std::unexpected(answer.error());
  // The client hands a 404 through as an answer; an alias the server does not know was not deleted.
  if (answer->status() == 404) {
    co_return std::unexpected(IpcError::network_with_detail("error.platform.server.internal", "HTTP 404"));
  }
  co_return Result<void>{};
}

std::vector<CachedSendAs> to_cached(const std::vector<GmailSendAsEntry>& entries) {
  std::vector<CachedSendAs> out;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    if (send_as_blank(e.send_as_email) || !seen.insert(e.send_as_email).second) continue;
    CachedSendAs row{e.send_as_email, e.display_name.value_or(""), e.is_primary, e.is_default, e.verification_status, ""};
    if (e.signature && !send_as_blank(*e.signature)) {
      row.signature = signature::sanitize::sanitize_signature_html(send_as_trim(*e.signature));
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<GmailSendAs> filter_sendable(const std::vector<CachedSendAs>& rows) {
  std::vector<GmailSendAs> out;
  for (const auto& r : rows) {
    if (r.is_primary || r.verification_status == "accepted") {
      out.push_back(GmailSendAs{r.email, r.display_name, r.is_primary, r.is_default, r.signature});
    }
  }
  return out;
}

}  // namespace brimlet::mail::send_as::service
