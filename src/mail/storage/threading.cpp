/*
 * Decides which thread a message belongs to, and joins threads that prove to be one conversation.
 * Resolving looks for a stored copy of the message, then for replies to it, its ancestors and
 * messages that share its references; merging gathers the same related threads and moves them onto
 * the one with the oldest message. Apart from the stored copy, a thread is accepted only if one of
 * its subjects matches. A ThreadEvidence carries query results and subject verdicts from resolving
 * to merging, so it must stay with one account and one set of keys. The functions that take a
 * Connection open a WriteSession of their own and hand over to the same logic.
 */
#include "mail/storage/threading.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <set>

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/storage/common.h"
#include "mail/storage/write_session.h"
#include "mail/thread_subject.h"

namespace brimlet::mail::storage {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::storage";
// The most ids put into one IN list. Candidates from one message number at most 21, so they fit in
// one slice; longer lists can come in through thread_ids_sharing_refs.
constexpr std::size_t kSlice = 500;
constexpr std::size_t kMaxReferencesExamined = 20;

using Texts = std::expected<std::vector<std::string>, std::string>;

bool present(const OptText& text) { return text && !text->empty(); }

// Runs a statement whose values are all texts and collects the first column.
Texts collect(WriteSession& session, const std::string& sql, const std::vector<std::string>& values) {
  auto stmt = session.statement(sql);
  if (!stmt) return std::unexpected(stmt.error().text());
  int index = 1;
  // Values are bound in the order given, so each caller must list them in the order of the
  // question marks in its SQL.
  for (const auto& v : values) (*stmt)->bind(index++, v);
  std::vector<std::string> out;
  while (true) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    out.push_back((*stmt)->column_text(0));
  }
  return out;
}

void sort_unique(std::vector<std::string>& v) {
  // std::unique drops only neighbouring duplicates, so the sort has to come first. It also makes
  // the order in which threads are tried independent of the order of the rows.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// One matching subject is enough for the whole thread. A thread without rows in this account
// answers false, and at most 500 distinct subjects are compared.
std::expected<bool, std::string> subject_rule(WriteSession& session, const std::string& account_id,
                                              const std::string& thread_id, const std::string& normalized_subject) {
  auto stmt =
      session.statement("SELECT DISTINCT subject FROM messages WHERE account_id = ? AND thread_id = ? LIMIT 500");
  if (!stmt) return std::unexpected(stmt.error().text());
  (*stmt)->bind_all(account_id, thread_id);
  while (true) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) return false;
    // Stored subjects are normalized here, so the caller must pass its own subject already
    // normalized the same way.
    if (session.normalized_subject((*stmt)->column_optional_text(0)) == normalized_subject) return true;
  }
}

// The subject rule with the save's verdicts remembered: the same thread is often asked about twice.
class SubjectRule {
 public:
  // The session, account id and memo are kept as references and must outlive the rule. The memo is
  // keyed by thread id alone, so sharing it between messages with different subjects would return
  // wrong verdicts.
  SubjectRule(WriteSession& session, const std::string& account_id, const OptText& subject,
              std::map<std::string, bool>& memo)
      : session_(session), account_id_(account_id), normalized_(session.normalized_subject(subject)), memo_(memo) {}
  std::expected<bool, std::string> matches(const std::string& thread_id) {
    if (auto it = memo_.find(thread_id); it != memo_.end()) return it->second;
    auto r = subject_rule(session_, account_id_, thread_id, normalized_);
    // Only real verdicts are remembered; after a database error the next call asks again.
    if (r) memo_.emplace(thread_id, *r);
    return r;
  }

 private:
  WriteSession& session_;
  const std::string& account_id_;
  std::string normalized_;
  std::map<std::string, bool>& memo_;
};

// Declared ahead because thread_ids_sharing_refs calls it before its definition further down.
std::expected<std::vector<std::string>, std::string> sharing_refs(WriteSession& session,
                                                                  const std::string& account_id,
                                                                  const std::vector<std::string>& ids);

}  // namespace

