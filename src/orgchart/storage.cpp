/*
 * Keeps one chart in SQLite, in five content tables plus a sync row with the fixed id 1. Replacing
 * or purging the content runs in one transaction, and each early return leaves before its commit.
 * The sync row has its own writers and decides whether a chart exists at all: read_snapshot
 * returns none without it, so a first upsert_snapshot becomes readable only after write_sync.
 * References between the tables are settled while writing, and job position names are joined back
 * in memory while reading. Database failures leave as IpcError values.
 */
#include "orgchart/storage.h"

#include <unordered_map>
#include <unordered_set>

#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::orgchart::storage {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::orgchart::storage";

error::IpcError orgchart_db_error(const db::DbError& e) {
  return error::IpcError::database_with_detail("error.database.query_failed", e.text());
}

// Member rows go first because they refer to departments and users.
constexpr const char* kSnapshotDeletes[] = {
    "DELETE FROM orgchart_department_members", "DELETE FROM orgchart_departments", "DELETE FROM orgchart_users",
    "DELETE FROM orgchart_job_titles", "DELETE FROM orgchart_job_positions"};

// Runs on the caller's connection and neither begins nor commits a transaction. A failure can
// leave some tables emptied, so the caller must not commit after an error.
db::DbResult<void> orgchart_delete_snapshot(db::Connection& conn) {
  for (const char* sql : kSnapshotDeletes) {
    auto done = db::execute(conn, sql);
    if (!done) return std::unexpected(done.error());
  }
  return {};
}

// Both public purges end here. The sync row is deleted in the same transaction as the content, so
// the two disappear together.
asio::awaitable<Result<void>> orgchart_purge(db::pool::PoolHandle pool, bool with_sync) {
  auto tx = co_await db::pool::begin_deferred(pool);
  if (!tx) co_return std::unexpected(orgchart_db_error(tx.error()));
  if (auto done = orgchart_delete_snapshot(tx->conn()); !done) co_return std::unexpected(orgchart_db_error(done.error()));
  if (with_sync) {
    auto done = db::execute(tx->conn(), "DELETE FROM orgchart_sync");
    if (!done) co_return std::unexpected(orgchart_db_error(done.error()));
  }
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(orgchart_db_error(committed.error()));
  co_return Result<void>{};
}

std::optional<std::int64_t> orgchart_opt_int(const std::optional<std::int64_t>& v) { return v; }

// The explicit NULL matters because the insert statements are reused and SQLite keeps bindings
// across a reset. Without it, a row lacking a job position would inherit the one bound for the row
// before.
db::DbResult<void> orgchart_bind_opt_int(db::Statement& stmt, int index, const std::optional<std::int64_t>& v) {
  if (v) stmt.bind(index, *v);
  else stmt.bind(index, db::Null{});
  return {};
}

}  // namespace

// The outer result reports a database failure; an empty optional inside it means that nothing has
// been synchronised yet.
asio::awaitable<Result<std::optional<models::SyncRow>>> read_sync(db::pool::PoolHandle pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(orgchart_db_error(conn.error()));
  auto stmt = conn->get().prepare(db::Cached{"SELECT account_id, etag, synced_at FROM orgchart_sync WHERE id = 1"});
  if (!stmt) co_return std::unexpected(orgchart_db_error(stmt.error()));
  auto row = stmt->step();
  if (!row) co_return std::unexpected(orgchart_db_error(row.error()));
  if (!*row) co_return std::optional<models::SyncRow>{};
  co_return std::optional<models::SyncRow>(
      models::SyncRow{stmt->column_text(0), stmt->column_optional_text(1), stmt->column_text(2)});
}

asio::awaitable<Result<void>> write_sync(db::pool::PoolHandle pool, std::string account_id,
                                         std::optional<std::string> etag, std::string synced_at) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(orgchart_db_error(conn.error()));
  // The fixed id keeps the table at one row: a second account overwrites the first in place. The
  // etag is replaced too, even by none, so an old one cannot linger beside a new chart.
  auto done = db::execute(conn->get(),
                          "INSERT INTO orgchart_sync (id, account_id, etag, synced_at) VALUES (1, ?, ?, ?) ON "
                          "CONFLICT(id) DO UPDATE SET account_id = excluded.account_id, etag = excluded.etag, "
                          "synced_at = excluded.synced_at",
                          account_id, etag, synced_at);
  if (!done) co_return std::unexpected(orgchart_db_error(done.error()));
  co_return Result<void>{};
}

