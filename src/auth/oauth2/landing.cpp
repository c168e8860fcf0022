/*
 * Asks the backend where the user signs in and pairs the answer with an already listening loopback
 * socket. The flow goes from choosing a base, through building the address and the JSON body, to
 * sending, checking for a block and reading the answer. The first failure ends it with an error
 * code that tells the stages apart. One HTTP client, created on first use under a lock, is shared
 * by the sign-ins of the process.
 */
#include "auth/oauth2/landing.h"

#include <asio/this_coro.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>

#include "appconfig/storage.h"
#include "ascii/ascii.h"
#include "logging/log.h"
#include "platform/http/endpoints.h"
#include "platform/http/transport.h"

namespace brimlet::auth::oauth2 {
namespace {

using namespace std::chrono_literals;
using error::IpcError;
constexpr std::string_view kTarget = "brimlet_desktop_lib::auth::oauth2::landing";

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// "ko-KR" and "ko_KR" both give "ko"; a locale without a separator is kept whole, and a blank one
// gives an empty string, which callers take as "no language".
std::string language_part(std::string_view locale) {
  return std::string(trim(locale.substr(0, locale.find_first_of("-_"))));
}

const char* name_of(LandingProvider p) { return p == LandingProvider::gmail ? "gmail" : "quorvane"; }

// The one sign-in client of the process; it is never replaced by one without time limits.
std::expected<std::shared_ptr<platform::http::HttpTransport>, IpcError> auth_http() {
  static std::mutex mutex;
  static std::shared_ptr<platform::http::HttpTransport> client;
  // The lock covers the creation too, so two sign-ins starting together cannot make two clients. A
  // failed creation stores nothing, and the next call tries again.
  std::lock_guard lock(mutex);
  if (client) return client;
  auto made = platform::http::HttpTransport::create(platform::http::settings_from_environment(5000ms, 15000ms));
  if (!made) return std::unexpected(IpcError::network_with_detail("error.auth.oauth_callback_failed", made.error()));
  client = *made;
  return client;
}

}  // namespace

std::expected<std::string, IpcError> landing_base_from(std::optional<std::string_view> candidate,
                                                       std::string_view default_base) {
  // The default is returned untouched: the slash, "/v1" and https rules below apply to a candidate
  // only.
  if (!candidate) return std::string(default_base);
  std::string base(trim(*candidate));
  while (base.ends_with('/')) base.pop_back();
  // Slashes are removed first, so a base ending in "/v1/" is recognised here and does not get a
  // second "/v1".
  if (!base.ends_with("/v1")) base += "/v1";
  if (!ascii::istarts_with(base, "https://") || base.size() <= 8 || base[8] == '/')
    return std::unexpected(IpcError::auth_with_detail("error.auth.oauth_config_missing", "landing base not https"));
  if (base != default_base)
    logging::info(kTarget, "[oauth] gmail landing base = appconfig AppEnterpriseServerAddr ({})", base);
  return base;
}

asio::awaitable<std::expected<std::string, IpcError>> resolve_landing_base(std::optional<std::string> override_base,
                                                                           std::string email, db::pool::PoolHandle pool) {
  const std::string default_base = platform::http::backend_endpoints().api_base;
  // A blank override counts as none. One with text is final: if it breaks the rules for a base,
  // the error is returned and neither the configuration nor the default is tried.
  if (override_base && !trim(*override_base).empty()) co_return landing_base_from(*override_base, default_base);
  auto applied = co_await appconfig::storage::get_applied(std::move(pool), std::move(email));
  // A failed read, no applied configuration and a blank address all fall through to the default,
  // so a storage problem alone does not stop the sign-in. An address that is present but not https
  // does.
  if (applied && *applied && (*applied)->app_enterprise_server_addr &&
      !trim(*(*applied)->app_enterprise_server_addr).empty())
    co_return landing_base_from(*(*applied)->app_enterprise_server_addr, default_base);
  co_return default_base;
}

std::string landing_address(std::string_view base, LandingProvider provider) {
  return std::string(base) + (provider == LandingProvider::gmail ? "/auth/landing/gmail" : "/auth/landing/brimlet");
}

std::string landing_body(LandingProvider provider, std::string_view email, std::string_view locale) {
  nlohmann::json body;  // sorted keys: the order the backend documents
  body["email"] = std::string(email);
  if (provider == LandingProvider::gmail) {
    body["scheme"] = "web";
    body["type"] = "rework";
  } else {
    // The language is left out when empty, while "type" below is sent as an explicit null. For
    // "ko-KR" the keys are email, lo, scheme and type.
    if (auto lo = language_part(locale); !lo.empty()) body["lo"] = lo;
    body["scheme"] = "";
    body["type"] = nullptr;
  }
  // With the replace handler, invalid UTF-8 in the email or the locale becomes the replacement
  // character; the default handler would throw out of the calling coroutine.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<IpcError> check_landing_ip_block(int status, std::string_view body) {
  // An empty 403 body is not JSON either and counts as a block. A 403 that does carry JSON passes
  // through, and its own code is then judged by read_landing_answer. Only the length of the body
  // is logged, not its content.
  if (status != 403 || nlohmann::json::accept(body)) return std::nullopt;
  logging::warn(kTarget, "[oauth] landing 403 (JSON 아님, body {}자) — 접속 IP 차단 추정, 로그인 중단", body.size());
  return IpcError::auth_with_detail("error.auth.oauth_ip_blocked", fmt::format("landing http {} body_len={}", status, body.size()));
}

std::expected<std::string, IpcError> read_landing_answer(LandingProvider provider, std::string_view body) {
  auto parse_failed = [](std::string why) { return std::unexpected(IpcError::auth_with_detail("error.auth.token_parse_failed", std::move(why))); };
  nlohmann::json doc;
  // A key written twice is refused: which value was meant is unknown.
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  // Keeps one set of names per open object, the innermost last, so a name may recur at another
  // level. {"code":200,"data":{"code":1}} passes, {"code":1,"code":200} is a duplicate. It returns
  // true each time to keep the parsed value; the refusal comes after the parse, where a syntax
  // error has already taken precedence.
  auto check = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) keys.emplace_back();
    if (event == E::object_end && !keys.empty()) keys.pop_back();
    if (event == E::key && !keys.empty() && !keys.back().insert(value.get<std::string>()).second) duplicate = true;
    return true;
  };
  try {
    doc = nlohmann::json::parse(body.begin(), body.end(), check);
  } catch (const nlohmann::json::parse_error& e) {
    return parse_failed(fmt::format("syntax error at byte {}", e.byte));
  }
  if (duplicate) return parse_failed("duplicate field");
  if (!doc.is_object()) return parse_failed("invalid type: expected a map");
  auto code = doc.find("code");
  if (code == doc.end()) return parse_failed("missing field `code`");
  // A fraction such as 200.0 is not an integer type for the parser and is refused, not rounded.
  if (!code->is_number_integer() || code->get<std::int64_t>() < INT32_MIN || code->get<std::int64_t>() > INT32_MAX)
    return parse_failed("invalid type for field `code`: expected i32");
  const auto value = code->get<std::int64_t>();
  std::optional<std::string> address;
  bool data_present = false;
  // A null "data" is treated like a missing one. Neither is a parse failure: the code below
  // decides the outcome.
  if (auto data = doc.find("data"); data != doc.end() && !data->is_null()) {
    if (!data->is_object()) return parse_failed("invalid type for field `data`: expected a map");
    data_present = true;
    // "auth_url" wins over "url" when both are present, yet the loop goes on to check the second,
    // so a number in "url" refuses the answer even after a usable "auth_url".
    for (const char* key : {"auth_url", "url"}) {
      auto it = data->find(key);
      if (it == data->end() || it->is_null()) continue;
      if (!it->is_string()) return parse_failed(fmt::format("invalid type for field `{}`: expected a string", key));
      if (!address) address = it->get<std::string>();
    }
  }
  logging::debug(kTarget, "[oauth] {} landing 응답 code={} data_present={}", name_of(provider), value, data_present);
  // Success needs both the code 200 and an address. A 200 without one ends in the same error as
  // another code, and the error's detail carries the number.
  if (value == 200 && address) return *address;
  if (value == 200) logging::warn(kTarget, "[oauth] {} landing 실패 code={}", name_of(provider), value);
  else logging::warn(kTarget, "[oauth] {} landing non-200 code={}", name_of(provider), value);
  return std::unexpected(IpcError::auth_with_detail("error.auth.oauth_config_missing",
                                                    fmt::format("{} landing code: {}", name_of(provider), value)));
}

