#include "auth/rework/register_wire.h"

#include <algorithm>
#include <vector>

#include "ascii/ascii.h"
#include "auth/rework/http_status.h"
#include "json_input/json_input.h"
#include "json_input/parse_capped.h"
#include "logging/log.h"
#include "platform/http/client.h"
#include "platform/http/endpoints.h"

namespace brimlet::auth::rework::register_wire {
namespace {

using error::IpcError;
using Json = nlohmann::json;
constexpr std::string_view kTarget = "brimlet_desktop_lib::auth::rework::register";

std::string key_list(const Json& value) {
  std::vector<std::string> keys;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  }
  std::sort(keys.begin(), keys.end());
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", \"" : "\"") + keys[i] + "\"";
  return out + "]";
}

// The first `limit` characters, never cutting a UTF-8 sequence.
std::string head_chars(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

}  // namespace

std::expected<PublicKeyResponse, IpcError> read_public_key_answer(const Json& answer) {
  const Json* value = &answer;
  if (answer.is_object()) {
    if (auto data = answer.find("data"); data != answer.end()) value = &*data;
  }
  if (!value->is_object()) {
    return std::unexpected(IpcError::network_with_detail("error.rework.public_key_invalid", "answer is not an object"));
  }
  auto key = value->find("publicKey");
  auto version = value->find("version");
  if (key == value->end() || !key->is_string()) {
    return std::unexpected(IpcError::network_with_detail("error.rework.public_key_invalid", "publicKey missing or not a string"));
  }
  if (version == value->end() || !version->is_string()) {
    return std::unexpected(IpcError::network_with_detail("error.rework.public_key_invalid", "version missing or not a string"));
  }
  std::string v = version->get<std::string>();
  // The version becomes a path segment of a POST that carries the password: it may never name another path.
  if (v.empty() || v == "." || v == "..") {
    return std::unexpected(IpcError::network_with_detail("error.rework.public_key_invalid", "version is not a path segment"));
  }
  return PublicKeyResponse{key->get<std::string>(), std::move(v)};
}

asio::awaitable<std::expected<PublicKeyResponse, IpcError>> fetch_public_key(
    std::shared_ptr<platform::http::ZephHttpClient> client) {
  platform::http::GetOptions options;
  options.max_retries = 3;
  auto answer = co_await client->get(platform::http::backend_endpoints().api_base + "/provisioning/public_key/json",
                                     std::move(options));
  if (!answer) co_return std::unexpected(answer.error());
  auto body = co_await answer->read_all(platform::http::kSmallAnswerLimit);
  if (!body) co_return std::unexpected(IpcError::network_with_detail("error.rework.public_key_failed", body.error().text));
  Json parsed;
  try {
    parsed = json_input::parse_capped(*body);
  } catch (const Json::exception& e) {
    co_return std::unexpected(IpcError::network_with_detail("error.rework.public_key_failed", e.what()));
  }
  co_return read_public_key_answer(parsed);
}

std::string register_url(std::string_view api_base, std::string_view version) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string segment;
  for (unsigned char c : version) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      segment.push_back(static_cast<char>(c));
    } else {
      segment.push_back('%');
      segment.push_back(kHex[c >> 4]);
      segment.push_back(kHex[c & 0x0F]);
    }
  }
  return std::string(api_base) + "/auth/register/" + segment;
}

nlohmann::ordered_json to_json(const RegisterPayload& p) {
  nlohmann::ordered_json out;
  out["email"] = p.email;
  out["username"] = p.email;
  out["password"] = p.password;
  out["sharedMailbox"] = false;
  out["ewsURI"] = p.ews_uri;
  out["deviceUUID"] = p.device_uuid;
  out["authType"] = p.auth_type;
  out["provider"] = p.provider;
  out["protocol"] = p.protocol;
  out["appCategory"] = "Enterprise";
  if (p.workspace_id) out["workspaceId"] = *p.workspace_id;
  out["appConfigId"] = p.app_config_id;
  if (p.connection_digest) out["connectionDigest"] = *p.connection_digest;
  if (p.primary_email) out["primaryEmail"] = *p.primary_email;
  if (p.quorvane_access_token) out["quorvaneAccessToken"] = *p.quorvane_access_token;
  return out;
}

Kind credential_kind(std::string_view account_auth_type, std::string_view account_provider,
                     const std::optional<std::string>& service_provider) {
  if (account_auth_type != "oauth2") return {"BasicAuth", "Imap", "imap"};
  if (account_provider == "gmail") return {"OAuth", "Gmail", "http"};
  const std::string service = ascii::lower(service_provider.value_or(""));
  if (service == "office365" || service == "ms365") return {"MSAL", "MS365", "ews"};
  if (service == "outlook") return {"OAuth", "Outlook", "eas"};
  if (service == "gmail") return {"OAuth", "Gmail", "http"};
  return {"OAuth", "Brimlet", "imap"};
}

