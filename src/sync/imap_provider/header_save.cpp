#include "sync/imap_provider/header_save.h"

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "config/rfc3339.h"
#include "db/sqlite.h"
#include "db/stats.h"
#include "json_input/json_input.h"
#include "logging/log.h"
#include "mail/storage/common.h"
#include "mime_parser/mail/message_date.h"
#include "sync/backfill_registry.h"
#include "sync/imap_provider/received_feed.h"

namespace brimlet::sync::imap_provider::headers {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::imap_provider::headers";

struct FailureStreaks {
  std::mutex mutex;
  std::map<std::pair<std::string, std::uint32_t>, std::uint32_t> counts;
};

FailureStreaks& streaks() {
  static FailureStreaks table;
  return table;
}

bool is_unread(const std::vector<std::string>& flags) {
  return std::none_of(flags.begin(), flags.end(),
                      [](const std::string& flag) { return flag.find("Seen") != std::string::npos; });
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string_view trim_view(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.remove_suffix(1);
  return text;
}

// One message inside the chunk transaction, in a savepoint of its own.
std::expected<mail::storage::SaveOutcome, std::string> save_one_with_savepoint(
    db::Connection& conn, const mail::storage::SyncedMessageHeader& record, bool prefetch_eligible,
    std::optional<bool> has_attachments) {
  if (auto opened = conn.exec("SAVEPOINT save_one"); !opened) return std::unexpected(opened.error().text());
  auto saved = mail::storage::save_message_in_conn(conn, record, prefetch_eligible);
  if (saved && has_attachments) {
    if (auto marked = mail::storage::set_attachment_metadata_in_conn(conn, saved->message_id, *has_attachments);
        !marked) {
      saved = std::unexpected(marked.error());
    }
  }
  if (saved) {
    if (auto released = conn.exec("RELEASE SAVEPOINT save_one"); !released) {
      return std::unexpected(released.error().text());
    }
    return saved;
  }
  if (auto rolled = conn.exec("ROLLBACK TO SAVEPOINT save_one"); !rolled) {
    logging::error(kTarget, "[Sync] SAVEPOINT rollback 실패: {} (원인: {})", rolled.error().text(), saved.error());
  }
  (void)conn.exec("RELEASE SAVEPOINT save_one");
  return std::unexpected(saved.error());
}

void note_saved_uid(SaveHeadersOutcome& outcome, std::uint32_t uid) {
  outcome.min_saved_uid = outcome.min_saved_uid ? std::min(*outcome.min_saved_uid, uid) : uid;
  outcome.max_saved_uid = outcome.max_saved_uid ? std::max(*outcome.max_saved_uid, uid) : uid;
}

void mark_unprobed(db::Connection& conn, const mail::storage::SaveOutcome& saved, std::uint32_t uid,
                   const std::string& folder_id) {
  if (!saved.inserted) return;
  if (auto marked = mail::storage::mark_priority_unprobed_in_conn(conn, saved.message_id); !marked) {
    logging::warn(kTarget, "[Sync] placeholder 우선순위 미확인 표식 실패 uid={} folder={}: {}", uid, folder_id,
                  marked.error());
  }
}

// What one record contributes beyond its row.
struct Prepared {
  mail::storage::SyncedMessageHeader record;
  mime_parser::mail::ParsedHeader header;
  std::optional<bool> has_attachments;
  bool placeholder = false;
};

Prepared prepare(const std::string& account_id, const std::string& folder_id, const ImapMessage& message,
                 bool metadata_backfill) {
  Prepared p;
  auto parsed = mime_parser::mail::parse_header_safe(message.header);
  if (!parsed) {
    logging::error(kTarget, "[Sync] 메시지 헤더 파싱 패닉 — placeholder 로 저장 uid={} folder={} account={}",
                   message.uid, folder_id, account_id);
    p.placeholder = true;
    parsed.emplace();
  }
  p.header = std::move(*parsed);
  auto derived = mime_parser::mail::derive_from_header_and_text(message.header, message.text_prefix);
  p.record = build_save_record(account_id, folder_id, message, p.header, derived, metadata_backfill);
  p.has_attachments = attachment_verdict(message, derived);
  return p;
}

struct ChunkMarks {
  std::uint64_t saved, placeholders;
  std::optional<std::uint32_t> min_saved, max_saved;
  std::size_t headers_len;
};

}  // namespace

bool collects_recipients(const mail::storage::Folder& folder) {
  return !(folder.folder_type && (*folder.folder_type == "sent" || *folder.folder_type == "drafts"));
}

std::optional<bool> attachment_verdict(const ImapMessage& message, const mime_parser::mail::PrefixDerived& derived) {
  if (message.list_meta) return message.list_meta->has_attachments;
  return derived.has_attachments;
}

mail::storage::SyncedMessageHeader build_save_record(const std::string& account_id, const std::string& folder_id,
                                                     const ImapMessage& message,
                                                     const mime_parser::mail::ParsedHeader& header,
                                                     const mime_parser::mail::PrefixDerived& derived,
                                                     bool metadata_backfill) {
  (void)metadata_backfill;  // passed to the save as the prefetch flag
  mail::storage::SyncedMessageHeader r;
  r.account_id = account_id;
  r.folder_id = folder_id;
  r.uid = message.uid;
  r.flags = mail::storage::flags_json(message.flags);
  r.message_id = header.message_id;
  r.in_reply_to = header.in_reply_to;
  r.references_ = header.references;
  r.subject = header.subject;
  r.from_addr = header.from_addr;
  r.from_name = header.from_name;
  r.to_addr = header.to_addr;
  r.cc_addr = header.cc_addr;
  r.bcc_addr = header.bcc_addr;
  r.reply_to = header.reply_to;
  r.date = mime_parser::mail::resolve_display_date(view(message.internal_date), view(header.date));
  r.sender_date = header.date;
  r.preview = header.preview ? header.preview : derived.preview;
  r.size = message.size != 0 ? static_cast<std::int64_t>(message.size) : static_cast<std::int64_t>(header.size);
  r.auth_results = header.auth_results;
  r.priority = header.priority;
  if (header.invite_type) {
    r.invite_type = header.invite_type;
  } else if (message.list_meta && message.list_meta->invite_type) {
    r.invite_type = message.list_meta->invite_type;
  } else {
    r.invite_type = derived.invite_type;
  }
  if (message.list_meta) {
    r.has_attachments = message.list_meta->has_attachments;
  } else if (derived.has_attachments) {
    r.has_attachments = *derived.has_attachments;
  } else {
    r.has_attachments = header.has_attachments;
  }
  return r;
}

mail::storage::SyncedMessageHeader placeholder_record(const std::string& account_id, const std::string& folder_id,
                                                      const ImapMessage& message) {
  mail::storage::SyncedMessageHeader r;
  r.account_id = account_id;
  r.folder_id = folder_id;
  r.uid = message.uid;
  r.flags = mail::storage::flags_json(message.flags);
  r.date = message.internal_date;
  r.size = message.size;
  return r;
}

void clear_save_failure(const std::string& folder_id, std::uint32_t uid) {
  auto& table = streaks();
  std::lock_guard lock(table.mutex);
  table.counts.erase({folder_id, uid});
}

std::uint32_t note_save_failure(const std::string& folder_id, std::uint32_t uid) {
  auto& table = streaks();
  std::lock_guard lock(table.mutex);
  return ++table.counts[{folder_id, uid}];
}

std::vector<mail::storage::ParsedAttachment> to_store_attachments(
    const std::vector<mime_parser::mail::ParsedAttachment>& parsed) {
  std::vector<mail::storage::ParsedAttachment> out;
  out.reserve(parsed.size());
  for (const auto& a : parsed) {
    mail::storage::ParsedAttachment s;
    s.size = static_cast<std::int64_t>(a.size);
    s.filename = a.filename;
    s.mime_type = a.mime_type;
    s.content_id = a.content_id;
    s.method = a.calendar_method;
    s.content = a.calendar_content;
    s.is_inline = a.is_inline;
    out.push_back(std::move(s));
  }
  return out;
}

asio::awaitable<SaveHeadersOutcome> save_fetched_headers(db::pool::PoolHandle pool, std::string account_id,
                                                         std::string folder_id, std::vector<ImapMessage> messages,
                                                         HeaderSaveOptions options) {
  SaveHeadersOutcome outcome;
  std::erase_if(messages, [&](const ImapMessage& m) { return static_cast<std::int64_t>(m.uid) <= options.min_uid; });
  std::stable_sort(messages.begin(), messages.end(),
                   [](const ImapMessage& a, const ImapMessage& b) { return a.uid < b.uid; });
  std::vector<ReceivedSender> recipients;
  const bool prefetch_eligible = !options.metadata_backfill;

  for (std::size_t start = 0; start < messages.size() && !outcome.held_uid;) {
    const std::size_t limit = std::min(messages.size(), start + kSaveChunk);
    std::size_t end = limit;
    const ChunkMarks marks{outcome.saved, outcome.placeholders, outcome.min_saved_uid, outcome.max_saved_uid,
                           outcome.saved_headers.size()};
    const std::size_t recipients_before = recipients.size();
    const auto chunk_start = std::chrono::steady_clock::now();
    auto opened = co_await db::pool::begin_background_immediate(pool);
    if (!opened) {
      logging::error(kTarget, "[Sync] 배치 TX 시작 실패 folder={}: {}", folder_id, opened.error().text());
      outcome.failed += end - start;
      outcome.held_uid = messages[start].uid;
      break;
    }
    const auto tx_open = std::chrono::steady_clock::now();
    auto& conn = opened->tx.conn();
    mail::storage::SAVE_PHASE_THREAD_US = 0;
    mail::storage::SAVE_PHASE_MERGE_US = 0;
    mail::storage::SAVE_PHASE_FTS_US = 0;

    std::vector<Prepared> prepared;
    prepared.reserve(limit - start);
    std::vector<mail::storage::SyncedMessageHeader> records;
    records.reserve(limit - start);

    // The batch saver prepares its statements once per slice; it stops at the first failure, which is handled
    // here, and the rest of the slice is then given to it again. Between slices the chunk ends early once it has
    // held the write lock for its budget, so that on a slow machine a foreground write still gets its turn within
    // the busy timeout; the rest of the records start the next chunk.
    std::size_t next = 0;
    while (next < limit - start && !outcome.held_uid) {
      if (next == prepared.size()) {
        const std::size_t slice_end = std::min(limit, start + next + kSaveSlice);
        for (std::size_t i = start + prepared.size(); i < slice_end; ++i) {
          prepared.push_back(prepare(account_id, folder_id, messages[i], options.metadata_backfill));
          records.push_back(prepared.back().record);
        }
      }
      auto after = [&](db::Connection& c, std::size_t index, const mail::storage::SaveOutcome& saved)
          -> std::expected<void, std::string> {
        const auto& p = prepared[next + index];
        // A row just inserted already holds this verdict: the record was built from the same facts.
        if (p.has_attachments && !saved.inserted) {
          if (auto marked = mail::storage::set_attachment_metadata_in_conn(c, saved.message_id, *p.has_attachments);
              !marked) {
            return std::unexpected(marked.error());
          }
        }
        return {};
      };
      std::span<const mail::storage::SyncedMessageHeader> rest(records.data() + next, records.size() - next);
      auto results = mail::storage::save_messages_in_conn(conn, rest, prefetch_eligible, after, true);
      for (std::size_t k = 0; k < results.size(); ++k) {
        const auto& p = prepared[next + k];
        const auto& message = messages[start + next + k];
        const std::uint32_t uid = message.uid;
        if (results[k]) {
          const auto& saved = *results[k];
          clear_save_failure(folder_id, uid);
          if (p.placeholder) {
            ++outcome.placeholders;
            mark_unprobed(conn, saved, uid, folder_id);
          }
          if (!p.header.attachments.empty()) {
            if (auto stored =
                    mail::storage::save_attachments_in_conn(conn, saved.message_id, to_store_attachments(p.header.attachments));
                !stored) {
              logging::warn(kTarget, "[Sync] 첨부 메타 저장 실패 msg_id={}: {}", saved.message_id, stored.error());
            }
          }
          if (options.collect_recipients) {
            const auto at = parse_received_at(p.record.date);
            auto from = first_from_address(p.header.from_addr, p.header.from_name);
            if (at && from) {
              recipients.push_back({std::move(from->first), std::move(from->second),
                                    config::rfc3339::format_utc(config::rfc3339::Instant{*at}, false, 0)});
            }
          }
          if (options.collect_saved_headers) {
            outcome.saved_headers.push_back({saved.message_id, p.header.from_name, p.header.from_addr,
                                             p.header.subject, p.header.date, p.record.preview, p.record.date,
                                             p.header.message_id, uid, saved.inserted, is_unread(message.flags)});
          }
          note_saved_uid(outcome, uid);
          ++outcome.saved;
          continue;
        }
        const std::string& error = results[k].error();
        ++outcome.failed;
        const auto count = note_save_failure(folder_id, uid);
        if (count < kSaveFailureLimit) {
          logging::error(kTarget, "[Sync] 메시지 저장 실패 — 이후 UID 보류(커서 유지) uid={} folder={} ({}/{}): {}",
                         uid, folder_id, count, kSaveFailureLimit, error);
          outcome.held_uid = uid;
          break;
        }
        auto placeholder = save_one_with_savepoint(conn, placeholder_record(account_id, folder_id, message),
                                                   prefetch_eligible, std::nullopt);
        if (!placeholder) {
          logging::error(kTarget,
                         "[Sync] placeholder 저장마저 실패 — 이후 UID 보류(커서 유지) uid={} folder={}: {} / {}", uid,
                         folder_id, error, placeholder.error());
          outcome.held_uid = uid;
          break;
        }
        mark_unprobed(conn, *placeholder, uid, folder_id);
        logging::error(kTarget, "[Sync] 메시지 저장 {}회 연속 실패 — 헤더 없는 placeholder 로 저장 uid={} folder={}: {}",
                       count, uid, folder_id, error);
        clear_save_failure(folder_id, uid);
        ++outcome.placeholders;
        ++outcome.saved;
        note_saved_uid(outcome, uid);
      }
      next += results.size();
      if (next == prepared.size() && std::chrono::steady_clock::now() - tx_open >= options.hold_budget) break;
    }
    end = start + next;

    const auto rows_done = std::chrono::steady_clock::now();
    auto committed = opened->tx.commit();
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    if (!committed) {
      logging::error(kTarget, "[Sync] 배치 TX commit 실패 folder={} wait={}ms rows={}: {}", folder_id,
                     ms(tx_open - chunk_start), end - start, committed.error().text());
      outcome.failed += outcome.saved - marks.saved;
      outcome.saved = marks.saved;
      outcome.placeholders = marks.placeholders;
      outcome.min_saved_uid = marks.min_saved;
      outcome.max_saved_uid = marks.max_saved;
      outcome.saved_headers.resize(marks.headers_len);
      recipients.resize(recipients_before);  // the chunk was rolled back: its senders were never stored
      outcome.held_uid = messages[start].uid;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto wait = ms(tx_open - chunk_start);
    const auto hold = ms(now - tx_open);
    const auto level = (wait >= 1000 || hold >= 1000) ? logging::Level::info : logging::Level::debug;
    logging::log(level, kTarget,
                 "[Sync] batch tx folder={} rows={} wait={}ms hold={}ms rows={}ms commit={}ms thread={}ms merge={}ms "
                 "fts={}ms",
                 folder_id, end - start, wait, hold, ms(rows_done - tx_open), ms(now - rows_done),
                 mail::storage::SAVE_PHASE_THREAD_US.load() / 1000, mail::storage::SAVE_PHASE_MERGE_US.load() / 1000,
                 mail::storage::SAVE_PHASE_FTS_US.load() / 1000);
    start = end;
  }

  if (outcome.placeholders > 0) metadata_backfill::note_headers_saved(account_id);
  // A first sync or a backfill can take the store from nothing to many thousands of messages within minutes.
  if (outcome.saved > 0) {
    auto executor = co_await asio::this_coro::executor;
    db::stats::refresh_in_background(executor, pool);
  }
  feed_received_senders(pool, account_id, std::move(recipients));
  co_return outcome;
}

asio::awaitable<std::expected<void, SyncError>> commit_cursor_after_save(
    db::pool::PoolHandle pool, std::string folder_id, const SaveHeadersOutcome& outcome,
    std::optional<rt::CancellationToken> token) {
  if (token && token->is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
  if (!outcome.max_saved_uid) co_return std::expected<void, SyncError>{};
  const auto max_uid = static_cast<std::int64_t>(*outcome.max_saved_uid);
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(SyncError::storage(conn.error().text()));
  auto done = db::execute(conn->get(), "UPDATE folders SET sync_last_uid = ? WHERE id = ? AND sync_last_uid < ?",
                          max_uid, folder_id, max_uid);
  if (!done) co_return std::unexpected(SyncError::storage(done.error().text()));
  co_return std::expected<void, SyncError>{};
}

std::vector<ArrivalCandidate> imap_arrival_candidates(const std::vector<SavedHeader>& saved,
                                                      const std::string& folder_id, std::int64_t cursor_before) {
  std::vector<ArrivalCandidate> out;
  if (cursor_before <= 0) return out;
  for (const auto& h : saved) {
    if (!h.is_new) continue;
    ArrivalCandidate c;
    c.message_id = h.message_id;
    c.fallback_key = "imap:" + folder_id + ":" + std::to_string(h.uid);
    c.internet_message_id = h.message_id_header;
    c.sender = display_sender(h.from_addr, h.from_name);
    c.subject = h.subject.value_or("(제목 없음)");
    c.received_text = h.date_header ? *h.date_header : h.display_date.value_or("");
    c.preview = h.preview.value_or("");
    c.received_at = parse_received_at(c.received_text);
    if (!c.received_at) c.received_at = parse_received_at(h.display_date);
    c.is_unread = h.unread;
    c.is_sent = false;
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::pair<std::string, std::optional<std::string>>> first_from_address(
    const std::optional<std::string>& from_json, const std::optional<std::string>& fallback_name) {
  if (!from_json) return std::nullopt;
  auto parsed = json_input::parse_or_discarded(*from_json);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  for (const auto& entry : parsed) {
    if (!entry.is_object()) continue;
    auto email = entry.find("email");
    if (email == entry.end() || !email->is_string() || email->get<std::string>().empty()) continue;
    std::optional<std::string> name;
    auto n = entry.find("name");
    if (n != entry.end() && n->is_string() && !blank(n->get<std::string>())) {
      name = n->get<std::string>();
    } else {
      name = fallback_name;
    }
    return std::pair{email->get<std::string>(), std::move(name)};
  }
  return std::nullopt;
}

std::string display_sender(const std::optional<std::string>& from_json, const std::optional<std::string>& from_name) {
  auto first = first_from_address(from_json, from_name);
  if (!first) {
    if (from_name && !blank(*from_name)) return std::string(trim_view(*from_name));
    return "알 수 없는 발신자";
  }
  if (first->second && !blank(*first->second)) return *first->second;
  return first->first;
}

std::optional<std::chrono::sys_seconds> parse_received_at(const std::optional<std::string>& date_text) {
  if (!date_text) return std::nullopt;
  const std::string_view text = trim_view(*date_text);
  auto parsed = mime_parser::mail::parse_rfc3339(text);
  if (!parsed) parsed = mime_parser::mail::parse_rfc2822(text);
  if (!parsed) return std::nullopt;
  return std::chrono::sys_seconds{std::chrono::seconds(parsed->unix_seconds)};
}

}  // namespace brimlet::sync::imap_provider::headers
