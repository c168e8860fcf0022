/*
 * Brings the database schema up to the embedded catalogue at start. run_migrations creates the
 * _migrations ledger, mends databases whose ledger and schema disagree, applies each unrecorded
 * entry in its own transaction, adds columns and tables still missing, and last makes every pooled
 * connection read the schema. The order matters: the ledger must exist before it is asked, and the
 * mending must come before the loop, which looks at version numbers alone. The text helpers cut an
 * entry's SQL into statements that are views into that text, so the text must outlive them.
 */
#include "db/migrations.h"

#include <cctype>

#include "ascii/ascii.h"
#include "logging/log.h"

namespace brimlet::db::migrations {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::db::migrations";

// The cast matters: std::isalnum is undefined for negative values, which a UTF-8 byte can be as a
// char.
bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// `word` must be given in upper case, as only the text is folded. It must stand alone: END matches
// in "end;" but not in "APPEND" or "end_date".
bool word_at(std::string_view s, std::size_t i, std::string_view word) {
  if (i + word.size() > s.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (ascii::to_upper(s[i + k]) != word[k]) return false;
  }
  if (i > 0 && is_word(s[i - 1])) return false;
  if (i + word.size() < s.size() && is_word(s[i + word.size()])) return false;
  return true;
}

// Where the quoted text or comment that starts at `i` ends (one past it; the text's end when it never closes), or
// `i` when none starts there. A doubled quote inside quoted text reads as the text closing and opening again.
std::size_t skip_quoted_or_comment(std::string_view s, std::size_t i) {
  const char c = s[i];
  auto until = [&](std::size_t from, std::string_view close) {
    const auto end = s.find(close, from);
    return end == std::string_view::npos ? s.size() : end + close.size();
  };
  // 'it''s' takes two calls: the first stops after 'it' at index 4, the second starts on the quote
  // there and stops at 7.
  if (c == '\'' || c == '"' || c == '`') return until(i + 1, std::string_view(&s[i], 1));
  if (c == '[') return until(i + 1, "]");
  if (s.substr(i, 2) == "--") return until(i + 2, "\n");
  if (s.substr(i, 2) == "/*") return until(i + 2, "*/");
  return i;
}

// True for empty text as well, which is how split_sql_statements drops the nothing after a last
// ';'.
bool only_comments(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (std::isspace(static_cast<unsigned char>(s[i]))) {
      ++i;
    } else if (s.substr(i, 2) == "--" || s.substr(i, 2) == "/*") {
      i = skip_quoted_or_comment(s, i);
    } else {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return ascii::istarts_with(s, prefix);
}

// A column that must exist and the statement that adds it. SQLite's ADD COLUMN has no IF NOT
// EXISTS, so add_missing_columns looks first.
struct Heal {
  std::string_view table;
  std::string_view column;
  std::string_view statement;
};
constexpr Heal kMissingColumns[] = {
    {"ics_cache", "timezone", "ALTER TABLE ics_cache ADD COLUMN timezone TEXT"},
    {"suggest_contacts", "last_sent_at", "ALTER TABLE suggest_contacts ADD COLUMN last_sent_at TEXT"},
};

constexpr std::string_view kPendingOpsTable =
    "CREATE TABLE IF NOT EXISTS mail_pending_ops (id INTEGER PRIMARY KEY AUTOINCREMENT, account_id TEXT NOT NULL "
    "REFERENCES accounts(id) ON DELETE CASCADE, folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE, "
    "message_id TEXT, op_kind TEXT NOT NULL, payload TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT "
    "(datetime('now')), attempts INTEGER NOT NULL DEFAULT 0, last_attempt_at TEXT, last_error TEXT, lease_until TEXT)";
constexpr std::string_view kPendingOpsIndex =
    "CREATE INDEX IF NOT EXISTS idx_mail_pending_ops_account ON mail_pending_ops(account_id, id)";

// The statements run in order, so the table comes before its indexes. They are found by how they
// begin, CREATE TABLE or CREATE INDEX, in upper case.
struct MustExist {
  std::string_view table;
  std::vector<std::string_view> statements;
};

const std::vector<MustExist>& tables_that_must_exist() {
  static const std::vector<MustExist> all = {{"mail_pending_ops", {kPendingOpsTable, kPendingOpsIndex}}};
  return all;
}

using pool::PoolHandle;

asio::awaitable<DbResult<bool>> pool_bool(PoolHandle pool, std::string_view sql, std::int64_t version) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  co_return query_bool(conn->get(), sql, version);
}

asio::awaitable<DbResult<void>> pool_exec(PoolHandle pool, std::string_view sql) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  auto stmt = conn->get().prepare(sql);
  if (!stmt) co_return std::unexpected(stmt.error());
  auto ran = stmt->run();
  if (!ran) co_return std::unexpected(ran.error());
  co_return DbResult<void>{};
}

