#include "auth/api_client.h"

#include <charconv>

#include "appconfig/storage.h"
#include "ascii/ascii.h"
#include "auth/oauth2_provider/provider_name.h"
#include "json_input/json_input.h"
#include "json_input/parse_capped.h"
#include "logging/log.h"
#include "platform/http/client.h"
#include "platform/http/endpoints.h"

namespace brimlet::auth {
namespace {

using error::IpcError;
using Json = nlohmann::json;
constexpr std::string_view kTarget = "brimlet_desktop_lib::auth::api_client";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> json_int(const Json& value) {
  return json_input::signed_64(value);
}

// A decimal signed 64-bit integer, an optional sign included; a lone sign fails.
std::optional<std::int64_t> decimal(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> member_int(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return json_int(*it);
}

std::optional<std::string> member_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

nlohmann::ordered_json models::to_json(const CheckEmailResult& r) {
  auto opt = [](const auto& v) -> nlohmann::ordered_json {
    if (v) return *v;
    return nullptr;
  };
  nlohmann::ordered_json out;
  out["auth_type"] = r.auth_type;
  out["provider"] = r.provider;
  out["service_provider"] = opt(r.service_provider);
  out["server_host"] = opt(r.server_host);
  out["server_port"] = opt(r.server_port);
  out["smtp_host"] = opt(r.smtp_host);
  out["smtp_port"] = opt(r.smtp_port);
  out["oauth_provider"] = opt(r.oauth_provider);
  return out;
}

models::CheckEmailResult api_client::summarise_entry(const Json& entry) {
  models::CheckEmailResult r;
  if (!entry.is_object()) {
    return r;
  }
  if (auto method = member_text(entry, "AppAuthenticationMethod")) r.auth_type = ascii::lower(*method);
  if (auto provider = member_text(entry, "AppEmailServiceProvider")) {
    r.service_provider = *provider;
    r.provider = ascii::lower(*provider);
  }
  r.server_host = member_text(entry, "AppServiceHosts");
  r.server_port = member_int(entry, "AppServicePort");
  if (auto smtp = entry.find("AppSMTPConfiguration"); smtp != entry.end()) {
    Json object = *smtp;
    if (smtp->is_string()) object = json_input::parse_or_discarded(smtp->get<std::string>());
    if (object.is_object()) {
      r.smtp_host = member_text(object, "ServerAddress");
      r.smtp_port = member_int(object, "ServerPort");
      std::optional<std::int64_t> security;
      if (auto sec = object.find("TransportSecurity"); sec != object.end()) {
        security = sec->is_string() ? decimal(sec->get_ref<const std::string&>()) : json_int(*sec);
      }
      if (security == 0) r.smtp_security = "tls";
      if (security == 1) r.smtp_security = "starttls";
    }
  }
  if (r.auth_type == "oauth2") {
    r.oauth_provider = oauth2_provider::map_provider_name(r.service_provider.value_or(""));
  }
  return r;
}

IpcError api_client::refusal(const Json& document) {
  if (!document.is_object()) return IpcError::not_found("error.auth.appconfig_failed");
  std::optional<std::int64_t> code;
  if (auto it = document.find("code"); it != document.end()) {
    code = it->is_string() ? decimal(it->get_ref<const std::string&>()) : json_int(*it);
  }
  auto message = member_text(document, "message");
  if (code && message && !message->empty() && *code != 200) {
    return IpcError::not_found_with_detail("error.auth.not_quorvane",
                                           "code=" + std::to_string(*code) + " message=" + *message);
  }
  return IpcError::not_found("error.auth.appconfig_failed");
}

std::expected<models::CheckEmailResult, IpcError> api_client::summarise_answer(const Json& document) {
  const Json* entries = appconfig::storage::entry_list(document);
  if (!entries) return std::unexpected(refusal(document));
  return summarise_entry(entries->front());
}

asio::awaitable<std::expected<std::pair<models::CheckEmailResult, Json>, IpcError>> api_client::app_config_full(
    std::shared_ptr<platform::http::ZephHttpClient> client, std::string email) {
  logging::debug(kTarget, "[auth/appconfig] 조회 요청: email={}", email);
  const std::string url = platform::http::backend_endpoints().api_base + "/provisioning/appconfig";
  platform::http::PostOptions options;
  options.idempotent = true;
  options.max_retries = 3;
  Json request = Json::object();
  request["email"] = email;
  auto body_value = platform::http::json_body(std::move(request));
  auto answer = co_await client->post(url, std::move(body_value), std::move(options));
  if (!answer) {
    logging::warn(kTarget, "[auth/appconfig] HTTP 요청 실패: email={} error={}", email, answer.error().message);
    co_return std::unexpected(answer.error());
  }
  auto body = co_await answer->read_all(platform::http::kConfigAnswerLimit);
  if (!body) {
    logging::warn(kTarget, "[auth/appconfig] 응답 읽기 실패: email={} error={}", email, body.error().text);
    co_return std::unexpected(IpcError::network_with_detail("error.auth.appconfig_failed", body.error().text));
  }
  Json document;
  try {
    document = json_input::parse_capped(*body);
  } catch (const Json::exception& e) {
    logging::warn(kTarget, "[auth/appconfig] 응답 파싱 실패: email={} error={}", email, e.what());
    co_return std::unexpected(IpcError::network_with_detail("error.auth.appconfig_failed", e.what()));
  }
  auto summary = summarise_answer(document);
  if (!summary) {
    logging::warn(kTarget, "[auth/appconfig] appconfig 항목 추출 실패: email={} error={}", email,
                  summary.error().message);
    co_return std::unexpected(summary.error());
  }
  logging::info(kTarget, "[auth/appconfig] 조회 성공: email={} auth_type={} provider={}", email, summary->auth_type,
                summary->provider);
  co_return std::pair{std::move(*summary), std::move(document)};
}

asio::awaitable<std::expected<Json, IpcError>> api_client::app_config_raw(
    std::shared_ptr<platform::http::ZephHttpClient> client, std::string email) {
  auto full = co_await app_config_full(std::move(client), std::move(email));
  if (!full) co_return std::unexpected(full.error());
  co_return std::move(full->second);
}

std::expected<api_client::VerifyImapResponse, std::string> api_client::parse_verify_imap_response(
    const std::string& body) {
  Json doc;
  std::size_t code_seen = 0, message_seen = 0;
  int depth = 0;
  Json::parser_callback_t count = [&](int d, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && d == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      code_seen += key == "code";
      message_seen += key == "message";
    }
    depth = d;
    return true;
  };
  try {
    doc = json_input::parse_capped(body, count);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  (void)depth;
  if (!doc.is_object()) return std::unexpected("expected an object");
  if (code_seen > 1) return std::unexpected("duplicate field `code`");
  if (message_seen > 1) return std::unexpected("duplicate field `message`");
  VerifyImapResponse out;
  if (auto it = doc.find("code"); it != doc.end() && !it->is_null()) {
    auto value = json_int(*it);
    if (!it->is_number_integer() || !value || *value < INT32_MIN || *value > INT32_MAX) {
      return std::unexpected("invalid type or value for `code`, expected a 32-bit integer");
    }
    out.code = static_cast<std::int32_t>(*value);
  }
  if (auto it = doc.find("message"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected("invalid type for `message`, expected a string");
    out.message = it->get<std::string>();
  }
  return out;
}

asio::awaitable<std::expected<void, IpcError>> api_client::verify_imap(
    std::shared_ptr<platform::http::ZephHttpClient> client, std::string email, std::string password, std::string host,
    std::int64_t port) {
  logging::debug(kTarget, "[auth/imap] 서버측 검증 요청: email={} host={} port={}", email, host, port);
  const std::string url = platform::http::backend_endpoints().api_base + "/auth/verifying/imap";
  nlohmann::ordered_json request;
  request["email"] = email;
  request["password"] = std::move(password);
  request["host"] = host;
  request["port"] = port;
  auto body_value = platform::http::JsonBody(std::move(request), [](const nlohmann::ordered_json& v)
                                                                     -> std::expected<std::string, std::string> {
    return v.dump();
  });
  platform::http::PostOptions options;
  options.idempotent = true;
  options.max_retries = 3;
  auto answer = co_await client->post(url, std::move(body_value), std::move(options));
  if (!answer) {
    logging::warn(kTarget, "[auth/imap] HTTP 요청 실패: email={} error={}", email, answer.error().message);
    co_return std::unexpected(answer.error());
  }
  auto text = co_await answer->read_all(platform::http::kSmallAnswerLimit);
  std::expected<VerifyImapResponse, std::string> parsed = std::unexpected(std::string());
  if (text) {
    parsed = parse_verify_imap_response(*text);
  } else {
    parsed = std::unexpected(text.error().text);
  }
  if (!parsed) {
    logging::warn(kTarget, "[auth/imap] 응답 파싱 실패: email={} error={}", email, parsed.error());
    co_return std::unexpected(IpcError::network_with_detail("error.auth.imap_verify_failed", parsed.error()));
  }
  if (parsed->code == 200) {
    logging::info(kTarget, "[auth/imap] 검증 성공: email={} host={} port={}", email, host, port);
    co_return std::expected<void, IpcError>{};
  }
  if (parsed->code == 401) {
    logging::warn(kTarget, "[auth/imap] 자격 증명 거절(401): email={} host={} port={}", email, host, port);
    co_return std::unexpected(IpcError::auth("error.auth.invalid_credentials"));
  }
  logging::warn(kTarget, "[auth/imap] 검증 실패: email={} code={} message={}", email,
                parsed->code ? std::to_string(*parsed->code) : std::string("None"),
                parsed->message ? "Some(" + *parsed->message + ")" : std::string("None"));
  co_return std::unexpected(IpcError::auth_with_detail("error.auth.imap_verify_failed", parsed->message.value_or("")));
}

}  // namespace brimlet::auth
