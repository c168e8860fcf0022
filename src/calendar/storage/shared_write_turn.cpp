#include "calendar/storage/shared_write_turn.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "db/sqlite.h"

namespace brimlet::calendar::storage {

namespace detail {

// An address several UIDs share: its writers' turns, and which version each write of ours there replaced with which.
struct SharedPlace {
  rt::Mutex turns;
  std::mutex lock;
  std::deque<std::pair<std::string, std::string>> replaced;  // (made over, answered with), oldest first
};

}  // namespace detail

namespace {

// Writes of ours remembered per address: enough for the writes queued behind each other there.
constexpr std::size_t kRemembered = 32;

// Shared addresses are few (imports kept whole), so their places stay for the process.
std::shared_ptr<detail::SharedPlace> place_of(const std::string& key) {
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<detail::SharedPlace>> places;
  std::lock_guard held(lock);
  auto& place = places[key];
  if (!place) place = std::make_shared<detail::SharedPlace>();
  return place;
}

asio::awaitable<bool> shared_by_others(db::pool::PoolHandle pool, const std::string& calendar_id, const std::string& url,
                                       const std::string& uid) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return false;
  auto found = db::query_texts(conn->get(),
                               "SELECT 1 FROM events WHERE calendar_id = ?1 AND url = ?2 AND uid <> ?3 AND deleted = 0 "
                               "UNION ALL SELECT 1 FROM todos WHERE calendar_id = ?1 AND url = ?2 AND uid <> ?3 AND "
                               "deleted = 0 LIMIT 1",
                               calendar_id, url, uid);
  co_return found && !found->empty();
}

}  // namespace

SharedWriteTurn::SharedWriteTurn(std::shared_ptr<detail::SharedPlace> place, rt::MutexGuard guard)
    : place_(std::move(place)), guard_(std::move(guard)) {}

std::string SharedWriteTurn::over(const std::string& etag) const {
  if (!place_) return etag;
  std::lock_guard held(place_->lock);
  std::string now = etag;
  // Each step follows one later write; the bound ends a cycle a server reusing ETags could make.
  for (std::size_t step = 0; step < place_->replaced.size(); ++step) {
    const auto later = std::find_if(place_->replaced.begin(), place_->replaced.end(),
                                    [&](const auto& write) { return write.first == now; });
    if (later == place_->replaced.end()) break;
    now = later->second;
  }
  return now;
}

caldav::client::PutPrecondition SharedWriteTurn::over(caldav::client::PutPrecondition precondition) const {
  if (auto* match = std::get_if<caldav::client::IfMatch>(&precondition)) match->etag = over(match->etag);
  return precondition;
}

void SharedWriteTurn::wrote(const std::optional<std::string>& from, const std::optional<std::string>& to) {
  if (!place_ || !from || !to || *from == *to) return;
  std::lock_guard held(place_->lock);
  place_->replaced.emplace_back(*from, *to);
  if (place_->replaced.size() > kRemembered) place_->replaced.pop_front();
}

asio::awaitable<SharedWriteTurn> take_shared_write_turn(db::pool::PoolHandle pool, std::string calendar_id,
                                                        std::string url, std::string uid) {
  const bool shared = co_await shared_by_others(std::move(pool), calendar_id, url, uid);
  if (!shared) co_return SharedWriteTurn{};
  auto place = place_of(calendar_id + "\n" + url);
  auto guard = co_await place->turns.lock();
  co_return SharedWriteTurn{std::move(place), std::move(guard)};
}

}  // namespace brimlet::calendar::storage