// Cuts at Unicode white space and keeps the first occurrence of each id in header order: "a b a"
// gives a, b.
std::vector<std::string> split_references(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::string piece;
  auto flush = [&] {
    if (!piece.empty() && seen.insert(piece).second) out.push_back(piece);
    piece.clear();
  };
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT moves i past the character and sets c negative for malformed UTF-8. Those bytes are
    // kept as part of the id, so a damaged header still yields pieces.
    if (c >= 0 && u_isUWhiteSpace(c)) flush();
    else piece.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  flush();
  return out;
}

// Orders the possible ancestors from nearest to farthest: In-Reply-To first, taken whole, then
// References from its end, where the direct parent normally stands. In-Reply-To "c" with
// References "a b c c" gives c, b, a.
std::vector<std::string> collect_reference_candidates(const OptText& in_reply_to, const OptText& references_) {
  std::vector<std::string> out;
  if (present(in_reply_to)) out.push_back(*in_reply_to);
  if (!references_) return out;
  // Splitting keeps first occurrences only; the cap counts every non-empty piece, repeats included, so walk the
  // raw pieces here.
  std::vector<std::string> pieces;
  {
    std::string piece;
    const auto* bytes = reinterpret_cast<const uint8_t*>(references_->data());
    int32_t length = static_cast<int32_t>(references_->size());
    int32_t i = 0;
    while (i < length) {
      int32_t start = i;
      UChar32 c;
      U8_NEXT(bytes, i, length, c);
      if (c >= 0 && u_isUWhiteSpace(c)) {
        if (!piece.empty()) pieces.push_back(std::move(piece));
        // A moved-from string has an unspecified value, so it is cleared before the next piece is
        // collected.
        piece.clear();
      } else {
        piece.append(*references_, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
      }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
  }
  std::size_t examined = 0;
  // Only the last 20 pieces are looked at. In the example above four are used up although two add
  // nothing, and In-Reply-To does not count towards the cap.
  for (auto it = pieces.rbegin(); it != pieces.rend() && examined < kMaxReferencesExamined; ++it, ++examined) {
    if (std::find(out.begin(), out.end(), *it) == out.end()) out.push_back(*it);
  }
  return out;
}

std::expected<bool, std::string> thread_matches_subject(db::Connection& conn, const std::string& account_id,
                                                        const std::string& thread_id,
                                                        const std::string& normalized_subject) {
  WriteSession session(conn);
  return subject_rule(session, account_id, thread_id, normalized_subject);
}

std::expected<std::vector<std::string>, std::string> thread_ids_sharing_refs(db::Connection& conn,
                                                                             const std::string& account_id,
                                                                             const std::vector<std::string>& ids) {
  WriteSession session(conn);
  return sharing_refs(session, account_id, ids);
}

namespace {

// Finds threads with a message that refers to one of these ids, either in its stored references or
// in its In-Reply-To. The ids themselves need not belong to stored messages, so siblings are found
// even when their parent never arrived.
std::expected<std::vector<std::string>, std::string> sharing_refs(WriteSession& session,
                                                                  const std::string& account_id,
                                                                  const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < ids.size(); start += kSlice) {
    std::vector<std::string> slice(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                   ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + kSlice)));
    // The unary plus before account_id keeps SQLite from using an index on that column, which
    // steers the lookup to the message ids instead of walking the whole account.
    auto p = bind_placeholders(slice.size());
    std::string sql =
        "SELECT DISTINCT m.thread_id FROM messages m JOIN message_references r ON r.message_pk = m.id WHERE "
        "r.ref_message_id IN (" + p + ") AND +m.account_id = ? UNION SELECT DISTINCT thread_id FROM messages WHERE "
        "in_reply_to IN (" + p + ") AND +account_id = ?";
    // The slice and the account are bound twice, once for each half of the UNION; a full slice
    // makes 1,002 values.
    std::vector<std::string> values = slice;
    values.push_back(account_id);
    values.insert(values.end(), slice.begin(), slice.end());
    values.push_back(account_id);
    auto rows = collect(session, sql, values);
    if (!rows) return std::unexpected(rows.error());
    out.insert(out.end(), rows->begin(), rows->end());
  }
  // UNION removes duplicates only within one slice, and a thread can turn up in several.
  sort_unique(out);
  return out;
}

}  // namespace