// Applies one catalogue entry in its own transaction; answers whether its schema was already present.
asio::awaitable<DbResult<bool>> apply_migration(PoolHandle pool, const Migration& m) {
  bool present = false;
  // The probe asks whether the entry's columns are there though its version is not recorded. Its
  // connection goes back at the end of this block, before the transaction takes one.
  if (m.applied_probe) {
    auto conn = co_await pool->acquire();
    DbResult<bool> probe = conn ? query_bool(conn->get(), *m.applied_probe) : DbResult<bool>(std::unexpected(conn.error()));
    if (!probe) {
      logging::error(kTarget, "[db] 마이그레이션 v{} ({}) 실패 — applied_probe `{}`: {}", m.version, m.name,
                     statement_head(*m.applied_probe), probe.error().text());
      co_return std::unexpected(probe.error());
    }
    present = *probe;
  }
  if (!present) logging::info(kTarget, "[db] 마이그레이션 적용 v{} ({})", m.version, m.name);
  auto tx = co_await pool::begin_deferred(pool);
  if (!tx) {
    logging::error(kTarget, "[db] 마이그레이션 v{} ({}) 실패 — transaction begin: {}", m.version, m.name, tx.error().text());
    co_return std::unexpected(tx.error());
  }
  auto statements = split_sql_statements(m.sql);
  for (std::size_t i = 0; i < statements.size(); ++i) {
    // Adding a column that exists would fail, so ALTER TABLE is skipped when the schema is
    // present. Everything else still runs and must therefore be repeatable in an entry with a
    // probe. statement_head passes over leading "--" lines, so an ALTER below a comment is found
    // too.
    if (present && starts_with_ci(statement_head(statements[i]), "ALTER TABLE")) continue;
    auto stmt = tx->conn().prepare(statements[i]);
    DbResult<std::int64_t> ran = stmt ? stmt->run() : DbResult<std::int64_t>(std::unexpected(stmt.error()));
    if (!ran) {
      logging::error(kTarget, "[db] 마이그레이션 v{} ({}) 실패 — statement #{} `{}`: {}", m.version, m.name, i,
                     statement_head(statements[i]), ran.error().text());
      co_return std::unexpected(ran.error());
    }
  }
  // Written in the same transaction as the schema change, so a version is recorded exactly when
  // its statements took effect.
  if (auto rec = execute(tx->conn(), "INSERT INTO _migrations (version, name) VALUES (?, ?)", m.version, m.name); !rec) {
    logging::error(kTarget, "[db] 마이그레이션 v{} ({}) 실패 — _migrations INSERT: {}", m.version, m.name, rec.error().text());
    co_return std::unexpected(rec.error());
  }
  if (auto done = tx->commit(); !done) {
    logging::error(kTarget, "[db] 마이그레이션 v{} ({}) 실패 — commit: {}", m.version, m.name, done.error().text());
    co_return std::unexpected(done.error());
  }
  co_return present;
}

// Mends two ledger states that the version check in run_migrations would pass over. Version 10
// recorded under the name below without messages.imap_push_attempt gets the column; version 11
// recorded as 'imap_draft_push_attempt' gets the statements of the catalogue's version 11 and its
// name. A new database has an empty ledger, so both answers are no. After a repair the column
// exists and the name differs, so it does not run again.
asio::awaitable<DbResult<void>> reconcile_pre_109(PoolHandle pool) {
  auto fail = [](const DbError& e) {
    logging::error(kTarget, "[db] pre-1.0.9 development schema reconciliation 실패: {}", e.text());
    return std::unexpected(e);
  };
  auto tx = co_await pool::begin_deferred(pool);
  if (!tx) co_return fail(tx.error());
  auto& conn = tx->conn();
  auto folded = query_bool(conn,
                           "SELECT EXISTS(SELECT 1 FROM _migrations WHERE version=10 AND "
                           "name='pending_op_source_uid_validity') AND NOT EXISTS(SELECT 1 FROM "
                           "pragma_table_info('messages') WHERE name='imap_push_attempt')");
  if (!folded) co_return fail(folded.error());
  if (*folded) {
    if (auto r = execute(conn, "ALTER TABLE messages ADD COLUMN imap_push_attempt TEXT"); !r) co_return fail(r.error());
  }
  auto renamed =
      query_bool(conn, "SELECT EXISTS(SELECT 1 FROM _migrations WHERE version=11 AND name='imap_draft_push_attempt')");
  if (!renamed) co_return fail(renamed.error());
  if (*renamed) {
    // Index 10 is version 11 only while the catalogue starts at 1 and has no gaps.
    for (auto statement : split_sql_statements(catalogue()[10].sql)) {
      if (auto r = execute(conn, statement); !r) co_return fail(r.error());
    }
    if (auto r = execute(conn, "UPDATE _migrations SET name='google_meet_conference' WHERE version=11 AND "
                               "name='imap_draft_push_attempt'");
        !r)
      co_return fail(r.error());
  }
  if (auto done = tx->commit(); !done) co_return fail(done.error());
  if (*folded || *renamed) logging::info(kTarget, "[db] pre-1.0.9 development schema reconciliation 완료");
  co_return DbResult<void>{};
}

