// One chart user by e-mail address, for profile photos, recipient and organiser names and the avatar copy. Run
// for every recipient of every message shown, so it answers from indexes: the lowered account and the side table
// of lowered addresses that the snapshot writes beside its users.
#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "logging/log.h"
#include "mime_parser/mail/text_util.h"
#include "orgchart/storage.h"

namespace brimlet::orgchart::storage {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::orgchart::storage";

// Gives the database failures of the lookup one message key, with the database's own text as
// detail.
error::IpcError lookup_db_error(const db::DbError& e) {
  return error::IpcError::database_with_detail("error.database.query_failed", e.text());
}

std::string lookup_quoted(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// Counts the quoted key in the raw text without parsing it; 9 is its length with both quotes, so
// the search resumes right behind each hit. [{"address":"a"},{"address":"b"}] gives 2. A value
// spelled "address" would count too, which is why the trace prints ≈.
std::size_t lookup_address_words(std::string_view json) {
  std::size_t n = 0;
  for (auto at = json.find("\"address\""); at != std::string_view::npos; at = json.find("\"address\"", at + 9)) ++n;
  return n;
}

}  // namespace

// Runs on one pooled connection: one query finds the user by account or address, and a second,
// only when the row has a job position id, finds the position's name.
asio::awaitable<Result<std::optional<models::OrgChartUser>>> find_user_by_email(db::pool::PoolHandle pool,
                                                                                std::string email) {
  using R = Result<std::optional<models::OrgChartUser>>;
  // The query compares with plain equality, so the input must be in the same lowered form as the
  // side table: "  Kim " becomes "kim".
  const std::string normalized = mime_parser::mail::unicode_lower(mime_parser::mail::trim_unicode_ws(email));
  // Blank input ends here as a success without a user, before a connection is taken.
  if (normalized.empty()) {
    logging::trace(kTarget, "[profile-photo][orgchart::find_user_by_email] empty input → None");
    co_return R(std::optional<models::OrgChartUser>{});
  }
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(lookup_db_error(conn.error()));
  auto& c = conn->get();
  // The count only feeds a trace line: not taken unless tracing (a full count per recipient is the cost).
  if (logging::enabled(logging::Level::trace, kTarget)) {
    logging::trace(kTarget, "[profile-photo][orgchart::find_user_by_email] input={}, normalized={}", lookup_quoted(email),
                   lookup_quoted(normalized));
    // A failed count is logged as -1 and does not stop the lookup.
    auto total = db::query_int(c, db::Cached{"SELECT COUNT(*) FROM orgchart_users"});
    logging::trace(kTarget, "[profile-photo][orgchart::find_user_by_email] orgchart_users total rows = {}",
                   total && *total ? **total : -1);
  }
  // The one bound value serves both arms, each of which can use its own index. A user matched by
  // account and by address appears twice in the inner list, which IN ignores, so the outer query
  // still yields that user once. The query sets no order among different users that match.
  auto stmt = c.prepare(db::Cached{
      "SELECT u.id, u.account, u.display_name, u.given_name, u.family_name, u.profile_photo_url, u.ou, "
      "u.job_position_id, u.emails_json, u.phones_json, u.mobiles_json FROM orgchart_users u WHERE u.id IN "
      "(SELECT id FROM orgchart_users WHERE LOWER(account) = ?1 UNION ALL "
      "SELECT user_id FROM orgchart_user_addresses WHERE address = ?1) LIMIT 1"});
  if (!stmt) co_return std::unexpected(lookup_db_error(stmt.error()));
  stmt->bind(1, normalized);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(lookup_db_error(row.error()));
  if (!*row) {
    logging::trace(kTarget,
                   "[profile-photo][orgchart::find_user_by_email] MISS normalized={} (LOWER(account) 와 emails_json.address "
                   "모두 불일치)",
                   lookup_quoted(normalized));
    co_return R(std::optional<models::OrgChartUser>{});
  }
  // These are id, account and the three JSON lists, which UserRow holds as plain strings; a NULL
  // in one of them is an error instead of an empty text. The other columns may be NULL and become
  // empty optionals.
  for (int col : {0, 1, 8, 9, 10}) {
    if (stmt->is_null(col))
      co_return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed",
                                                                      "a stored organisation-chart user cannot be read"));
  }
  models::UserRow user;
  // The numbers follow the SELECT list, so a column inserted in the middle shifts the reads here
  // as well as the NULL check above.
  user.id = stmt->column_text(0);
  user.account = stmt->column_text(1);
  user.display_name = stmt->column_optional_text(2);
  user.given_name = stmt->column_optional_text(3);
  user.family_name = stmt->column_optional_text(4);
  user.profile_photo_url = stmt->column_optional_text(5);
  user.ou = stmt->column_optional_text(6);
  user.job_position_id = stmt->column_optional_int(7);
  user.emails_json = stmt->column_text(8);
  user.phones_json = stmt->column_text(9);
  user.mobiles_json = stmt->column_text(10);
  // Checked again so that the quoting and the address count cost nothing when tracing is off.
  if (logging::enabled(logging::Level::trace, kTarget)) {
    logging::trace(kTarget,
                   "[profile-photo][orgchart::find_user_by_email] HIT id={}, account={}, profile_photo_url={}, "
                   "emails_json.len≈{}",
                   user.id, lookup_quoted(user.account),
                   user.profile_photo_url ? "Some(" + lookup_quoted(*user.profile_photo_url) + ")" : std::string("None"),
                   lookup_address_words(user.emails_json));
  }
  // Stays empty when the row has no position id or when the id names no stored position; the user
  // is returned either way, without a job position.
  std::optional<models::OrgChartJobPosition> position;
  if (user.job_position_id) {
    auto p = c.prepare(db::Cached{"SELECT id, name FROM orgchart_job_positions WHERE id = ?"});
    if (!p) co_return std::unexpected(lookup_db_error(p.error()));
    p->bind(1, *user.job_position_id);
    auto prow = p->step();
    if (!prow) co_return std::unexpected(lookup_db_error(prow.error()));
    if (*prow) position = models::OrgChartJobPosition{p->column_int(0), p->column_text(1)};
  }
  co_return R(std::optional<models::OrgChartUser>(models::user_from_row(std::move(user), std::move(position))));
}

}  // namespace brimlet::orgchart::storage