// The evidence is dropped on return, so a later merge through merge_related_threads runs its own
// queries.
std::expected<std::string, std::string> resolve_thread_id_in_conn(db::Connection& conn, const std::string& account_id,
                                                                  const ThreadKeys& keys) {
  WriteSession session(conn);
  ThreadEvidence evidence;
  return resolve_thread_id_in_session(session, account_id, keys, evidence);
}

// The first match wins, and the steps go from the strongest evidence to the weakest. Each lookup
// is stored in the evidence before its threads are tried, so it is there for the merge even when
// this function returns at that step; lookups never reached stay unset.
std::expected<std::string, std::string> resolve_thread_id_in_session(WriteSession& session,
                                                                     const std::string& account_id,
                                                                     const ThreadKeys& keys, ThreadEvidence& evidence) {
  SubjectRule rule(session, account_id, keys.subject, evidence.subject_matches);
  std::set<std::string> refused;
  // Walks candidate threads: the first that passes the subject rule wins, the others are never tried again.
  auto try_threads = [&](const std::vector<std::string>& threads) -> std::expected<std::optional<std::string>, std::string> {
    for (const auto& t : threads) {
      if (refused.contains(t)) continue;
      auto ok = rule.matches(t);
      if (!ok) return std::unexpected(ok.error());
      if (*ok) return std::optional<std::string>(t);
      refused.insert(t);
    }
    return std::optional<std::string>();
  };

  // An empty Message-ID names nothing: it must not link unrelated messages that also lack one.
  if (present(keys.message_id)) {
    // A stored message with the same Message-ID settles the thread at once, without the subject
    // rule.
    auto same = collect(session, "SELECT thread_id FROM messages WHERE message_id = ? AND account_id = ? LIMIT 1",
                        {*keys.message_id, account_id});
    if (!same) return std::unexpected(same.error());
    if (!same->empty()) return same->front();
    // Replies may be stored before the message they answer. Looking for them here lets a late
    // parent join the thread its replies already have.
    auto children = collect(session,
                            "SELECT DISTINCT thread_id FROM messages WHERE in_reply_to = ? AND +account_id = ? UNION "
                            "SELECT DISTINCT m.thread_id FROM messages m JOIN message_references r ON r.message_pk = "
                            "m.id WHERE r.ref_message_id = ? AND +m.account_id = ?",
                            {*keys.message_id, account_id, *keys.message_id, account_id});
    if (!children) return std::unexpected(children.error());
    evidence.children = *children;
    auto hit = try_threads(*children);
    if (!hit) return std::unexpected(hit.error());
    if (*hit) return **hit;
  }

  auto candidates = collect_reference_candidates(keys.in_reply_to, keys.references_);
  if (!candidates.empty()) {
    std::map<std::string, std::string> parents;
    std::vector<std::string> named;  // every thread of the rows, which the merge looks at again
    for (std::size_t start = 0; start < candidates.size(); start += kSlice) {
      auto end = std::min(candidates.size(), start + kSlice);
      std::vector<std::string> values(candidates.begin() + static_cast<std::ptrdiff_t>(start),
                                      candidates.begin() + static_cast<std::ptrdiff_t>(end));
      auto stmt = session.statement("SELECT message_id, thread_id FROM messages WHERE message_id IN (" +
                                    bind_placeholders(values.size()) + ") AND +account_id = ?");
      if (!stmt) return std::unexpected(stmt.error().text());
      int index = 1;
      for (const auto& v : values) (*stmt)->bind(index++, v);
      (*stmt)->bind(index, account_id);
      while (true) {
        auto row = (*stmt)->step();
        if (!row) return std::unexpected(row.error().text());
        if (!*row) break;
        auto thread = (*stmt)->column_text(1);
        // Copied here because the next line moves the text into parents.
        named.push_back(thread);
        parents[(*stmt)->column_text(0)] = std::move(thread);
      }
    }
    sort_unique(named);
    evidence.named = std::move(named);
    std::vector<std::string> parent_threads;
    // Rows arrive in no set order, so the candidates are walked again to try the nearest
    // ancestor's thread first. An ancestor that is not stored is skipped.
    for (const auto& c : candidates)
      if (auto it = parents.find(c); it != parents.end()) parent_threads.push_back(it->second);
    auto hit = try_threads(parent_threads);
    if (!hit) return std::unexpected(hit.error());
    if (*hit) return **hit;

    auto siblings = sharing_refs(session, account_id, candidates);
    if (!siblings) return std::unexpected(siblings.error());
    evidence.sharing = *siblings;
    hit = try_threads(*siblings);
    if (!hit) return std::unexpected(hit.error());
    if (*hit) return **hit;
  }
  // Nothing matched, so the message starts a thread named after its own Message-ID; without one
  // the result is the empty text.
  return keys.message_id.value_or(std::string());
}

