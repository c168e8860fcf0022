/*
 * Supplies the Google contact sync with its small shared pieces: the current time as RFC 3339
 * text, the URL that names an account's synthetic address book, a People client built on a valid
 * access token, and a cancellation check in result form.
 */
#include "auth/oauth2/valid_token.h"
#include "config/rfc3339.h"
#include "contacts/google_sync/pass.h"
#include "gmail/auth_retry.h"
#include "gmail/retry.h"

namespace brimlet::contacts::google_sync {
namespace {

// The fraction with 3, 6 or 9 digits, the fewest that keep every non-zero digit; none when it is zero.
std::string people_time_text(std::chrono::system_clock::time_point at) {
  std::string text = config::rfc3339::format_utc(at, false, 9);
  const auto dot = text.find('.');
  const auto plus = text.rfind('+');
  if (dot == std::string::npos || plus == std::string::npos || plus < dot) return text;
  // A fraction of 120000000 loses two groups of zeros and becomes 120; 000000000 loses three and
  // ends empty, and then the dot is left out as well.
  std::string fraction = text.substr(dot + 1, plus - dot - 1);
  while (fraction.size() >= 3 && fraction.ends_with("000")) fraction.resize(fraction.size() - 3);
  return text.substr(0, dot) + (fraction.empty() ? "" : "." + fraction) + text.substr(plus);
}

}  // namespace

std::string synthetic_url(std::string_view account_id) { return std::string(kSyntheticPrefix) + std::string(account_id); }

std::string people_now() { return people_time_text(std::chrono::system_clock::now()); }

std::string people_now_minus(std::int64_t seconds) {
  return people_time_text(std::chrono::system_clock::now() - std::chrono::seconds(seconds));
}

asio::awaitable<GResult<GooglePeopleClient>> client(db::pool::PoolHandle pool, std::string account_id) {
  auto token = co_await auth::oauth2::get_valid_access_token(std::move(pool), std::nullopt, std::move(account_id),
                                                             gmail::auth_retry::kService);
  // Token failures are mapped here, so callers handle one error type for the token and for the
  // requests made with it.
  if (!token) co_return std::unexpected(gmail::auth_retry::map_token_error(token.error()));
  co_return GooglePeopleClient(std::move(*token));
}

GResult<void> check_cancel(const rt::CancellationToken& token) {
  if (token.is_cancelled()) return std::unexpected(gmail::retry::cancelled_error());
  return {};
}

}  // namespace brimlet::contacts::google_sync
