/*
 * Each of the two repairs is one UPDATE behind a driver that runs it until its name stands in
 * _data_fixups. A driver makes sure the ledger table exists, asks whether the name is recorded,
 * runs the repair and records the name last, so a failure on the way leaves no record and the next
 * run tries again. Repair and record are separate steps, so a repair can run twice; that does no
 * harm, since both statements pick only rows that still break their rule. Errors end in the log,
 * not with the caller.
 */
#include <chrono>

#include "config/rfc3339.h"
#include "db/data_fixups.h"
#include "db/fixups.h"
#include "logging/log.h"

namespace brimlet::db::fixups {
namespace {

constexpr std::string_view kAttachTarget = "brimlet_desktop_lib::mail::has_attachments_fixup";
constexpr std::string_view kSuggestTarget = "brimlet_desktop_lib::contacts::suggest_fixup";

// Address evidence: every element of the JSON address arrays (text that is not JSON counts as an empty array).
constexpr std::string_view kBoundSuggestions = R"sql(
WITH received AS (
    SELECT m.account_id AS account_id, LOWER(json_extract(j.value, '$.email')) AS email,
           COUNT(*) AS cnt, MAX(datetime(m.date)) AS last_at
    FROM messages m, json_each(CASE WHEN json_valid(m.from_addr) THEN m.from_addr ELSE '[]' END) j
    WHERE json_extract(j.value, '$.email') IS NOT NULL
    GROUP BY m.account_id, LOWER(json_extract(j.value, '$.email'))
), sent_messages AS MATERIALIZED (
    SELECT m.id, m.account_id, m.date, m.to_addr, m.cc_addr, m.bcc_addr
    FROM messages m
    WHERE EXISTS (SELECT 1 FROM message_bridge b JOIN folders f ON f.id = b.folder_id
                  WHERE b.message_id = m.id AND f.folder_type = 'sent')
), sent_addresses AS (
    SELECT s.account_id, LOWER(json_extract(j.value, '$.email')) AS email, s.date
    FROM sent_messages s, json_each(CASE WHEN json_valid(s.to_addr) THEN s.to_addr ELSE '[]' END) j
    UNION ALL
    SELECT s.account_id, LOWER(json_extract(j.value, '$.email')), s.date
    FROM sent_messages s, json_each(CASE WHEN json_valid(s.cc_addr) THEN s.cc_addr ELSE '[]' END) j
    UNION ALL
    SELECT s.account_id, LOWER(json_extract(j.value, '$.email')), s.date
    FROM sent_messages s, json_each(CASE WHEN json_valid(s.bcc_addr) THEN s.bcc_addr ELSE '[]' END) j
), sent AS (
    SELECT account_id, email, COUNT(*) AS cnt, MAX(datetime(date)) AS last_at
    FROM sent_addresses WHERE email IS NOT NULL GROUP BY account_id, email
), evidence AS (
    SELECT sc.id AS id,
           COALESCE(r.cnt, 0) + COALESCE(s.cnt, 0) AS cnt,
           MAX(COALESCE(r.last_at, ''), COALESCE(s.last_at, ''), COALESCE(datetime(sc.last_sent_at), '')) AS last_at
    FROM suggest_contacts sc
    LEFT JOIN received r ON r.account_id = sc.account_id AND r.email = sc.email
    LEFT JOIN sent s ON s.account_id = sc.account_id AND s.email = sc.email
    WHERE r.email IS NOT NULL OR s.email IS NOT NULL
)
UPDATE suggest_contacts
SET send_count = CASE WHEN suggest_contacts.send_count > MAX(e.cnt, 1) THEN MAX(e.cnt, 1) ELSE suggest_contacts.send_count END,
    last_used_at = CASE WHEN e.last_at != '' AND datetime(suggest_contacts.last_used_at) > e.last_at
                        THEN strftime('%Y-%m-%dT%H:%M:%S+00:00', e.last_at) ELSE suggest_contacts.last_used_at END
FROM evidence e
WHERE e.id = suggest_contacts.id
  AND (suggest_contacts.send_count > MAX(e.cnt, 1)
       OR (e.last_at != '' AND datetime(suggest_contacts.last_used_at) > e.last_at))
)sql";

}  // namespace