asio::awaitable<std::expected<std::string, std::string>> resolve_thread_id(db::pool::PoolHandle pool,
                                                                           std::string account_id, ThreadKeys keys) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  co_return resolve_thread_id_in_conn(conn->get(), account_id, keys);
}

// Null sorts first in SQLite, so the leading key pushes undated messages behind dated ones. Equal
// dates fall back to created_at and then to the thread id, which keeps the choice repeatable. The
// account is parameter 1, followed by n thread ids.
std::string canonical_thread_sql(std::size_t n) {
  return "SELECT thread_id FROM messages WHERE +account_id = ? AND thread_id IN (" + bind_placeholders(n) +
         ") ORDER BY (date IS NULL) ASC, date ASC, created_at ASC, thread_id ASC LIMIT 1";
}

// Parameters in order: the surviving thread, the account, then the n threads that give way.
std::string merge_threads_update_sql(std::size_t n) {
  return "UPDATE messages SET thread_id = ? WHERE +account_id = ? AND thread_id IN (" + bind_placeholders(n) + ")";
}

namespace {

// Uses what resolving left in the evidence and queries only the missing parts. If resolving
// stopped at a parent's thread, for example, named is set but sharing is not, so only the siblings
// are looked up here.
std::expected<void, std::string> merge(WriteSession& session, const std::string& account_id,
                                       const std::string& thread_id, const ThreadKeys& keys, ThreadEvidence& evidence) {
  SubjectRule rule(session, account_id, keys.subject, evidence.subject_matches);
  auto candidates = collect_reference_candidates(keys.in_reply_to, keys.references_);
  std::vector<std::string> related;
  auto add = [&related](const std::vector<std::string>& threads) {
    related.insert(related.end(), threads.begin(), threads.end());
  };
  if (!candidates.empty()) {
    if (!evidence.named) {
      std::vector<std::string> values{account_id};
      values.insert(values.end(), candidates.begin(), candidates.end());
      auto named = collect(session,
                           "SELECT DISTINCT thread_id FROM messages WHERE +account_id = ? AND message_id IN (" +
                               bind_placeholders(candidates.size()) + ")",
                           values);
      if (!named) return std::unexpected(named.error());
      evidence.named = std::move(*named);
    }
    add(*evidence.named);
    if (!evidence.sharing) {
      auto siblings = sharing_refs(session, account_id, candidates);
      if (!siblings) return std::unexpected(siblings.error());
      evidence.sharing = std::move(*siblings);
    }
    add(*evidence.sharing);
  }
  if (present(keys.message_id)) {
    if (!evidence.children) {
      // UNION ALL may return a thread twice; that does no harm, because related is sorted and
      // deduplicated before use.
      auto children = collect(session,
                              "SELECT DISTINCT thread_id FROM messages WHERE +account_id = ? AND in_reply_to = ? "
                              "UNION ALL SELECT DISTINCT m.thread_id FROM messages m JOIN message_references r ON "
                              "r.message_pk = m.id WHERE +m.account_id = ? AND r.ref_message_id = ?",
                              {account_id, *keys.message_id, account_id, *keys.message_id});
      if (!children) return std::unexpected(children.error());
      evidence.children = std::move(*children);
    }
    add(*evidence.children);
  }
  sort_unique(related);
  // The given thread takes part without a subject check; each related one must pass the rule, so a
  // reused reference under another subject does not pull its thread in.
  std::vector<std::string> members{thread_id};
  for (const auto& t : related) {
    if (t == thread_id) continue;
    auto ok = rule.matches(t);
    if (!ok) return std::unexpected(ok.error());
    if (*ok) members.push_back(t);
  }
  sort_unique(members);
  if (members.size() < 2) return {};

  std::vector<std::string> values{account_id};
  values.insert(values.end(), members.begin(), members.end());
  auto oldest = collect(session, canonical_thread_sql(members.size()), values);
  if (!oldest) return std::unexpected(oldest.error());
  // The oldest message decides, so the given thread can be the one that gives way: with members A,
  // B and C and the oldest message in B, the rows of A and C move to B. The given thread is the
  // fallback when no member has a row yet.
  std::string survivor = oldest->empty() ? thread_id : oldest->front();

  std::vector<std::string> losers;
  for (const auto& m : members)
    if (m != survivor) losers.push_back(m);
  if (losers.empty()) return {};
  auto stmt = session.statement(merge_threads_update_sql(losers.size()));
  if (!stmt) return std::unexpected(stmt.error().text());
  (*stmt)->bind(1, survivor).bind(2, account_id);
  int index = 3;
  for (const auto& l : losers) (*stmt)->bind(index++, l);
  auto changed = (*stmt)->run();
  if (!changed) return std::unexpected(changed.error().text());
  if (*changed > 0)
    logging::info(kTarget, "스레드 병합: {} 개 스레드 → {} ({} 메시지 업데이트)", members.size(), survivor, *changed);
  return {};
}

}  // namespace

