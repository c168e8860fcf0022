/*
 * Filters an event's attendees in the caller's own call, then hands the rest to a detached
 * coroutine that passes them to the recipient store installed for sent mail. The caller hears
 * nothing of the outcome; a missing store is only logged. The user's own address comes in as an
 * argument, and the lookup here that can supply it yields nothing on failure, which merely turns
 * the self filter off.
 */
#include "commands/calendar/attendee_learning.h"

#include <nlohmann/json.hpp>

#include <set>

#include "ascii/ascii.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/outbox/settle.h"
#include "platform/change_events.h"
#include "rt/task.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kLearningLog = "brimlet_desktop_lib::commands::calendar::attendees";

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}
std::string address_key(std::string_view text) {
  return ascii::lower(trimmed(text));
}

// Takes its arguments by value because it is spawned detached and outlives the caller's frame.
asio::awaitable<void> collect_attendees_run(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                            std::string account_id, std::vector<LearnedAddress> entries) {
  auto store = ::brimlet::mail::outbox::installed_sent_followups().collect_recipients;
  if (!store) {
    logging::debug(kLearningLog, "[collect_event_attendees] 추천 저장소 없음 — 건너뜀 account_id={}", account_id);
    co_return;
  }
  const bool stored = co_await store(pool, account_id, std::move(entries));
  if (stored && app) platform::emit_scoped_on_handle_with(*app, "contacts", std::nullopt, nlohmann::ordered_json::object());
}

}  // namespace

std::vector<LearnedAddress> attendees_to_learn(const std::vector<brimlet::calendar::models::EventAttendee>& attendees,
                                               const std::optional<std::string>& own_address) {
  // Without an own address no attendee is dropped as the user.
  const std::optional<std::string> own = own_address ? std::optional(address_key(*own_address)) : std::nullopt;
  std::set<std::string> seen;
  std::vector<LearnedAddress> out;
  for (const auto& a : attendees) {
    if (trimmed(a.email).empty()) continue;
    const std::string key = address_key(a.email);
    if (own && key == *own) continue;
    // An attendee with no cutype is kept as a person would be.
    if (a.cutype) {
      const std::string type = address_key(*a.cutype);
      if (type == "room" || type == "resource") continue;
    }
    if (!seen.insert(key).second) continue;
    out.emplace_back(a.email, a.cn);
  }
  return out;
}

asio::awaitable<std::optional<std::string>> account_self_email_for_attendee_learning(db::pool::PoolHandle pool,
                                                                                     std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::nullopt;
  auto stmt = conn->get().prepare("SELECT email FROM accounts WHERE id = ?");
  if (!stmt) co_return std::nullopt;
  stmt->bind_all(account_id);
  auto row = stmt->step();
  // A failed step and an unknown account id end the same way.
  if (!row || !*row) {
    logging::debug(kLearningLog,
                   "[collect_event_attendees] 계정 이메일 조회 실패 (본인 제외 없이 진행) account_id={}", account_id);
    co_return std::nullopt;
  }
  co_return stmt->column_optional_text(0);
}

void spawn_collect_event_attendees(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                   std::string account_id,
                                   const std::vector<brimlet::calendar::models::EventAttendee>& attendees,
                                   std::optional<std::string> own_address) {
  // Must run before the spawn: `attendees` is a reference the background task could not rely on,
  // while `entries` is moved into it.
  auto entries = attendees_to_learn(attendees, own_address);
  if (entries.empty()) return;
  rt::spawn_detached(collect_attendees_run(std::move(pool), std::move(app), std::move(account_id), std::move(entries)),
                     "spawn collect_event_attendees");
}

}  // namespace brimlet::commands::calendar
