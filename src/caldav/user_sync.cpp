/*
 * Keeps, behind one mutex, the names a running pass has yet to reach and its running counts, and
 * gives the time limit for the user's answer. A name moves from pending to under way and is then
 * dropped; snapshot copies what remains.
 */
#include "caldav/user_sync.h"

#include <algorithm>

#include "caldav/client/dav_http.h"

namespace brimlet::caldav {

std::chrono::milliseconds user_sync_answer_bound() {
  using namespace std::chrono_literals;
  return client::dav_request_limit() + 10s;
}

void PassProgress::reaching(std::string what) {
  std::lock_guard lock(mutex_);
  std::erase(pending_, what);
  under_way_.push_back(std::move(what));
}

void PassProgress::reached(const std::string& what) {
  std::lock_guard lock(mutex_);
  // Removes one entry only, so a name begun twice must be reached twice; an unknown name is
  // ignored.
  if (auto at = std::find(under_way_.begin(), under_way_.end(), what); at != under_way_.end()) under_way_.erase(at);
}

void PassProgress::to_reach(std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  pending_ = std::move(names);
}

void PassProgress::count(std::uint64_t collections, std::int64_t first, std::int64_t second) {
  std::lock_guard lock(mutex_);
  counted_.collections += collections;
  counted_.first += first;
  counted_.second += second;
}

void PassProgress::began() {
  std::lock_guard lock(mutex_);
  begun_ = true;
}

bool PassProgress::has_begun() const {
  std::lock_guard lock(mutex_);
  return begun_;
}

PassProgress::Snapshot PassProgress::snapshot() const {
  std::lock_guard lock(mutex_);
  Snapshot out = counted_;
  out.unreached = under_way_;
  // With A under way and B, C pending, unreached is A, B, C.
  out.unreached.insert(out.unreached.end(), pending_.begin(), pending_.end());
  return out;
}

}  // namespace brimlet::caldav
