// Giving the main role to a signed-in account when the installation has none: the repair of a sign-in that found
// accounts but no main account. Never takes the role from another account.
#include "account/main_resolver.h"
#include "account/manager.h"
#include "config/rfc3339.h"
#include "logging/log.h"

namespace brimlet::account::manager {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::account::manager";
using error::IpcError;

}  // namespace

// Asks for the current main first and writes only when there is none. A missing account is the
// ordinary outcome NotFound, not an error; a Gmail account is refused with a validation error.
asio::awaitable<Result<GrantMainOutcome>> grant_main_if_absent(db::pool::PoolHandle pool, std::string account_id) {
  auto main = co_await main_resolver::current_main(pool);
  if (!main) co_return std::unexpected(main.error());
  // Also the answer when the given account is itself the main one; nothing is written.
  if (*main) co_return GrantMainOutcome::AlreadyExists;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
  auto provider = db::query_texts(conn->get(), "SELECT provider FROM accounts WHERE id = ?", account_id);
  if (!provider) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", provider.error().text()));
  // An unknown id gives an empty list and passes this check; the UPDATE below then matches no row
  // and reports it.
  if (!provider->empty() && provider->front() == "gmail") {
    logging::error(kTarget, "[account] Gmail 계정 main 부여 거부 id={}", account_id);
    co_return std::unexpected(IpcError::validation("error.auth.gmail_main_not_supported"));
  }
  // The count includes the account itself and only selects the outcome. It does not decide whether
  // the role is given.
  auto count = db::query_int(conn->get(), "SELECT COUNT(*) FROM accounts");
  if (!count) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", count.error().text()));
  auto updated = db::execute(conn->get(), "UPDATE accounts SET is_main = 1, updated_at = ? WHERE id = ?",
                             config::rfc3339::now_utc(false), account_id);
  if (!updated) co_return std::unexpected(IpcError::database_with_detail("error.account.update_failed", updated.error().text()));
  const auto accounts = count->value_or(0);
  // Tested before the count, so that a missing account in an empty table is not reported as the
  // first one.
  if (*updated == 0) {
    logging::error(kTarget, "[account] main 부여 대상 계정 없음 id={} — 부여되지 않았다", account_id);
    co_return GrantMainOutcome::NotFound;
  }
  // One account gives GrantedFirst. With three, the accounts had existed without a main one, which
  // gives GrantedRecovery and a warning.
  if (accounts <= 1) {
    logging::info(kTarget, "[account] main 부여 (최초 계정) id={}", account_id);
    co_return GrantMainOutcome::GrantedFirst;
  }
  logging::warn(kTarget, "[account] main 부여 (회복 경로) id={} — main 없이 계정 {}개 잔존했다, 게이트 결함 의심", account_id,
                accounts);
  co_return GrantMainOutcome::GrantedRecovery;
}

}  // namespace brimlet::account::manager
