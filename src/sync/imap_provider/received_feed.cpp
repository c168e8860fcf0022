#include "sync/imap_provider/received_feed.h"

#include <map>
#include <mutex>

#include "logging/log.h"
#include "rt/task.h"

namespace brimlet::sync::imap_provider {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::imap_provider";

struct FeedState {
  std::mutex mutex;
  ReceivedSink sink;
  std::map<std::string, std::vector<ReceivedSender>> waiting;  // an entry while the account's batch runs
};
FeedState& feed_state() {
  static auto* s = new FeedState;  // never destroyed: a detached batch may still finish at exit
  return *s;
}

asio::awaitable<void> drain_received(db::pool::PoolHandle pool, std::string account_id, ReceivedSink sink,
                                     std::vector<ReceivedSender> batch) {
  for (;;) {
    auto recorded = co_await sink(pool, account_id, std::move(batch));
    if (!recorded) logging::warn(kTarget, "[Sync] 수신자 추천 기록 실패 account={}: {}", account_id, recorded.error());
    std::lock_guard lock(feed_state().mutex);
    auto it = feed_state().waiting.find(account_id);
    if (it == feed_state().waiting.end() || it->second.empty()) {
      if (it != feed_state().waiting.end()) feed_state().waiting.erase(it);
      co_return;
    }
    batch = std::move(it->second);
    it->second.clear();
  }
}

}  // namespace

void install_received_sink(ReceivedSink sink) {
  std::lock_guard lock(feed_state().mutex);
  feed_state().sink = std::move(sink);
}

void feed_received_senders(db::pool::PoolHandle pool, std::string account_id, std::vector<ReceivedSender> senders) {
  if (senders.empty()) return;
  ReceivedSink sink;
  {
    std::lock_guard lock(feed_state().mutex);
    if (!feed_state().sink) {
      logging::debug(kTarget, "[Sync] 수신자 추천 저장소 없음 — {}건 건너뜀 account={}", senders.size(), account_id);
      return;
    }
    auto [it, fresh] = feed_state().waiting.try_emplace(account_id);
    if (!fresh) {
      for (auto& s : senders) it->second.push_back(std::move(s));
      return;
    }
    sink = feed_state().sink;
  }
  rt::spawn_detached(drain_received(std::move(pool), std::move(account_id), std::move(sink), std::move(senders)),
                     "received recipient suggestions");
}

}  // namespace brimlet::sync::imap_provider