asio::awaitable<DbResult<void>> add_missing_columns(PoolHandle pool) {
  for (const auto& heal : kMissingColumns) {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(conn.error());
    auto has = query_bool(conn->get(), "SELECT COUNT(*) > 0 FROM pragma_table_info(?) WHERE name = ?", heal.table,
                          heal.column);
    if (!has) co_return std::unexpected(has.error());
    if (*has) continue;
    if (auto r = execute(conn->get(), heal.statement); !r) co_return std::unexpected(r.error());
    logging::info(kTarget, "[db] 누락 컬럼 추가: {}.{}", heal.table, heal.column);
  }
  co_return DbResult<void>{};
}

asio::awaitable<DbResult<void>> ensure_tables(PoolHandle pool) {
  for (const auto& entry : tables_that_must_exist()) {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(conn.error());
    auto exists =
        query_bool(conn->get(), "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type = 'table' AND name = ?", entry.table);
    if (!exists) co_return std::unexpected(exists.error());
    if (!*exists) {
      // Without a CREATE TABLE among the statements the indexes would have nothing to stand on, so
      // such an entry is skipped.
      bool creates = false;
      for (auto s : entry.statements) creates |= trim(s).starts_with("CREATE TABLE");
      if (!creates) continue;
      for (auto s : entry.statements) {
        if (auto r = execute(conn->get(), s); !r) co_return std::unexpected(r.error());
      }
      logging::info(kTarget, "[db] 누락 테이블 생성: {}", entry.table);
    } else {
      // The table is there, but an index may not be; the others are left alone by IF NOT EXISTS.
      for (auto s : entry.statements) {
        if (!trim(s).starts_with("CREATE INDEX")) continue;
        if (auto r = execute(conn->get(), s); !r) co_return std::unexpected(r.error());
      }
    }
  }
  co_return DbResult<void>{};
}

}  // namespace

const std::vector<Migration>& catalogue() {
  static const std::vector<Migration> all = [] {
    std::vector<Migration> out;
    for (const auto& m : embedded_migrations()) {
      Migration entry{m.version, m.name, m.sql, std::nullopt};
      // Version 2 alone has a probe: if messages.invite_probed exists, apply_migration leaves out
      // its ALTER TABLE statements.
      if (m.version == 2) {
        entry.applied_probe = "SELECT COUNT(*) > 0 FROM pragma_table_info('messages') WHERE name = 'invite_probed'";
      }
      out.push_back(entry);
    }
    return out;
  }();
  return all;
}

// Cuts at each ';' outside quotes, comments and BEGIN ... END bodies, such as a trigger's. Any
// bare BEGIN opens a body, so the SQL must not start transactions itself; apply_migration already
// runs it in one.
std::vector<std::string_view> split_sql_statements(std::string_view s) {
  std::vector<std::string_view> out;
  bool in_block = false;
  int case_depth = 0;
  std::size_t start = 0;
  auto push = [&](std::size_t end) {
    auto piece = trim(s.substr(start, end - start));
    // A piece of comments alone is no statement: SQLite prepares it to nothing.
    if (!only_comments(piece)) out.push_back(piece);
  };
  // Every start splits the whole catalogue (the drift check runs it again), so a character is looked at further
  // only when it can open quoted text or a comment, end a statement or begin one of the three words.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Quoted text and comments may hold a ';', BEGIN or END: none of them ends a statement or opens a block.
    if (c == '\'' || c == '"' || c == '`' || c == '[' || c == '-' || c == '/') {
      if (const std::size_t after = skip_quoted_or_comment(s, i); after != i) {
        // One short of the end, because the loop's ++i follows the continue.
        i = after - 1;
        continue;
      }
    }
    if (!in_block && c == ';') {
      push(i);
      start = i + 1;
    }
    const char upper = ascii::to_upper(c);
    if (upper != 'B' && upper != 'C' && upper != 'E') continue;
    if (upper == 'B' && word_at(s, i, "BEGIN")) {
      in_block = true;
      case_depth = 0;
    }
    if (in_block) {
      if (upper == 'C' && word_at(s, i, "CASE")) {
        ++case_depth;
      } else if (upper == 'E' && word_at(s, i, "END")) {
        // An END closes the innermost CASE first and the block only when none is open. In "BEGIN
        // UPDATE a SET x = CASE WHEN y THEN 1 ELSE 2 END; END;" the first END takes the depth from
        // 1 to 0, its ';' is still inside the block, and the second END closes it, so the last ';'
        // cuts.
        if (case_depth > 0) --case_depth;
        else in_block = false;
      }
    }
  }
  // The last statement may lack its ';'.
  push(s.size());
  return out;
}

