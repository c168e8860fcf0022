#include "mail/rethread.h"

#include <algorithm>
#include <unordered_map>

#include "db/sqlite.h"
#include "mail/storage/threading.h"
#include "mail/thread_subject.h"

namespace brimlet::mail::rethread {
namespace {

struct MsgV2 {
  std::string id;
  std::vector<std::string> candidates;
  std::vector<std::string> named;
  std::string subject;
  std::string thread_id;
  std::optional<std::string> message_id;
};

std::optional<std::string> non_empty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

}  // namespace

ClusterUf::ClusterUf(std::vector<std::string> subjects) : parent_(subjects.size()), subjects_(subjects.size()) {
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    parent_[i] = i;
    subjects_[i].insert(std::move(subjects[i]));
  }
}

std::size_t ClusterUf::find(std::size_t i) {
  std::size_t root = i;
  while (parent_[root] != root) root = parent_[root];
  while (parent_[i] != root) {
    auto next = parent_[i];
    parent_[i] = root;
    i = next;
  }
  return root;
}

void ClusterUf::unite(std::size_t a, std::size_t b) {
  auto ra = find(a), rb = find(b);
  if (ra == rb) return;
  if (rb < ra) std::swap(ra, rb);
  parent_[rb] = ra;
  subjects_[ra].merge(subjects_[rb]);
  subjects_[rb].clear();
}

bool ClusterUf::subject_in_cluster(std::size_t i, const std::string& subject) {
  return subjects_[find(i)].contains(subject);
}

asio::awaitable<std::expected<std::int64_t, std::string>> rethread_account_v2(db::pool::PoolHandle pool,
                                                                              std::string account_id) {
  std::vector<MsgV2> msgs;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(conn.error().text());
    auto stmt = conn->get().prepare(
        "SELECT id, message_id, in_reply_to, references_, subject, thread_id, date, created_at FROM messages WHERE "
        "account_id = ? ORDER BY (date IS NULL) ASC, date ASC, created_at ASC, id ASC");
    if (!stmt) co_return std::unexpected(stmt.error().text());
    stmt->bind_all(account_id);
    std::vector<std::optional<std::string>> in_reply_to;
    while (true) {
      auto row = stmt->step();
      if (!row) co_return std::unexpected(row.error().text());
      if (!*row) break;
      MsgV2 m;
      m.id = stmt->column_text(0);
      m.message_id = non_empty(stmt->column_optional_text(1));
      auto irt = non_empty(stmt->column_optional_text(2));
      m.candidates = storage::collect_reference_candidates(irt, stmt->column_optional_text(3));
      m.subject = thread_subject::normalize_thread_subject(stmt->column_optional_text(4));
      m.thread_id = stmt->column_text(5);
      msgs.push_back(std::move(m));
      in_reply_to.push_back(std::move(irt));
    }
    if (msgs.empty()) co_return 0;
    auto refs_stmt = conn->get().prepare(
        "SELECT r.message_pk, r.ref_message_id FROM message_references r JOIN messages m ON m.id = r.message_pk "
        "WHERE m.account_id = ?");
    if (!refs_stmt) co_return std::unexpected(refs_stmt.error().text());
    refs_stmt->bind_all(account_id);
    std::unordered_map<std::string, std::vector<std::string>> refs;
    while (true) {
      auto row = refs_stmt->step();
      if (!row) co_return std::unexpected(row.error().text());
      if (!*row) break;
      refs[refs_stmt->column_text(0)].push_back(refs_stmt->column_text(1));
    }
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      if (auto it = refs.find(msgs[i].id); it != refs.end()) msgs[i].named = std::move(it->second);
      if (in_reply_to[i]) msgs[i].named.push_back(*in_reply_to[i]);
    }
  }

  std::vector<std::string> subjects;
  for (const auto& m : msgs) subjects.push_back(m.subject);
  ClusterUf clusters(std::move(subjects));
  std::unordered_map<std::string, std::size_t> by_message_id;
  std::unordered_map<std::string, std::vector<std::size_t>> pending_names;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    const auto& m = msgs[i];
    if (m.message_id)
      if (auto it = by_message_id.find(*m.message_id); it != by_message_id.end()) clusters.unite(i, it->second);
    std::vector<std::size_t> linked;
    if (m.message_id)
      if (auto it = pending_names.find(*m.message_id); it != pending_names.end())
        linked.insert(linked.end(), it->second.begin(), it->second.end());
    for (const auto& c : m.candidates) {
      if (auto it = by_message_id.find(c); it != by_message_id.end()) linked.push_back(it->second);
      if (auto it = pending_names.find(c); it != pending_names.end())
        linked.insert(linked.end(), it->second.begin(), it->second.end());
    }
    for (auto j : linked)
      if (clusters.find(j) != clusters.find(i) && clusters.subject_in_cluster(j, m.subject)) clusters.unite(i, j);
    if (m.message_id) by_message_id.try_emplace(*m.message_id, i);
    for (const auto& name : m.named) pending_names[name].push_back(i);
  }

  // Roots are the oldest members (the list is sorted by age); clusters sharing a thread id keep it only for the
  // oldest, the others start threads of their own.
  std::map<std::size_t, std::vector<std::size_t>> members;
  for (std::size_t i = 0; i < msgs.size(); ++i) members[clusters.find(i)].push_back(i);
  std::set<std::string> claimed;
  std::map<std::string, std::vector<std::string>> moves;
  for (const auto& [root, indices] : members) {
    std::string thread = msgs[root].thread_id;
    if (!claimed.insert(thread).second) thread = msgs[root].message_id.value_or(msgs[root].id);
    for (auto i : indices)
      if (msgs[i].thread_id != thread) moves[thread].push_back(msgs[i].id);
  }
  co_return co_await db::fixups::write_thread_moves(pool, moves);
}

void install_subject_rule() { db::fixups::install_subject_rule_rethreader(rethread_account_v2); }

}  // namespace brimlet::mail::rethread