void merge_related_threads(db::Connection& conn, const std::string& account_id, const std::string& thread_id,
                           const ThreadKeys& keys) {
  WriteSession session(conn);
  ThreadEvidence evidence;
  merge_related_threads_in_session(session, account_id, thread_id, keys, evidence);
}

// Merging is optional work: a failure is logged and not returned, so the caller goes on with the
// message in the thread it already has.
void merge_related_threads_in_session(WriteSession& session, const std::string& account_id,
                                      const std::string& thread_id, const ThreadKeys& keys,
                                      ThreadEvidence& evidence) {
  if (auto done = merge(session, account_id, thread_id, keys, evidence); !done)
    logging::warn(kTarget, "스레드 병합 실패 (무시): {}", done.error());
}

std::expected<void, std::string> insert_message_references(db::Connection& conn, const std::string& row_id,
                                                           std::string_view references_) {
  WriteSession session(conn);
  return insert_message_references_in_session(session, row_id, references_);
}

// Stores one row per distinct reference, which the sibling and child lookups above join on. Empty
// or blank text writes nothing and succeeds. OR IGNORE lets the same message be stored again
// without failing on references already present.
std::expected<void, std::string> insert_message_references_in_session(WriteSession& session,
                                                                      const std::string& row_id,
                                                                      std::string_view references_) {
  auto ids = split_references(references_);
  if (ids.empty()) return {};
  auto stmt = session.statement("INSERT OR IGNORE INTO message_references (message_pk, ref_message_id) VALUES (?, ?)");
  if (!stmt) return std::unexpected(stmt.error().text());
  for (const auto& id : ids) {
    (*stmt)->bind_all(row_id, id);
    auto done = (*stmt)->run();
    if (!done) return std::unexpected(done.error().text());
    // The one statement is reused for every id, and SQLite refuses new bindings on a statement
    // that has run until it is reset.
    if (auto reset = (*stmt)->reset(); !reset) return std::unexpected(reset.error().text());
  }
  return {};
}

}  // namespace brimlet::mail::storage