std::string safe_body_summary(const Json& body) {
  std::string out = "keys=" + key_list(body);
  const Json* data = nullptr;
  if (body.is_object()) {
    auto it = body.find("data");
    if (it == body.end()) {
      out += " data=absent";
    } else if (it->is_null()) {
      out += " data=null";
    } else {
      out += " data.keys=" + key_list(*it);
      if (it->is_object()) data = &*it;
    }
  } else {
    out += " data=absent";
  }
  for (const char* name : {"code", "status", "message", "msg", "error", "errors", "detail", "success"}) {
    const Json* value = nullptr;
    if (body.is_object()) {
      if (auto it = body.find(name); it != body.end()) value = &*it;
    }
    if (!value && data) {
      if (auto it = data->find(name); it != data->end()) value = &*it;
    }
    if (value) out += std::string(" ") + name + "=" + value->dump();
  }
  return out;
}

asio::awaitable<std::expected<RegisterAnswer, IpcError>> send_register(
    std::shared_ptr<platform::http::ZephHttpClient> client, std::string url, crypto::Envelope envelope,
    std::optional<std::string> token, std::string label) {
  platform::http::PostOptions options;
  options.passthrough_statuses = {401};
  options.max_retries = 3;
  options.idempotent = false;
  auto body = platform::http::ordered_json_body(crypto::to_json(envelope));
  platform::http::HttpResult answer = std::unexpected(IpcError::internal("error.internal.unknown"));
  if (token) {
    answer = co_await client->post_with_authorization(url, "JWT " + *token, std::move(body), std::move(options), label);
  } else {
    answer = co_await client->post(url, std::move(body), std::move(options));
  }
  if (!answer) co_return std::unexpected(answer.error());
  auto text = co_await answer->read_all(platform::http::kSmallAnswerLimit);
  RegisterAnswer out{answer->status(), text ? std::move(*text) : std::string()};
  logging::info(kTarget, "[rework-register] HTTP {} (body len={})", out.status, out.body.size());
  co_return out;
}

IpcError register_failed_error(int status, const std::string& body) {
  auto parsed = json_input::parse_or_discarded(body);
  const std::string summary = parsed.is_discarded() ? "non-json" : safe_body_summary(parsed);
  logging::warn(kTarget, "[rework-register] 응답 실패 HTTP {} len={} {}", status, body.size(), summary);
  return IpcError::auth_with_detail("error.rework.register_failed",
                                    "HTTP " + status_with_reason(status) + ": " + summary);
}

std::expected<RegisterTokens, IpcError> read_register_answer(const RegisterAnswer& answer) {
  if (answer.status < 200 || answer.status > 299) return std::unexpected(register_failed_error(answer.status, answer.body));
  Json parsed;
  try {
    parsed = json_input::parse_capped(answer.body);
  } catch (const Json::exception& e) {
    logging::error(kTarget, "[rework-register] 응답이 JSON 아님: status={} len={} head={:?}", answer.status,
                   answer.body.size(), head_chars(answer.body, 120));
    return std::unexpected(IpcError::network_with_detail(
        "error.rework.register_parse", std::string(e.what()) + " — len: " + std::to_string(answer.body.size())));
  }
  const std::string summary = safe_body_summary(parsed);
  const Json* holder = &parsed;
  if (parsed.is_object()) {
    if (auto data = parsed.find("data"); data != parsed.end()) holder = &*data;
  }
  auto shape_error = [&](const std::string& why) {
    logging::error(kTarget, "[rework-register] 응답 형태 불일치: {} ({})", summary, why);
    return std::unexpected(IpcError::network_with_detail("error.rework.register_parse", summary));
  };
  if (!holder->is_object()) return shape_error("not an object");
  auto member = [&](const char* name) -> std::expected<std::optional<std::string>, std::string> {
    auto it = holder->find(name);
    if (it == holder->end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return std::unexpected(std::string(name) + " is not a string");
    return std::optional<std::string>{it->get<std::string>()};
  };
  auto access = member("pAccessToken");
  auto refresh = member("pRefreshToken");
  auto digest = member("connection_digest");
  if (!access) return shape_error(access.error());
  if (!refresh) return shape_error(refresh.error());
  if (!digest) return shape_error(digest.error());
  if (!*access) {
    logging::error(kTarget, "[rework-register] 2xx 응답에 pAccessToken 없음: {}", summary);
    return std::unexpected(IpcError::auth_with_detail("error.rework.no_access_token", summary));
  }
  return RegisterTokens{std::move(**access), std::move(*refresh), std::move(*digest)};
}

}  // namespace brimlet::auth::rework::register_wire
