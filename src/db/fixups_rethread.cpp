/*
 * Puts messages that refer to one another into one thread, account by account, and records each
 * repair once all its accounts are done. rethread_run_once prepares the ledger and hands each
 * repair to run_fixup, which lists the accounts and awaits the work for one after another. For the
 * first repair that work is rethread_account: it loads messages and references, joins them in a
 * UnionFind, picks the oldest message's thread for each group and leaves the writing to
 * write_thread_moves. The second repair's work comes from the slot that
 * install_subject_rule_rethreader fills, which must happen before rethread_run_once looks at it.
 */
#include <chrono>
#include <map>
#include <unordered_map>
#include <vector>

#include "config/rfc3339.h"
#include "db/data_fixups.h"
#include "db/fixups.h"
#include "logging/log.h"

namespace brimlet::db::fixups {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::rethread";

// A function-local static exists from its first use, so the slot can be filled from any other
// file's start-up code. It is an empty function until then.
PerAccount& subject_rule() {
  static PerAccount work;
  return work;
}

// The fields stand in the column order of the SELECT in rethread_account, which fills them by
// position.
struct MessageRow {
  std::string id;
  std::optional<std::string> message_id, in_reply_to;
  std::string thread_id;
  std::optional<std::string> date;
  std::string created_at;
};

// Older first: a dated message before an undated one, then by date, then by creation.
bool older(const MessageRow& a, const MessageRow& b) {
  if (a.date.has_value() != b.date.has_value()) return a.date.has_value();
  if (a.date && *a.date != *b.date) return config::rfc3339::compare(*a.date, *b.date) < 0;
  return config::rfc3339::compare(a.created_at, b.created_at) < 0;
}

}  // namespace

// An unknown node becomes its own root. Otherwise the first loop climbs to the root and the second
// points every node on the way straight at it: with C -> B -> A, find(C) returns A and leaves C ->
// A.
UnionFind::Node UnionFind::find(const Node& node) {
  auto it = parent_.find(node);
  if (it == parent_.end()) {
    parent_.emplace(node, node);
    return node;
  }
  Node root = node;
  while (true) {
    const Node& p = parent_.at(root);
    if (p == root) break;
    root = p;
  }
  Node walk = node;
  while (!(walk == root)) {
    // Copied before the next line overwrites the entry it comes from.
    Node next = parent_.at(walk);
    parent_[walk] = root;
    walk = next;
  }
  return root;
}

void UnionFind::unite(const Node& a, const Node& b) {
  auto ra = find(a), rb = find(b);
  if (ra == rb) return;
  // The smaller root wins, so a set's root is its smallest node whatever the order of the unions.
  // Message-IDs sort before row ids, as false < true.
  if (rb < ra) std::swap(ra, rb);
  parent_[rb] = ra;
}

void install_subject_rule_rethreader(PerAccount work) { subject_rule() = std::move(work); }