// Gives the first line that is neither blank nor a "--" comment, for log messages and for telling
// ALTER TABLE apart. Text without such a line gives an empty string.
std::string statement_head(std::string_view statement) {
  while (!statement.empty()) {
    auto nl = statement.find('\n');
    auto line = trim(statement.substr(0, nl));
    statement = nl == std::string_view::npos ? std::string_view{} : statement.substr(nl + 1);
    if (line.empty() || line.starts_with("--")) continue;
    std::string head(line);
    // Cut at 120 characters, never inside a UTF-8 sequence.
    std::size_t chars = 0, i = 0;
    while (i < head.size() && chars < 120) {
      auto c = static_cast<unsigned char>(head[i]);
      // The lead byte tells the length: 0xEA >> 4 is 0xe, so three bytes, and 120 such characters
      // keep 360 bytes. A sequence cut short at the end can carry i past the text, hence the min
      // below.
      i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
      ++chars;
    }
    head.resize(std::min(i, head.size()));
    return head;
  }
  return {};
}

std::string normalize_whitespace(std::string_view text) {
  std::string out;
  bool pending = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // A space is owed only once something was written and is paid only before the next
      // character, so both ends come out bare: "  a \n b " gives "a b".
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
  return out;
}

asio::awaitable<DbResult<void>> run_migrations(PoolHandle pool) {
  logging::info(kTarget, "[db] 마이그레이션 점검 시작");
  if (auto made = co_await pool_exec(pool,
                                     "CREATE TABLE IF NOT EXISTS _migrations (version INTEGER PRIMARY KEY, name TEXT NOT "
                                     "NULL, applied_at TEXT NOT NULL DEFAULT (datetime('now')))");
      !made)
    co_return made;
  if (auto r = co_await reconcile_pre_109(pool); !r) co_return r;
  int applied = 0;
  for (const auto& m : catalogue()) {
    auto recorded = co_await pool_bool(pool, "SELECT COUNT(*) > 0 FROM _migrations WHERE version = ?", m.version);
    if (!recorded) co_return std::unexpected(recorded.error());
    // Only the version counts here, not the name. An entry that fails ends the run, while those
    // before it stay applied and are skipped next time.
    if (*recorded) continue;
    auto present = co_await apply_migration(pool, m);
    if (!present) co_return std::unexpected(present.error());
    if (*present) {
      logging::info(kTarget, "[db] 마이그레이션 v{} — 이미 반영된 schema, 멱등 문장만 실행하고 기록", m.version);
    } else {
      logging::info(kTarget, "[db] 마이그레이션 완료 v{} ({})", m.version, m.name);
    }
    ++applied;
  }
  if (auto r = co_await add_missing_columns(pool); !r) {
    logging::error(kTarget, "[db] 마이그레이션 점검 실패 — add_missing_columns: {}", r.error().text());
    co_return r;
  }
  if (auto r = co_await ensure_tables(pool); !r) {
    logging::error(kTarget, "[db] 마이그레이션 점검 실패 — ensure_tables: {}", r.error().text());
    co_return r;
  }
  // SQLite reloads a connection's cached schema when a statement finds it changed. Reading
  // sqlite_schema on each connection does that now instead of during later work.
  if (auto r = co_await pool::run_on_every_connection(pool, "SELECT count(*) FROM sqlite_schema"); !r) {
    logging::error(kTarget, "[db] 마이그레이션 점검 실패 — connection schema 갱신: {}", r.error().text());
    co_return std::unexpected(r.error());
  }
  // back() needs a catalogue that is not empty, and gives the newest version only if the entries
  // are in ascending order.
  logging::info(kTarget, "[db] 마이그레이션 점검 완료 — 최신 v{}, {}개 적용", catalogue().back().version, applied);
  co_return DbResult<void>{};
}

}  // namespace brimlet::db::migrations
