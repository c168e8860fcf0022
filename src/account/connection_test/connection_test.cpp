/*
 * Turns a form request into one i18n key. read_test_connection_request checks only presence and
 * types; test_connection then tests port, host and server type in that order, before any network
 * use, and moves the request into the IMAP or SMTP branch. Each branch opens an authenticated
 * session and maps a failure to a key through its own function, by error text for IMAP and by
 * reply code for SMTP.
 */
#include "account/connection_test/connection_test.h"

#include <nlohmann/json.hpp>

#include "account/connection_test/imap_error_text.h"
#include "ascii/ascii.h"
#include "json_input/json_input.h"
#include "logging/excerpt.h"
#include "logging/log.h"
#include "logging/redact.h"
#include "mail/connection/host.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/login.h"
#include "mail/smtp_client/session.h"

namespace brimlet::account {
namespace models {

// Fields are read in a fixed order and the first problem ends the reading, so `out` may be partly
// filled when a reason comes back. The port's range is not tested here: 70000 passes and is
// refused later by test_connection.
std::optional<std::string> read_test_connection_request(const nlohmann::json& json, TestConnectionRequest& out) {
  if (!json.is_object()) return "expected an object";
  auto text = [&](const char* key, std::string& field) -> std::optional<std::string> {
    auto it = json.find(key);
    if (it == json.end()) return fmt::format("missing field `{}`", key);
    if (!it->is_string()) return fmt::format("invalid type for `{}`: expected a string", key);
    field = it->get<std::string>();
    return std::nullopt;
  };
  if (auto e = text("host", out.host)) return e;
  auto port = json.find("port");
  if (port == json.end()) return std::string("missing field `port`");
  if (!port->is_number_integer()) return std::string("invalid type for `port`: expected an integer");
  // nlohmann counts unsigned values as integers too, so a number above the signed 64-bit maximum
  // gets this far.
  const auto port_value = json_input::signed_64(*port);
  if (!port_value) return std::string("invalid value for `port`: out of range for a signed 64-bit integer");
  out.port = *port_value;
  for (auto [key, field] : {std::pair{"security", &out.security}, std::pair{"username", &out.username},
                            std::pair{"password", &out.password}, std::pair{"server_type", &out.server_type}})
    if (auto e = text(key, *field)) return e;
  return std::nullopt;
}

}  // namespace models

namespace connection_test {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::account::connection_test";

}  // namespace

nlohmann::ordered_json to_json(const TestConnectionResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["success"] = result.success;
  out["message"] = result.message;
  return out;
}

// The order of the tests decides the key, because the phrases overlap. "error.network.tls_failed"
// and "timeout " also count as transport failures, so their narrower tests come first:
// "error.network.imap_connect_failed: timeout 30s" gives imap_timeout, but would give
// imap_connect_failed if the transport test ran earlier. A text that matches nothing is taken as a
// refused login.
std::string imap_failure_key(std::string_view error_text) {
  const auto lower = ascii::lower(error_text);
  if (lower.find("error.network.tls_failed") != std::string::npos) return "error.network.tls_failed";
  if (lower.find("error.network.imap_connect_failed: timeout ") != std::string::npos)
    return "error.network.imap_timeout";
  if (is_transport_failure_message(error_text)) return "error.network.imap_connect_failed";
  if (lower.find("greeting bye") != std::string::npos) return "error.network.imap_server_rejected";
  if (is_transient_server_rejection(error_text)) return "error.network.imap_server_rejected";
  if (is_connection_limit_message(error_text)) return "error.network.imap_server_rejected";
  return "error.auth.invalid_credentials";
}

// An empty optional never equals 535, so a failure without a reply code gets the connection key.
std::string smtp_failure_key(std::optional<std::uint16_t> reply_code) {
  return reply_code == 535 ? "error.auth.invalid_credentials" : "error.network.smtp_connect_failed";
}

// The port must already be within 1 to 65535, since the cast keeps only 16 bits: 65679 would
// become 143. The request is taken by value so that it lives in the coroutine frame across the
// awaits.
asio::awaitable<BranchResult> test_imap(models::TestConnectionRequest request) {
  logging::debug(kTarget, "[conn-test/imap] 연결 시작 host={}:{} user={}", request.host, request.port,
                 logging::mask_user_name(request.username));
  // Accounts set to "starttls" (port 143) connect plain and upgrade before the login; every other value is TLS
  // from the first byte.
  auto security = mail::imap_client::parse_security(request.security).value_or(mail::imap_client::Security::tls);
  mail::imap_client::ImapAuth auth = mail::imap_client::PasswordAuth{std::move(request.password)};
  auto session = co_await mail::imap_client::connect_with_auth(request.host, static_cast<std::uint16_t>(request.port),
                                                               security, request.username, std::move(auth));
  if (!session) {
    logging::warn(kTarget, "[conn-test/imap] 연결 실패 host={}:{} user={}: {}", request.host, request.port,
                  logging::mask_user_name(request.username), session.error());
    co_return BranchResult{imap_failure_key(session.error()), false};
  }
  // What LOGOUT answers does not change the outcome.
  (void)co_await mail::imap_client::logout(std::move(*session));
  logging::info(kTarget, "[conn-test/imap] 연결 성공 host={}:{} user={}", request.host, request.port,
                logging::mask_user_name(request.username));
  co_return BranchResult{"settings:account_form.test_imap_success", true};
}

// `security` goes on as text, so test_connection has to refuse unknown values first. The failure
// log holds the reply code, or "none" without one, and not the error text.
asio::awaitable<BranchResult> test_smtp(models::TestConnectionRequest request) {
  auto session = co_await mail::smtp_client::SmtpSession::open_for_connection_test(
      request.host, static_cast<std::uint16_t>(request.port), request.security, request.username,
      std::move(request.password));
  if (!session) {
    const auto code = session.error().reply_code;
    logging::warn(kTarget, "[conn-test/smtp] connection failed host={} port={} status={}", request.host, request.port,
                  code ? std::to_string(*code) : std::string("none"));
    co_return BranchResult{smtp_failure_key(code), false};
  }
  logging::info(kTarget, "[conn-test/smtp] 연결 성공 host={}:{} user={}", request.host, request.port,
                logging::mask_user_name(request.username));
  co_return BranchResult{"settings:account_form.test_smtp_success", true};
}

asio::awaitable<TestConnectionResult> test_connection(models::TestConnectionRequest request) {
  logging::info(kTarget, "[conn-test] 요청 type={} host={}:{}", logging::excerpt(request.server_type),
                logging::excerpt(request.host), request.port);
  // Copied because the branches below move the request away, and the type is still logged
  // afterwards.
  const auto type = request.server_type;
  // Starts as a failure, so the refusing branches set only the key.
  BranchResult result;
  if (request.port < 1 || request.port > 65535) {
    logging::warn(kTarget, "[conn-test] 잘못된 port={}", request.port);
    result.key = "error.validation.invalid_port";
  } else if (!mail::connection::host_is_usable(request.host)) {
    // The debug format escapes the host, which may hold control characters that would break up the
    // log line.
    logging::warn(kTarget, "[conn-test] invalid host={:?}", request.host);
    result.key = mail::connection::kInvalidHostKey;
  } else if (type == "imap") {
    result = co_await test_imap(std::move(request));
  } else if (type == "smtp") {
    // Unlike IMAP, where an unknown value falls back to TLS, SMTP takes exactly these two.
    if (request.security != "tls" && request.security != "starttls")
      result.key = "error.validation.unsupported_security";
    else
      result = co_await test_smtp(std::move(request));
  } else {
    logging::warn(kTarget, "[conn-test] 지원하지 않는 server_type={}", logging::excerpt(type));
    result.key = "error.validation.unsupported_server_type";
  }
  if (!result.success)
    logging::warn(kTarget, "[conn-test] 결과 실패 type={} key={}", logging::excerpt(type), result.key);
  co_return TestConnectionResult{result.success, std::move(result.key)};
}

}  // namespace connection_test
}  // namespace brimlet::account
