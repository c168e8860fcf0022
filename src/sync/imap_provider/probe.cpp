/*
 * Chooses which UIDs a folder pass asks for and adds a date-based look at recent mail beside the
 * UID window. The probe searches by date, narrows too many hits to the newest by INTERNALDATE,
 * then fetches and saves their headers. It is an extra: its failures are logged and dropped unless
 * they leave the session unusable, which is the one case reported to the caller.
 */
#include "sync/imap_provider/probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "logging/log.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/flags_search.h"
#include "mail/imap_client/header_fetch.h"
#include "mime_parser/mail/message_date.h"
#include "sync/imap_provider/fetch_answers.h"
#include "sync/imap_provider/header_save.h"
#include "sync/imap_provider/headers.h"
#include "sync/imap_provider/uid_sets.h"

namespace brimlet::sync::imap_provider::probe {
namespace {

namespace client = mail::imap_client;
constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::imap_provider::probe";
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string compute_initial_uid_range(std::int64_t cursor, std::optional<std::uint32_t> uid_next) {
  // A cursor of 120 gives 121:*. In IMAP such a range still matches the newest message when
  // nothing lies above the cursor, so an answer can hold mail that is already stored.
  if (cursor > 0) return std::to_string(cursor + 1) + ":*";
  // The comparison comes before the unsigned subtraction, so the start can neither wrap around nor
  // become UID 0. At exactly the span plus one the range starts at 1.
  if (uid_next && *uid_next >= kFirstSyncSpan + 1) return std::to_string(*uid_next - kFirstSyncSpan) + ":*";
  return "1:*";
}

std::string since_query(std::chrono::system_clock::time_point now) {
  // SINCE compares whole days, so the time of day is cut off, in UTC. Month names come from the
  // fixed English table that IMAP requires, whatever the locale: day 5 of month 3 becomes 05-Mar.
  const auto day = std::chrono::floor<std::chrono::days>(now - kProbeWindow);
  const std::chrono::year_month_day ymd{day};
  return fmt::format("SINCE {:02}-{}-{:04}", static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()));
}

std::vector<std::uint32_t> pick_newest(
    const std::vector<std::pair<std::uint32_t, std::optional<std::string>>>& dated) {
  std::vector<std::pair<std::int64_t, std::uint32_t>> known;
  for (const auto& [uid, date] : dated) {
    // Entries without a readable date cannot be ranked and are left out, even when fewer than the
    // limit remain.
    if (!date) continue;
    auto parsed = mime_parser::mail::parse_rfc3339(*date);
    if (!parsed) continue;
    known.emplace_back(parsed->unix_seconds, uid);
  }
  // Newest first; within the same second the higher UID wins. After the cut the list is sorted
  // again by UID, so the result is in ascending order and not by date.
  std::sort(known.begin(), known.end(), [](const auto& a, const auto& b) { return a > b; });
  if (known.size() > kProbeLimit) known.resize(kProbeLimit);
  std::vector<std::uint32_t> uids;
  uids.reserve(known.size());
  for (const auto& entry : known) uids.push_back(entry.second);
  std::sort(uids.begin(), uids.end());
  return uids;
}

asio::awaitable<std::expected<std::vector<std::uint32_t>, std::string>> probe_recent_uids(
    client::ImapSession& session, std::chrono::system_clock::time_point now) {
  auto found = co_await client::uid_search_query(session, since_query(now));
  if (!found) co_return std::unexpected(found.error());
  const auto n = found->size();
  // Above the cost cap the whole result is dropped, not shortened, since choosing the newest would
  // need the dates of all candidates. The empty list is a success and tells the caller to save
  // nothing.
  if (n == 0 || n > kProbeCostCap) {
    const std::string_view reason =
        n == 0 ? "조회 기간 내 메일 없음" : "후보가 비용 상한 초과 — INTERNALDATE 왕복을 늘리지 않는다";
    logging::warn(kTarget, "[Sync/Probe] SEARCH 결과를 버린다 ({}) — UID 창만 사용 (found={})", reason, n);
    co_return std::vector<std::uint32_t>{};
  }
  logging::info(kTarget, "[Sync/Probe] SEARCH 후보 {}건 (상한 {}) — 초과면 INTERNALDATE 로 날짜 선별", n,
                kProbeLimit);
  // Up to the limit every hit is kept, so no date is fetched.
  if (n <= kProbeLimit) co_return std::move(*found);
  std::vector<std::pair<std::uint32_t, std::optional<std::string>>> dated;
  for (auto& set : client::size_fetch_uid_sets(*found)) {
    auto answers = co_await client::fetch_internaldate(session, set);
    // One failed set ends the probe, because a choice from only part of the candidates could miss
    // the newest mail.
    if (!answers) co_return std::unexpected(answers.error());
    for (auto& entry : dated_uids(*answers)) dated.push_back(std::move(entry));
  }
  co_return pick_newest(dated);
}

// A returned text means that the failure has poisoned the session and the caller must not go on
// using it. Success, no recent mail and harmless failures all return nullopt.
asio::awaitable<std::optional<std::string>> probe_and_save_recent(db::pool::PoolHandle pool, std::string account_id,
                                            mail::storage::Folder folder, client::ImapSession& session,
                                            std::optional<rt::CancellationToken> token) {
  std::string failure;
  auto uids = co_await probe_recent_uids(session, std::chrono::system_clock::now());
  if (uids && !uids->empty()) {
    auto fetched = co_await headers::fetch_headers_with_recovery(pool, account_id, folder.id,
                                                                 preview::uid_sequence_set(*uids), "probe_recent",
                                                                 token, session, headers::HeaderFetchMode::Standard);
    if (fetched) {
      headers::HeaderSaveOptions options{0, true, false, false};
      // The probed UIDs can have gaps between them. Moving the cursor to the highest one would
      // make later passes skip the mail in those gaps.
      auto outcome = co_await headers::save_fetched_headers(pool, account_id, folder.id, std::move(*fetched), options);
      logging::info(kTarget, "[Sync] folder={} 최근 메일 probe 저장 {}건 (요청 {}건) — 커서·watermark 는 건드리지 않는다",
                    folder.name, outcome.saved, uids->size());
      co_return std::nullopt;
    }
    failure = fetched.error();
  } else if (uids) {
    co_return std::nullopt;
  } else {
    failure = uids.error();
  }
  // Errors arrive as plain text, so cancellation is recognised by its marker. It is logged more
  // quietly than other failures, but the session is judged by the same test.
  if (failure.find("sync.cancelled:") != std::string::npos) {
    logging::debug(kTarget, "[Sync] folder={} probe 취소: {}", folder.name, failure);
    if (mail::imap_client::poisons_session(failure)) co_return failure;
    co_return std::nullopt;
  }
  if (mail::imap_client::poisons_session(failure)) {
    logging::warn(kTarget, "[Sync] folder={} probe 가 세션을 오염 — 폴더 중단: {}", folder.name, failure);
    co_return failure;
  }
  logging::warn(kTarget, "[Sync] folder={} 최근 메일 probe 실패 — UID 창만 사용: {}", folder.name, failure);
  co_return std::nullopt;
}

}  // namespace brimlet::sync::imap_provider::probe