asio::awaitable<std::expected<std::int64_t, std::string>> write_thread_moves(
    pool::PoolHandle pool, const std::map<std::string, std::vector<std::string>>& moves) {
  if (moves.empty()) co_return 0;
  auto tx = co_await pool::begin_deferred(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  std::int64_t changed = 0;
  for (const auto& [thread, ids] : moves) {
    // Batches keep the number of bound parameters within SQLite's limit: 1,200 ids make statements
    // of 500, 500 and 200.
    for (std::size_t start = 0; start < ids.size(); start += 500) {
      auto end = std::min(ids.size(), start + 500);
      std::string sql = "UPDATE messages SET thread_id = ? WHERE id IN (";
      for (auto i = start; i < end; ++i) sql += i == start ? "?" : ",?";
      sql += ")";
      auto stmt = tx->conn().prepare(sql);
      if (!stmt) co_return std::unexpected(stmt.error().text());
      stmt->bind(1, thread);
      // Parameter 1 is the thread, so a batch's ids begin at 2: with start = 500, ids[500] goes to
      // 2 and ids[999] to 501.
      for (auto i = start; i < end; ++i) stmt->bind(static_cast<int>(i - start + 2), ids[i]);
      auto n = stmt->run();
      if (!n) co_return std::unexpected(n.error().text());
      changed += *n;
    }
  }
  if (auto done = tx->commit(); !done) co_return std::unexpected(done.error().text());
  co_return changed;
}

asio::awaitable<std::expected<std::int64_t, std::string>> rethread_account(pool::PoolHandle pool, std::string account_id) {
  std::vector<MessageRow> rows;
  std::unordered_map<std::string, std::vector<std::string>> refs;
  {
    // The enclosing block gives this connection back before write_thread_moves asks the pool for
    // one, so an account does not hold two at once.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(conn.error().text());
    auto stmt = conn->get().prepare(
        "SELECT id, message_id, in_reply_to, thread_id, date, created_at FROM messages WHERE account_id = ?");
    if (!stmt) co_return std::unexpected(stmt.error().text());
    stmt->bind_all(account_id);
    while (true) {
      auto row = stmt->step();
      if (!row) co_return std::unexpected(row.error().text());
      if (!*row) break;
      rows.push_back({stmt->column_text(0), stmt->column_optional_text(1), stmt->column_optional_text(2),
                      stmt->column_text(3), stmt->column_optional_text(4), stmt->column_text(5)});
    }
    if (rows.empty()) co_return 0;
    auto refs_stmt = conn->get().prepare(
        "SELECT r.message_pk, r.ref_message_id FROM message_references r JOIN messages m ON m.id = r.message_pk "
        "WHERE m.account_id = ?");
    if (!refs_stmt) co_return std::unexpected(refs_stmt.error().text());
    refs_stmt->bind_all(account_id);
    while (true) {
      auto row = refs_stmt->step();
      if (!row) co_return std::unexpected(row.error().text());
      if (!*row) break;
      refs[refs_stmt->column_text(0)].push_back(refs_stmt->column_text(1));
    }
  }
  UnionFind sets;
  // Without a Message-ID the row id stands in. Using the empty text instead would join all such
  // messages into one thread.
  auto node_of = [](const MessageRow& r) {
    if (r.message_id && !r.message_id->empty()) return UnionFind::Node{false, *r.message_id};
    return UnionFind::Node{true, r.id};
  };
  for (const auto& r : rows) {
    auto node = node_of(r);
    sets.find(node);
    // The parent need not be stored. If B and C both answer an A that is not in the table, both
    // join A's node and so land in one group.
    if (r.in_reply_to && !r.in_reply_to->empty()) sets.unite(node, UnionFind::Node{false, *r.in_reply_to});
    if (auto it = refs.find(r.id); it != refs.end()) {
      for (const auto& ref : it->second)
        if (!ref.empty()) sets.unite(node, UnionFind::Node{false, ref});
    }
  }
  std::map<UnionFind::Node, std::vector<std::size_t>> groups;
  // Roots are looked up only after the last union, since any union can change them.
  for (std::size_t i = 0; i < rows.size(); ++i) groups[sets.find(node_of(rows[i]))].push_back(i);
  std::map<std::string, std::vector<std::string>> moves;  // target thread -> ids
  for (const auto& [root, members] : groups) {
    // older() is strict, so on a tie the row read first stays the survivor.
    std::size_t survivor = members.front();
    for (auto i : members)
      if (older(rows[i], rows[survivor])) survivor = i;
    const auto& target = rows[survivor].thread_id;
    // Messages already in the target thread are left out, so a second run over an unchanged
    // account writes nothing.
    for (auto i : members)
      if (rows[i].thread_id != target) moves[target].push_back(rows[i].id);
  }
  co_return co_await write_thread_moves(pool, moves);
}

// The parameters are taken by value because the coroutine keeps using them after it suspends.
asio::awaitable<void> run_fixup(pool::PoolHandle pool, std::string name, std::string account_query, PerAccount work) {
  auto applied = co_await data_fixups::is_applied(pool, name);
  if (!applied) {
    logging::warn(kTarget, "[rethread] {} 적용 이력 조회 실패 — 건너뜀: {}", name, applied.error().text());
    co_return;
  }
  if (*applied) co_return;
  std::vector<std::string> accounts;
  {
    auto conn = co_await pool->acquire();
    // A failed acquire is folded into the query's result, so one check covers both.
    auto ids = conn ? query_texts(conn->get(), account_query) : DbResult<std::vector<std::string>>(std::unexpected(conn.error()));
    if (!ids) {
      logging::warn(kTarget, "[rethread] {} 계정 조회 실패 — 건너뜀: {}", name, ids.error().text());
      co_return;
    }
    accounts = std::move(*ids);
  }
  auto started = std::chrono::steady_clock::now();
  std::int64_t total = 0;
  for (const auto& account : accounts) {
    auto n = co_await work(pool, account);
    if (!n) {
      logging::warn(kTarget, "[rethread] {} 계정 {} 재스레딩 실패: {}", name, account, n.error());
      // One failing account ends the repair unrecorded. Moves of earlier accounts stay, and the
      // next run starts again from the first account.
      co_return;
    }
    if (*n > 0) logging::info(kTarget, "[rethread] {} 계정 {} — {} 메시지 재스레딩", name, account, *n);
    total += *n;
  }
  if (auto rec = co_await data_fixups::record(pool, name); !rec)
    logging::warn(kTarget, "[rethread] {} 적용 이력 기록 실패 (다음 부팅에 재시도): {}", name, rec.error().text());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  logging::info(kTarget, "[rethread] {} 완료 — 계정 {}개, {} 메시지 갱신, {}ms", name, accounts.size(), total, ms);
}

asio::awaitable<void> rethread_run_once(pool::PoolHandle pool) {
  if (auto made = co_await data_fixups::ensure_table(pool); !made) {
    logging::warn(kTarget, "[rethread] _data_fixups 준비 실패 — 건너뜀: {}", made.error().text());
    co_return;
  }
  // Returns nothing, so a failure here does not keep the second repair from running.
  co_await run_fixup(pool, "rethread_orphan_siblings_v1", "SELECT id FROM accounts", rethread_account);
  if (subject_rule()) {
    co_await run_fixup(pool, "rethread_subject_rule_v2", "SELECT id FROM accounts WHERE provider != 'gmail'", subject_rule());
  }
}

}  // namespace brimlet::db::fixups
