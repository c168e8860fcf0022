/*
 * Fetches a week's and a day's mail count from an HTTP service for one enciphered address. The
 * command first resolves the main account, then asks for the week and, if that is not zero, for
 * the day. Each fetch checks the address, sends one request, and passes the body through
 * read_count_response to count_value, which decides what is a valid number. Failures travel up as
 * plain texts, and the first one ends the command without a partial result.
 */
#include "commands/dustveil.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>

#include "account/main_resolver.h"
#include "app/app_state.h"
#include "commands/areas.h"
#include "error/ipc_error.h"
#include "json_input/json_input.h"
#include "logging/log.h"
#include "platform/http/transport.h"

namespace brimlet::commands::dustveil {
namespace {

constexpr std::uint64_t kMaxCount = 9007199254740991ULL;  // 2^53 - 1: exact in the service's number type
constexpr std::size_t kAnswerLimit = 64 * 1024;
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::dustveil";

// The count may be a JSON number or a string of digits: 12, 12.0 and "0012" all give 12, while -1,
// 1.5, "+5" and "" are refused.
std::expected<std::uint64_t, std::string> count_value(const nlohmann::json& count) {
  const std::string invalid = "Dustveil: invalid count value";
  // The library's is_number_integer is also true for unsigned values, so this test comes first;
  // otherwise a value above the signed range would be read as int64.
  if (count.is_number_unsigned()) {
    const auto v = count.get<std::uint64_t>();
    if (v > kMaxCount) return std::unexpected(invalid);
    return v;
  }
  if (count.is_number_integer()) {
    const auto v = count.get<std::int64_t>();
    if (v < 0 || static_cast<std::uint64_t>(v) > kMaxCount) return std::unexpected(invalid);
    return static_cast<std::uint64_t>(v);
  }
  if (count.is_number_float()) {
    const double v = count.get<double>();
    // The range is checked before the cast, because converting a NaN, a negative or a too large
    // double to an unsigned integer is undefined.
    if (!std::isfinite(v) || v < 0 || std::floor(v) != v || v > static_cast<double>(kMaxCount))
      return std::unexpected(invalid);
    return static_cast<std::uint64_t>(v);
  }
  if (count.is_string()) {
    const auto& text = count.get_ref<const std::string&>();
    if (text.empty()) return std::unexpected(invalid);
    std::uint64_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::unexpected(invalid);
      // This cannot overflow: v is at most 2^53 - 1 on entry, so ten times it plus 9 stays below
      // 2^57.
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      if (v > kMaxCount) return std::unexpected(invalid);  // leading zeros keep it small; more digits cannot come back
    }
    return v;
  }
  return std::unexpected(invalid);
}

asio::awaitable<std::expected<std::uint64_t, std::string>> fetch_count(std::string endpoint, std::string email,
                                                                       std::string_view term) {
  // The address is joined to the URL unescaped; this check leaves only 0-9 and A-F, which need no
  // escaping.
  if (!valid_encrypted_email(email)) co_return std::unexpected("Dustveil: invalid encrypted email");
  auto settings = platform::http::settings_from_environment(std::chrono::seconds(5), std::chrono::seconds(10));
  // With redirects off, a 302 comes back as it is and then fails the 200 to 299 check below.
  settings.follow_redirects = false;
  settings.user_agent.clear();
  auto transport = platform::http::HttpTransport::create(std::move(settings));
  if (!transport) co_return std::unexpected("Dustveil: HTTP client initialization failed");
  platform::http::Request request;
  request.url = endpoint + "?email=" + email + "&opt=count_mail&type=2&term=" + std::string(term) + "&json=1";
  request.timeout = std::chrono::seconds(10);
  auto answer = co_await (*transport)->send(std::move(request));
  if (!answer) co_return std::unexpected("Dustveil: count request failed");
  if (answer->status() < 200 || answer->status() > 299)
    co_return std::unexpected("Dustveil: HTTP " + std::to_string(answer->status()));
  auto body = co_await answer->read_all(kAnswerLimit);
  if (!body) co_return std::unexpected("Dustveil: invalid count response");
  co_return read_count_response(*body);
}

asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> get_dustveil_count(db::pool::PoolHandle pool,
                                                                                      std::string account_id,
                                                                                      std::string email) {
  // An account that does not resolve ends here, before any request goes out; the resolved value
  // itself is not used further.
  auto main = co_await account::main_resolver::ensure_main(pool, account_id);
  if (!main)
    co_return std::unexpected("[" + std::string(error::code_text(main.error().code)) + "] " + main.error().message);
  const auto endpoint = count_endpoint();
  auto week = co_await fetch_count(endpoint, email, "6");
  if (!week) co_return std::unexpected(week.error());
  std::uint64_t today = 0;
  // Nothing this week means nothing today: the second request is spared.
  if (*week > 0) {
    auto counted = co_await fetch_count(endpoint, email, "0");
    if (!counted) co_return std::unexpected(counted.error());
    today = *counted;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["week"] = *week;
  out["today"] = today;
  co_return out;
}

}  // namespace

std::string count_endpoint() {
  static const std::string endpoint = [] {
    const char* given = std::getenv("BRIMLET_DUSTVEIL_URL");
    if (given && std::string_view(given).starts_with("https://")) return std::string(given);
    if (given && *given)
      logging::warn(kTarget, "[DUSTVEIL] BRIMLET_DUSTVEIL_URL is not an https address; the built-in one is used");
    return std::string(kDefaultCountEndpoint);
  }();
  return endpoint;
}

// The length must be a non-zero multiple of 32 digits, that is, whole 16-byte blocks: 32 and 64
// pass, 33 fails. Lower-case digits are refused.
bool valid_encrypted_email(std::string_view text) {
  if (text.empty() || text.size() % 32 != 0) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The error flag is judged before the count is looked at. {"error":false,"count":"7"} gives 7, and
// {"error":true} gives the rejection text whether or not a count is there.
std::expected<std::uint64_t, std::string> read_count_response(std::string_view body) {
  const std::string invalid = "Dustveil: invalid count response";
  auto value = json_input::parse_unique_keys(body);
  if (!value || !value->is_object()) return std::unexpected(invalid);
  auto error = value->find("error");
  // The flag must be a real boolean; 0 or "false" makes the whole answer invalid.
  if (error == value->end() || !error->is_boolean()) return std::unexpected(invalid);
  if (error->get<bool>()) return std::unexpected("Dustveil: server rejected count request");
  auto count = value->find("count");
  if (count == value->end()) return std::unexpected("Dustveil: invalid count value");
  return count_value(*count);
}

}  // namespace brimlet::commands::dustveil

namespace brimlet::commands {

void register_dustveil(Registry& registry) {
  registry.add_async(
      "get_dustveil_count",
      {required("accountId", ArgType::string), required("encryptedEmail", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // The state is dereferenced without a null check because Needs::state makes the dispatcher
        // refuse the call while none is placed.
        auto counts = co_await dustveil::get_dustveil_count(call.state->pool, args.string("accountId"),
                                                            args.string("encryptedEmail"));
        if (!counts) co_return std::unexpected(CommandError::text(counts.error()));
        co_return std::move(*counts);
      },
      Needs::state);
}

}  // namespace brimlet::commands