std::string apply_locale_hint(std::string_view address, std::string_view locale) {
  const std::string lang = language_part(locale);
  std::string out(address);
  if (lang.empty() || lang == "en") return out;
  const std::string to = "hl=" + lang;
  // The search resumes behind the inserted text. A language that itself starts with "en", such as
  // "enm", puts "hl=en" back into the string, and searching from the same place again would never
  // end.
  for (std::size_t at = out.find("hl=en"); at != std::string::npos; at = out.find("hl=en", at + to.size()))
    out.replace(at, 5, to);
  return out;
}

asio::awaitable<std::expected<LandingStart, IpcError>> prepare_gmail_landing_flow(
    LandingProvider provider, std::string email, std::string locale, std::optional<std::string> base_override,
    db::pool::PoolHandle pool) {
  auto executor = co_await asio::this_coro::executor;
  // From here on each early return drops the flow, and with it the listener's last owner, so a
  // failed start leaves no port open.
  auto flow = bind_loopback_listener(executor);
  if (!flow) co_return std::unexpected(flow.error());
  // The email is copied here, not moved, because the request body below needs it again.
  auto base = co_await resolve_landing_base(std::move(base_override), email, std::move(pool));
  if (!base) co_return std::unexpected(base.error());
  auto client = auth_http();
  if (!client) co_return std::unexpected(client.error());
  logging::debug(kTarget, "[oauth] {} landing 요청", name_of(provider));
  platform::http::Request request;
  request.method = "POST";
  request.url = landing_address(*base, provider);
  request.headers.push_back(platform::http::Header{std::string("Content-Type"), std::string("application/json")});
  request.body = landing_body(provider, email, locale);
  auto sent = co_await (*client)->send(std::move(request));
  if (!sent) co_return std::unexpected(IpcError::network_with_detail("error.auth.oauth_callback_failed", sent.error().text));
  auto body = co_await sent->read_all(platform::http::kSmallAnswerLimit);
  if (!body) co_return std::unexpected(IpcError::network_with_detail("error.auth.token_response_read_failed", body.error().text));
  // This has to run before the answer is read: a block page is not JSON and would otherwise be
  // reported as a token parse failure.
  if (auto blocked = check_landing_ip_block(sent->status(), *body)) co_return std::unexpected(*blocked);
  auto address = read_landing_answer(provider, *body);
  if (!address) co_return std::unexpected(address.error());
  LandingStart start;
  start.flow = std::move(*flow);
  start.sign_in_address = std::move(*address);
  co_return std::move(start);
}

}  // namespace brimlet::auth::oauth2
