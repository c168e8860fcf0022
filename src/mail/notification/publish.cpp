/*
 * Drops mail already notified in this process and hands the rest to the notification backend as
 * one request. One mutex covers the cancellation check, the key memory and the publish, so
 * concurrent callers pass through one at a time. A separate slot with its own mutex holds a weak
 * application handle for callers that have none.
 */
#include "mail/notification/publish.h"

#include <deque>
#include <mutex>
#include <set>

#include "logging/log.h"
#include "mail/notification/texts.h"
#include "notifications/backend.h"

namespace brimlet::mail::notification {
namespace {

constexpr std::string_view kPublishTarget = "brimlet_desktop_lib::mail::notification";

// NOTIFIED: kept for the whole process, never stored; the oldest keys leave first.
struct NotifiedMemory {
  std::mutex mutex;
  // Holds the same pairs as order: the set answers lookups and the deque remembers age, so an
  // insert or removal must touch both.
  std::set<std::pair<std::string, std::string>> keys;
  std::deque<std::pair<std::string, std::string>> order;
};

NotifiedMemory& notified_memory() {
  static NotifiedMemory memory;
  return memory;
}

}  // namespace

void publish_new_arrivals(const platform::AppHandle& app, const std::string& account_id,
                          std::vector<NewMailInfo> infos, const rt::CancellationToken& cancel) {
  if (infos.empty()) return;
  auto& memory = notified_memory();
  // Held through the hand-over, so that IDLE and a folder pass offering one message at once give one notice.
  std::lock_guard lock(memory.mutex);
  // Tested before a key is recorded, so a cancelled batch can still be offered again later.
  if (cancel.is_cancelled()) {
    logging::debug(kPublishTarget, "[notifications] 계정 취소 — 신착 알림 생략 account={}", account_id);
    return;
  }
  std::vector<NewMailInfo> fresh;
  for (auto& info : infos) {
    auto key = std::pair{account_id, info.dedupe_key};
    // Keys are recorded as the loop runs, so this also catches two entries with one key inside the
    // same batch.
    if (memory.keys.contains(key)) continue;
    memory.keys.insert(key);
    memory.order.push_back(std::move(key));
    while (memory.order.size() > kNotifiedCapacity) {
      // The set entry goes first, because pop_front destroys the pair used to find it.
      memory.keys.erase(memory.order.front());
      memory.order.pop_front();
    }
    fresh.push_back(std::move(info));
  }
  if (fresh.empty()) return;
  logging::info(kPublishTarget, "[notifications] 새 메일 알림 발행 account={} {}건", account_id, fresh.size());
  notifications::NotificationBackend(app).publish(new_mail_request(fresh));
}

namespace {

std::mutex g_notice_app_mutex;
std::optional<platform::WeakAppHandle> g_notice_app;

}  // namespace

void install_notice_app(const platform::AppHandle& app) {
  std::lock_guard lock(g_notice_app_mutex);
  g_notice_app = app.weak();
}

std::optional<platform::AppHandle> notice_app() {
  std::lock_guard lock(g_notice_app_mutex);
  if (!g_notice_app) return std::nullopt;
  return g_notice_app->lock();
}

std::size_t notified_key_count() {
  auto& memory = notified_memory();
  std::lock_guard lock(memory.mutex);
  return memory.keys.size();
}

}  // namespace brimlet::mail::notification
