#include "calendar/storage/shared_write_turn.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "caldav/unanswered_put.h"
#include "db/sqlite.h"

namespace brimlet::calendar::storage {

namespace detail {

// An address several UIDs share: its writers' turns, and which version each write of ours there replaced with which.
struct SharedPlace {
  rt::Mutex turns;
  std::mutex lock;
  std::deque<std::pair<std::string, std::string>> replaced;  // (made over, answered with), oldest first
  std::deque<std::uint64_t> answered_as;                      // beside `replaced`: each one's place in our answers
};

}  // namespace detail

namespace {

// Writes of ours remembered per address: enough for the writes queued behind each other there.
constexpr std::size_t kRemembered = 32;

std::string place_key(const std::string& calendar_id, const std::string& url) { return calendar_id + "\n" + url; }

// Answered writes of ours to shared addresses, counted: a pass that took the count at its start knows which came
// later, whatever the clock says.
std::atomic<std::uint64_t> answered_writes{0};

std::mutex places_lock;
std::map<std::string, std::shared_ptr<detail::SharedPlace>>& places() {
  static std::map<std::string, std::shared_ptr<detail::SharedPlace>> all;
  return all;
}

// Shared addresses are few (imports kept whole), so their places stay for the process.
std::shared_ptr<detail::SharedPlace> place_of(const std::string& key) {
  std::lock_guard held(places_lock);
  auto& place = places()[key];
  if (!place) place = std::make_shared<detail::SharedPlace>();
  return place;
}

// A tombstone counts: its delete writes the resource again without its part, and what that write sent is ours.
asio::awaitable<bool> shared_by_others(db::pool::PoolHandle pool, const std::string& calendar_id, const std::string& url,
                                       const std::string& uid) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return false;
  auto found = db::query_texts(conn->get(),
                               "SELECT 1 FROM events WHERE calendar_id = ?1 AND url = ?2 AND uid <> ?3 "
                               "UNION ALL SELECT 1 FROM todos WHERE calendar_id = ?1 AND url = ?2 AND uid <> ?3 LIMIT 1",
                               calendar_id, url, uid);
  co_return found && !found->empty();
}

// The keys under which the other UIDs at the address keep their unanswered texts.
asio::awaitable<std::vector<caldav::unanswered_put::Key>> others_keys(db::pool::PoolHandle pool,
                                                                     const std::string& calendar_id,
                                                                     const std::string& url, const std::string& uid) {
  using caldav::unanswered_put::Rows;
  std::vector<caldav::unanswered_put::Key> keys;
  auto conn = co_await pool->acquire();
  if (!conn) co_return keys;
  auto events = db::query_texts(conn->get(),
                                "SELECT DISTINCT uid FROM events WHERE calendar_id = ?1 AND url = ?2 AND uid <> ?3",
                                calendar_id, url, uid);
  if (events)
    for (auto& other : *events) keys.push_back({Rows::event_series, calendar_id, std::move(other)});
  auto todos = db::query_texts(conn->get(), "SELECT id FROM todos WHERE calendar_id = ?1 AND url = ?2 AND uid <> ?3",
                               calendar_id, url, uid);
  if (todos)
    for (auto& id : *todos) keys.push_back({Rows::todo, std::move(id), {}});
  co_return keys;
}

}  // namespace

SharedWriteTurn::SharedWriteTurn(std::shared_ptr<detail::SharedPlace> place, rt::MutexGuard guard,
                                 std::vector<std::string> others_texts)
    : place_(std::move(place)), guard_(std::move(guard)), others_texts_(std::move(others_texts)) {}

std::vector<std::string> SharedWriteTurn::with_others_texts(std::vector<std::string> unanswered) const {
  // This UID's own come last: the judgement looks from the newest.
  std::vector<std::string> out = others_texts_;
  out.insert(out.end(), std::make_move_iterator(unanswered.begin()), std::make_move_iterator(unanswered.end()));
  return out;
}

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
  place_->answered_as.push_back(++answered_writes);
  if (place_->replaced.size() > kRemembered) {
    place_->replaced.pop_front();
    place_->answered_as.pop_front();
  }
}

std::uint64_t own_shared_writes_answered() { return answered_writes.load(); }

bool replaced_by_own_write_since(const std::string& calendar_id, const std::string& url, const std::string& etag,
                                 std::uint64_t answered_before) {
  std::shared_ptr<detail::SharedPlace> place;
  {
    std::lock_guard held(places_lock);
    const auto found = places().find(place_key(calendar_id, url));
    if (found == places().end()) return false;
    place = found->second;
  }
  std::lock_guard held(place->lock);
  // A write answered before the pass began left a version the pass may read again legitimately (another client
  // putting the same text back under the same ETag): only a later one makes the read older than the rows.
  for (std::size_t i = 0; i < place->replaced.size(); ++i)
    if (place->replaced[i].first == etag && place->answered_as[i] > answered_before) return true;
  return false;
}

asio::awaitable<SharedWriteTurn> take_shared_write_turn(db::pool::PoolHandle pool, std::string calendar_id,
                                                        std::string url, std::string uid) {
  const bool shared = co_await shared_by_others(pool, calendar_id, url, uid);
  if (!shared) co_return SharedWriteTurn{};
  auto place = place_of(place_key(calendar_id, url));
  auto guard = co_await place->turns.lock();
  // Read once the turn is ours, so that the write before it has kept its text.
  std::vector<std::string> others_texts;
  auto keys = co_await others_keys(pool, calendar_id, url, uid);
  for (auto& key : keys) {
    auto kept = co_await caldav::unanswered_put::kept(pool, std::move(key));
    others_texts.insert(others_texts.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  }
  co_return SharedWriteTurn{std::move(place), std::move(guard), std::move(others_texts)};
}

}  // namespace brimlet::calendar::storage
