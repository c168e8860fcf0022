/*
 * Replaces the development host in stored IMAP and SMTP settings with the servers of a
 * provisioning answer. plan_host_repair decides for one row without touching the database;
 * repair_dev_host_server_configs reads the rows, asks it about each and writes what it returns.
 * Because only rows naming the development host qualify, a repaired row is left alone on the next
 * start.
 */
#include "app/dev_host_repair.h"

#include "account/providers.h"
#include "ascii/ascii.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/storage/common.h"

namespace brimlet::app {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::appconfig::refresh";

// The result is a view into `text`, so it lives no longer than that text; blank input gives an
// empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

std::optional<HostRepair> plan_host_repair(std::string_view server_type, std::string_view provider,
                                           std::string_view stored_host, const ProvisionedServers& answer,
                                           std::string_view dev_host) {
  if (provider == "gmail") return std::nullopt;
  const auto stored = trim(stored_host);
  if (!ascii::ieq(stored, trim(dev_host))) return std::nullopt;
  // Any type other than "smtp" is treated as IMAP.
  const bool smtp = server_type == "smtp";
  const auto& host = smtp ? answer.smtp_host : answer.imap_host;
  const auto& port = smtp ? answer.smtp_port : answer.imap_port;
  if (!host) return std::nullopt;
  const auto new_host = trim(*host);
  if (new_host.empty() || ascii::ieq(new_host, stored)) return std::nullopt;
  HostRepair repair{std::string(new_host), std::nullopt, std::nullopt};
  // Without a positive port only the host changes. Security is derived from the new port, so it is
  // not replaced alone: an SMTP answer with port 587 sets port and security, one with port 0
  // leaves both as stored.
  if (port && *port > 0) {
    repair.port = *port;
    repair.security = account::autodiscover::security_for(server_type, *port, answer.smtp_security);
  }
  return repair;
}

asio::awaitable<std::expected<void, std::string>> repair_dev_host_server_configs(db::pool::PoolHandle pool,
                                                                                 std::string email,
                                                                                 ProvisionedServers answer,
                                                                                 std::string dev_host) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto& c = conn->get();
  auto account = c.prepare("SELECT id, provider FROM accounts WHERE email = ?");
  if (!account) co_return std::unexpected(account.error().text());
  account->bind_all(email);
  auto found = account->step();
  if (!found) co_return std::unexpected(found.error().text());
  // An e-mail without an account is nothing to repair, not an error.
  if (!*found) co_return std::expected<void, std::string>{};
  const auto account_id = account->column_text(0);
  const auto provider = account->column_text(1);

  // The two rows are handled independently: a missing or unaffected IMAP row does not keep the
  // SMTP row from being repaired.
  for (const std::string_view server_type : {"imap", "smtp"}) {
    auto stored = db::query_texts(c, "SELECT host FROM server_configs WHERE account_id = ? AND server_type = ?",
                                  account_id, std::string(server_type));
    if (!stored) co_return std::unexpected(stored.error().text());
    if (stored->empty()) continue;
    const auto& stored_host = stored->front();
    const auto repair = plan_host_repair(server_type, provider, stored_host, answer, dev_host);
    if (!repair) continue;
    // COALESCE keeps the stored port or security when NULL is bound. The condition on `host` lets
    // the write through only while the row still holds the host that was read, so a setting
    // changed in between is not overwritten.
    auto update = c.prepare(
        "UPDATE server_configs SET host = ?, port = COALESCE(?, port), security = COALESCE(?, security), "
        "updated_at = ? WHERE account_id = ? AND server_type = ? AND host = ?");
    if (!update) co_return std::unexpected(update.error().text());
    update->bind(1, repair->host);
    if (repair->port) {
      update->bind(2, *repair->port);
    } else {
      update->bind(2, db::Null{});
    }
    update->bind(3, repair->security).bind(4, mail::storage::now_text()).bind(5, account_id);
    // `stored_host` is bound untrimmed, since it must equal the column's text exactly; a host
    // stored with a trailing space would not match its trimmed form.
    update->bind(6, server_type).bind(7, stored_host);
    auto done = update->step();
    if (!done) co_return std::unexpected(done.error().text());
    // No changed row means the host was no longer the one read, so nothing is logged.
    if (c.changes() > 0) {
      logging::warn(kTarget, "[appconfig/startup] 개발 host 로 저장된 서버 설정 보정 account_id={} {}: {} → {}",
                    account_id, server_type, stored_host, repair->host);
    }
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace brimlet::app