// Clears the mark only where the body is fetched, sync_status is 'synced' and no attachment row
// counts as real. A message with just an inline image and a text/calendar part loses its mark, one
// with a separate PDF keeps it. A part with no mime_type counts as real: COALESCE turns the NULL
// into '', while NULL NOT IN (...) would be NULL and drop the row from the EXISTS.
asio::awaitable<std::expected<std::int64_t, std::string>> clear_false_positives(pool::PoolHandle pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  const std::string sql =
      "UPDATE messages SET has_attachments = 0, updated_at = ? WHERE body_fetched = 1 AND has_attachments = 1 AND "
      "sync_status = 'synced' AND NOT " + std::string(kRealAttachmentPredicate);
  auto n = execute(conn->get(), sql, config::rfc3339::now_utc(false));
  if (!n) co_return std::unexpected(n.error().text());
  co_return *n;
}

asio::awaitable<void> has_attachments_run_once(pool::PoolHandle pool) {
  // This text is the ledger key. Changing it makes the repair run once more wherever the old name
  // is recorded.
  const std::string name = "has_attachments_no_parts_v1";
  if (auto made = co_await data_fixups::ensure_table(pool); !made) {
    logging::warn(kAttachTarget, "[has-attachments-fixup] _data_fixups 준비 실패 — 건너뜀: {}", made.error().text());
    co_return;
  }
  auto applied = co_await data_fixups::is_applied(pool, name);
  // A failed lookup is not a "no": the repair is skipped, as it is unknown whether it ran. The
  // answer itself is read from *applied below.
  if (!applied) {
    logging::warn(kAttachTarget, "[has-attachments-fixup] 적용 이력 조회 실패 — 건너뜀: {}", applied.error().text());
    co_return;
  }
  if (*applied) co_return;
  auto started = std::chrono::steady_clock::now();
  auto n = co_await clear_false_positives(pool);
  // Leaving before the record is what makes the next start try again.
  if (!n) {
    logging::warn(kAttachTarget, "[has-attachments-fixup] 정리 실패 (다음 부팅 재시도): {}", n.error());
    co_return;
  }
  // The rows are already changed here, so a failed record is only logged. The next run then finds
  // the marks cleared and has little or nothing to do.
  if (auto rec = co_await data_fixups::record(pool, name); !rec)
    logging::warn(kAttachTarget, "[has-attachments-fixup] 적용 이력 기록 실패 (다음 부팅 재시도): {}", rec.error().text());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (*n > 0) logging::info(kAttachTarget, "[has-attachments-fixup] 완료 — has_attachments 거짓 양성 {}건 정리, {}ms", *n, ms);
}

asio::awaitable<std::expected<std::int64_t, std::string>> bound_suggestion_counters(pool::PoolHandle pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // Counters only go down. With 3 messages from an address and 2 sent to it the evidence is 5: a
  // send_count of 40 becomes 5, a send_count of 4 stays. An address in both To and Cc of one sent
  // message counts twice, by UNION ALL. last_used_at is lowered to the newest evidence, which
  // includes last_sent_at, and '' sorts below every date, so missing dates lose the MAX. A contact
  // that no message supports is not in `evidence` and stays as it is.
  auto n = execute(conn->get(), kBoundSuggestions);
  if (!n) co_return std::unexpected(n.error().text());
  co_return *n;
}

asio::awaitable<void> suggest_run_once(pool::PoolHandle pool) {
  const std::string name = "suggest_contacts_bounded_normalize_v1";
  if (auto made = co_await data_fixups::ensure_table(pool); !made) {
    logging::warn(kSuggestTarget, "[suggest-fixup] _data_fixups 준비 실패 — 건너뜀: {}", made.error().text());
    co_return;
  }
  auto applied = co_await data_fixups::is_applied(pool, name);
  if (!applied) {
    logging::warn(kSuggestTarget, "[suggest-fixup] 적용 이력 조회 실패 — 건너뜀: {}", applied.error().text());
    co_return;
  }
  if (*applied) co_return;
  auto started = std::chrono::steady_clock::now();
  auto n = co_await bound_suggestion_counters(pool);
  if (!n) {
    logging::warn(kSuggestTarget, "[suggest-fixup] 보정 실패 (다음 부팅 재시도): {}", n.error());
    co_return;
  }
  // Taken before the record, as both outcomes below report it.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (auto rec = co_await data_fixups::record(pool, name); !rec) {
    logging::warn(kSuggestTarget, "[suggest-fixup] bounded normalization {}행 적용됐으나 이력 기록 실패 — 다음 부팅에 재실행 {}ms: {}",
                  *n, ms, rec.error().text());
  } else if (*n > 0) {
    logging::info(kSuggestTarget, "[suggest-fixup] 완료 — suggest_contacts {}행 bounded normalization, {}ms", *n, ms);
  } else {
    logging::debug(kSuggestTarget, "[suggest-fixup] 완료 — 보정할 행 없음, {}ms", ms);
  }
}

}  // namespace brimlet::db::fixups
