/*
 * Turns the candidates of a saved batch into notice records. The settings gate comes first, then
 * cheap checks on the candidates themselves, and only then the database reads for what is left.
 * Two chunked queries fill maps of known Message-IDs and thread ids, and the last loop works from
 * those maps alone. The account label is loaded once and copied into each record.
 */
#include "mail/notification/select.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/notification/texts.h"
#include "mail/storage/common.h"
#include "notifications/gate.h"
#include "settings/repo.h"

namespace brimlet::mail::notification {
namespace {

constexpr std::string_view kSelectTarget = "brimlet_desktop_lib::mail::notification";
constexpr std::int64_t kNewMailMaxAgeSeconds = 86'400;
// Bound parameters per statement, well inside SQLite's limit.
constexpr std::size_t kLookupChunk = 400;

bool blank_text(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

std::string trimmed_text(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// Rows of `sql` + "(?, ...)" for the values in chunks, each row as (column 0, optional column 1). A failure
// ends the read with what it had: the callers treat missing rows as "nothing known".
std::vector<std::pair<std::string, std::optional<std::string>>> read_pairs_in_chunks(
    db::Connection& conn, const std::string& sql_head, const std::optional<std::string>& first_bound,
    const std::vector<std::string>& values) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (std::size_t at = 0; at < values.size(); at += kLookupChunk) {
    // The last chunk may be shorter: 900 values are read as 400, 400 and 100, and the placeholder
    // count follows the chunk size.
    const std::size_t end = std::min(values.size(), at + kLookupChunk);
    auto stmt = conn.prepare(sql_head + "(" + storage::bind_placeholders(end - at) + ")");
    if (!stmt) return out;
    int index = 1;
    // When present, this value takes parameter 1 and the list starts at 2, so the SQL head must
    // place its own "?" before the IN list. Without it the list starts at 1.
    if (first_bound) stmt->bind(index++, *first_bound);
    for (std::size_t i = at; i < end; ++i) stmt->bind(index++, values[i]);
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      out.emplace_back(stmt->column_text(0), stmt->column_optional_text(1));
    }
  }
  return out;
}

}  // namespace

asio::awaitable<std::string> load_account_name(db::pool::PoolHandle pool, std::string account_id) {
  std::string email;
  std::optional<std::string> display_name;
  bool is_main = false;
  {
    // The connection lives only in this block. It is released before the settings read below,
    // which is given the same pool, so this coroutine does not hold one connection while asking
    // for another.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::string();
    auto stmt = conn->get().prepare("SELECT email, display_name, is_main FROM accounts WHERE id = ?");
    if (!stmt) co_return std::string();
    stmt->bind(1, account_id);
    auto row = stmt->step();
    if (!row || !*row) co_return std::string();
    email = stmt->column_text(0);
    display_name = stmt->column_optional_text(1);
    is_main = stmt->column_int(2) == 1;
  }
  if (is_main) {
    const settings::SettingsRepo repo(pool);
    auto name = co_await repo.get("account", "accountName");
    // A failed read, an absent setting, a value that is not a string and a blank string all fall
    // through to the display name.
    if (name && *name && (*name)->is_string()) {
      const auto text = (*name)->get<std::string>();
      if (!blank_text(text)) co_return trimmed_text(text);
    }
  }
  if (display_name && !blank_text(*display_name)) co_return trimmed_text(*display_name);
  const auto at = email.find('@');
  // "a@b" gives "a". With nothing before the "@", as in "@b", the whole text is returned instead
  // of an empty label.
  if (at != std::string::npos && at > 0) co_return email.substr(0, at);
  co_return email;
}

asio::awaitable<std::vector<NewMailInfo>> select_new_arrivals(db::pool::PoolHandle pool, std::string account_id,
                                                              std::string mailbox_id,
                                                              std::vector<ArrivalCandidate> candidates,
                                                              std::chrono::sys_seconds now) {
  std::vector<NewMailInfo> infos;
  if (candidates.empty()) co_return infos;
  // Asked before any other work, so a switched-off notice costs neither the label nor the message
  // lookups.
  const bool enabled = co_await notifications::os_notifications_enabled(pool, "device", "newMailNotification");
  if (!enabled) {
    logging::debug(kSelectTarget, "[notifications] 새 메일 알림 gate enabled=false account={}", account_id);
    co_return infos;
  }
  const auto cutoff = now - std::chrono::seconds(kNewMailMaxAgeSeconds);
  const std::string label = co_await load_account_name(pool, account_id);

  // Points into `candidates`, which the coroutine owns as a by-value parameter. That vector must
  // not be changed or moved from while these pointers are in use.
  std::vector<const ArrivalCandidate*> kept;
  std::set<std::string> batch_ids;
  for (const auto& c : candidates) {
    if (!c.is_unread || c.is_sent) continue;
    // A message without a received time passes, and so does one exactly 86,400 seconds old; only
    // strictly older ones are dropped.
    if (c.received_at && *c.received_at < cutoff) continue;
    kept.push_back(&c);
    batch_ids.insert(c.message_id);
  }

  // One read for every Message-ID of the batch and one for every thread id, not two per candidate.
  std::map<std::string, std::vector<std::string>> rows_by_message_id;
  std::map<std::string, std::string> thread_of;
  if (!kept.empty()) {
    std::vector<std::string> message_ids, row_ids;
    for (const auto* c : kept) {
      // The text is bound as it stands, without trimming, because it is compared with the stored
      // column and later serves as the map key in the same form.
      if (c->internet_message_id && !blank_text(*c->internet_message_id)) message_ids.push_back(*c->internet_message_id);
      row_ids.push_back(c->message_id);
    }
    auto conn = co_await pool->acquire();
    // Without a connection both maps stay empty: no earlier copy is known, thread ids are blank,
    // and the candidates still become notices.
    if (conn) {
      if (!message_ids.empty()) {
        for (auto& [id, mid] : read_pairs_in_chunks(conn->get(),
                                                    "SELECT id, message_id FROM messages WHERE account_id = ? AND "
                                                    "message_id IN ",
                                                    account_id, message_ids))
          if (mid) rows_by_message_id[*mid].push_back(id);
      }
      for (auto& [id, thread] : read_pairs_in_chunks(conn->get(), "SELECT id, thread_id FROM messages WHERE id IN ",
                                                     std::nullopt, row_ids))
        if (thread) thread_of[id] = *thread;
    }
  }

  for (const auto* c : kept) {
    if (c->internet_message_id && !blank_text(*c->internet_message_id)) {
      auto rows = rows_by_message_id.find(*c->internet_message_id);
      bool copy_before_batch = false;
      // Candidates are already saved, so a lookup normally finds the message's own row. Say row 42
      // is a kept candidate: if row 10, not in the batch, has the same Message-ID, 42 is skipped.
      // If the other row is 43, also a kept candidate, both pass here, and their equal dedupe keys
      // let publish_new_arrivals reduce them to one.
      if (rows != rows_by_message_id.end())
        for (const auto& id : rows->second)
          if (!batch_ids.contains(id)) copy_before_batch = true;
      if (copy_before_batch) continue;
    }
    NewMailInfo info;
    info.account_id = account_id;
    info.account_label = label;
    info.message_id = c->message_id;
    // The thread id stays empty when the row has none or could not be read.
    if (auto t = thread_of.find(c->message_id); t != thread_of.end()) info.thread_id = t->second;
    info.mailbox_id = mailbox_id;
    info.sender = c->sender;
    info.subject = c->subject;
    info.received_text = c->received_text;
    info.preview = c->preview;
    info.mailbox_name = std::string(kInboxName);
    info.dedupe_key = dedupe_key(c->internet_message_id, c->fallback_key);
    infos.push_back(std::move(info));
  }
  logging::debug(kSelectTarget, "[notifications] 신착 판정 account={} 후보 {} → 대상 {}", account_id, candidates.size(),
                 infos.size());
  co_return infos;
}

}  // namespace brimlet::mail::notification