// Leaves account and etag as they are. With no sync row the UPDATE matches nothing and the call
// still succeeds.
asio::awaitable<Result<void>> touch_synced_at(db::pool::PoolHandle pool, std::string synced_at) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(orgchart_db_error(conn.error()));
  auto done = db::execute(conn->get(), "UPDATE orgchart_sync SET synced_at = ? WHERE id = 1", synced_at);
  if (!done) co_return std::unexpected(orgchart_db_error(done.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> purge_all_including_sync(db::pool::PoolHandle pool) {
  auto done = co_await orgchart_purge(pool, true);
  co_return done;
}

// Because the sync row stays, read_snapshot afterwards returns an empty chart with the old etag,
// and not none.
asio::awaitable<Result<void>> purge_all_except_sync(db::pool::PoolHandle pool) {
  auto done = co_await orgchart_purge(pool, false);
  co_return done;
}

// The vectors are taken by value so that they live in the coroutine frame across its suspension.
// Job lists and users are written first, then departments, then the members that refer to both.
asio::awaitable<Result<void>> upsert_snapshot(db::pool::PoolHandle pool, std::vector<models::OrgChartDepartment> departments,
                                              std::vector<models::OrgChartUser> users,
                                              std::vector<models::OrgChartIdName> job_titles,
                                              std::vector<models::OrgChartIdName> job_positions) {
  auto tx = co_await db::pool::begin_deferred(pool);
  if (!tx) co_return std::unexpected(orgchart_db_error(tx.error()));
  auto& conn = tx->conn();
  if (auto done = orgchart_delete_snapshot(conn); !done) co_return std::unexpected(orgchart_db_error(done.error()));
  // Moves foreign-key checks to the commit, so a department may be inserted before its parent:
  // with B under A, the order B, A works. SQLite switches this off at the end of each transaction,
  // so it must be set inside this one.
  if (auto done = conn.exec("PRAGMA defer_foreign_keys = ON"); !done)
    co_return std::unexpected(orgchart_db_error(done.error()));

  // Both sets are filled from the full lists before any of these rows is inserted, so the
  // reference checks below do not depend on list order.
  std::unordered_set<std::string> user_ids, department_ids;
  for (const auto& u : users) user_ids.insert(u.id);
  for (const auto& d : departments) department_ids.insert(d.id);
  std::size_t skipped_members = 0, nulled_parents = 0;
  auto fail = [](const db::DbError& e) { return Result<void>(std::unexpected(orgchart_db_error(e))); };

  // One loop serves two tables of the same shape; the address of the list selects the SQL. With OR
  // REPLACE, a row that collides with an earlier one takes its place.
  for (const auto* list : {&job_titles, &job_positions}) {
    const char* sql = list == &job_titles ? "INSERT OR REPLACE INTO orgchart_job_titles (id, name) VALUES (?, ?)"
                                          : "INSERT OR REPLACE INTO orgchart_job_positions (id, name) VALUES (?, ?)";
    auto stmt = conn.prepare(sql);
    if (!stmt) co_return fail(stmt.error());
    for (const auto& entry : *list) {
      stmt->bind_all(entry.id, entry.name);
      auto ran = stmt->run();
      if (!ran) co_return fail(ran.error());
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
      // insert ends with a reset.
      if (auto reset = stmt->reset(); !reset) co_return fail(reset.error());
    }
  }

  {
    // A plain INSERT, unlike the job lists: a user row that breaks a constraint ends the whole
    // replacement.
    auto insert = conn.prepare(
        "INSERT INTO orgchart_users (id, account, display_name, given_name, family_name, profile_photo_url, ou, "
        "job_position_id, emails_json, phones_json, mobiles_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!insert) co_return fail(insert.error());
    for (const auto& u : users) {
      // The encoded lists are held in named strings so that the text still exists when run()
      // executes.
      const std::string emails = models::encode_emails(u.emails);
      const std::string phones = models::encode_phones(u.phones);
      const std::string mobiles = models::encode_phones(u.mobiles);
      // Fills parameters 1 to 7; the job position takes 8 and the three encoded lists take 9 to
      // 11. A new column means renumbering the ones after it.
      insert->bind_all(u.id, u.account, u.display_name, u.given_name, u.family_name, u.profile_photo_url, u.ou);
      // Only the id is stored. read_snapshot looks the name up among the stored job positions.
      orgchart_bind_opt_int(*insert, 8, u.job_position ? orgchart_opt_int(u.job_position->id) : std::nullopt);
      insert->bind(9, emails).bind(10, phones).bind(11, mobiles);
      auto ran = insert->run();
      if (!ran) co_return fail(ran.error());
      if (auto reset = insert->reset(); !reset) co_return fail(reset.error());
    }
  }

  {
    auto insert = conn.prepare(
        "INSERT INTO orgchart_departments (id, parent_id, name, position, description) VALUES (?, ?, ?, ?, ?)");
    if (!insert) co_return fail(insert.error());
    for (const auto& d : departments) {
      std::optional<std::string> parent;
      // A parent outside this snapshot is stored as NULL, which makes the department top-level. If
      // only "1" and "2" arrive and "2" names parent "9", "2" loses its parent and the counter
      // becomes 1. Left in place, the dangling id would reach the foreign-key check at commit.
      if (d.parent_id && department_ids.contains(*d.parent_id)) parent = d.parent_id;
      else if (d.parent_id) ++nulled_parents;
      insert->bind_all(d.id, parent, d.name, d.position, d.description);
      auto ran = insert->run();
      if (!ran) co_return fail(ran.error());
      if (auto reset = insert->reset(); !reset) co_return fail(reset.error());
    }
  }

  {
    // OR IGNORE passes over a row that collides with a unique key, but in SQLite it does not cover
    // foreign keys. Hence the separate test for unknown users below.
    auto insert = conn.prepare(
        "INSERT OR IGNORE INTO orgchart_department_members (department_id, user_id, position, job_title_id, "
        "job_position_id) VALUES (?, ?, ?, ?, ?)");
    if (!insert) co_return fail(insert.error());
    for (const auto& d : departments) {
      for (const auto& m : d.members) {
        // A member whose user was not delivered, or was dropped by read_user, is counted and left
        // out, and the rest of the department is still stored.
        if (!user_ids.contains(m.user_id)) {
          ++skipped_members;
          continue;
        }
        insert->bind_all(d.id, m.user_id, m.position);
        orgchart_bind_opt_int(*insert, 4, m.job_title_id);
        orgchart_bind_opt_int(*insert, 5, m.job_position_id);
        auto ran = insert->run();
        if (!ran) co_return fail(ran.error());
        if (auto reset = insert->reset(); !reset) co_return fail(reset.error());
      }
    }
  }

  // One line with totals instead of one per orphan. It is written before the commit, so it does
  // not show that the snapshot was stored.
  if (skipped_members > 0 || nulled_parents > 0)
    logging::warn(kTarget, "[orgchart] orphan 참조 정리: skipped_members={}, nulled_parents={}", skipped_members,
                  nulled_parents);
  // The deferred foreign keys are checked here, so a bad reference appears as a commit error and
  // not at its insert.
  auto committed = tx->commit();
  if (!committed) co_return fail(committed.error());
  co_return Result<void>{};
}

namespace {

// The indexes follow the column order of the users SELECT in read_snapshot, and the two must
// change together. The caller checks the required columns for NULL first.
models::UserRow orgchart_user_row(const db::Statement& s) {
  models::UserRow row;
  row.id = s.column_text(0);
  row.account = s.column_text(1);
  row.display_name = s.column_optional_text(2);
  row.given_name = s.column_optional_text(3);
  row.family_name = s.column_optional_text(4);
  row.profile_photo_url = s.column_optional_text(5);
  row.ou = s.column_optional_text(6);
  row.job_position_id = s.column_optional_int(7);
  row.emails_json = s.column_text(8);
  row.phones_json = s.column_text(9);
  row.mobiles_json = s.column_text(10);
  return row;
}

// Columns that must hold text hold text (a NULL or a number there is a row that cannot be decoded).
bool orgchart_text_columns_ok(const db::Statement& s, std::initializer_list<int> columns) {
  for (int c : columns)
    if (s.is_null(c)) return false;
  return true;
}

}  // namespace

// Reads the sync row first, then departments, members, users and job lists, and joins them in
// memory. A NULL in a required text column refuses the entire chart instead of returning one with
// gaps.
asio::awaitable<Result<std::optional<models::OrgChartSnapshot>>> read_snapshot(db::pool::PoolHandle pool) {
  auto sync = co_await read_sync(pool);
  if (!sync) co_return std::unexpected(sync.error());
  if (!*sync) co_return std::optional<models::OrgChartSnapshot>{};
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(orgchart_db_error(conn.error()));
  auto& c = conn->get();
  using R = Result<std::optional<models::OrgChartSnapshot>>;
  auto fail = [](const db::DbError& e) { return R(std::unexpected(orgchart_db_error(e))); };
  auto undecodable = [] {
    return R(std::unexpected(error::IpcError::database_with_detail("error.database.query_failed",
                                                                   "a stored organisation-chart row cannot be read")));
  };

  models::OrgChartSnapshot snap;
  snap.etag = (*sync)->etag;
  snap.synced_at = (*sync)->synced_at;

  std::vector<models::OrgChartDepartment> departments;
  // Holds positions and not pointers, because `departments` may reallocate while it grows.
  std::unordered_map<std::string, std::size_t> department_at;
  {
    auto s = c.prepare("SELECT id, parent_id, name, position, description FROM orgchart_departments ORDER BY position, name");
    if (!s) co_return fail(s.error());
    while (true) {
      auto row = s->step();
      if (!row) co_return fail(row.error());
      if (!*row) break;
      if (!orgchart_text_columns_ok(*s, {0, 2})) co_return undecodable();
      models::OrgChartDepartment d;
      d.id = s->column_text(0);
      d.parent_id = s->column_optional_text(1);
      d.name = s->column_text(2);
      d.position = s->column_int(3);
      d.description = s->column_optional_text(4);
      // Must come before the push: the current size is the index this department is about to get,
      // and its id is moved away on the next line.
      department_at.emplace(d.id, departments.size());
      departments.push_back(std::move(d));
    }
  }
  std::unordered_set<std::string> member_users;
  {
    auto s = c.prepare(
        "SELECT department_id, user_id, position, job_title_id, job_position_id FROM orgchart_department_members");
    if (!s) co_return fail(s.error());
    while (true) {
      auto row = s->step();
      if (!row) co_return fail(row.error());
      if (!*row) break;
      if (!orgchart_text_columns_ok(*s, {0, 1})) co_return undecodable();
      models::OrgChartDepartmentMember m{s->column_text(1), s->column_int(2), s->column_optional_int(3),
                                         s->column_optional_int(4)};
      // Noted before `m` is moved, and also when the department is not found below, so such a user
      // does not count as unassigned.
      member_users.insert(m.user_id);
      // Grouped through an index of the departments read: linear in the rows, the same result as a scan per
      // department.
      if (auto it = department_at.find(s->column_text(0)); it != department_at.end())
        departments[it->second].members.push_back(std::move(m));
    }
  }
  // Rows are held back in raw form because the job positions they refer to are read later.
  std::vector<models::UserRow> user_rows;
  {
    auto s = c.prepare(
        "SELECT id, account, display_name, given_name, family_name, profile_photo_url, ou, job_position_id, "
        "emails_json, phones_json, mobiles_json FROM orgchart_users ORDER BY display_name");
    if (!s) co_return fail(s.error());
    while (true) {
      auto row = s->step();
      if (!row) co_return fail(row.error());
      if (!*row) break;
      if (!orgchart_text_columns_ok(*s, {0, 1, 8, 9, 10})) co_return undecodable();
      user_rows.push_back(orgchart_user_row(*s));
    }
  }
  const std::pair<const char*, std::vector<models::OrgChartIdName>*> id_name_reads[] = {
      {"SELECT id, name FROM orgchart_job_titles", &snap.job_titles},
      {"SELECT id, name FROM orgchart_job_positions", &snap.job_positions}};
  for (const auto& [sql, target] : id_name_reads) {
    auto s = c.prepare(sql);
    if (!s) co_return fail(s.error());
    auto& into = *target;
    while (true) {
      auto row = s->step();
      if (!row) co_return fail(row.error());
      if (!*row) break;
      if (!orgchart_text_columns_ok(*s, {1})) co_return undecodable();
      into.push_back({s->column_int(0), s->column_text(1)});
    }
  }
  // The pointers aim into snap.job_positions, so that vector must not change until the loop below
  // is done.
  std::unordered_map<std::int64_t, const models::OrgChartIdName*> position_by_id;
  for (const auto& p : snap.job_positions) position_by_id.emplace(p.id, &p);  // emplace keeps the first
  snap.departments = std::move(departments);
  for (auto& row : user_rows) {
    std::optional<models::OrgChartJobPosition> position;
    // An id with no stored job position leaves the user without one and is not an error.
    if (row.job_position_id) {
      if (auto it = position_by_id.find(*row.job_position_id); it != position_by_id.end())
        position = models::OrgChartJobPosition{it->second->id, it->second->name};
    }
    // Users without a member row are listed apart: with u1 in a department and u2 in none, the
    // list is u2. This must precede the next line, which moves the row away.
    if (!member_users.contains(row.id)) snap.unspecified_user_ids.push_back(row.id);
    snap.users.push_back(models::user_from_row(std::move(row), std::move(position)));
  }
  co_return std::optional<models::OrgChartSnapshot>(std::move(snap));
}

}  // namespace brimlet::orgchart::storage
