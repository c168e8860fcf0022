#include "mail/reading/body_fetch_slot.h"

#include <map>
#include <mutex>
#include <set>

namespace brimlet::mail::reading {
namespace {

struct Table {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<rt::Mutex>, std::less<>> entries;
  std::multiset<std::string, std::less<>> writes;
};

Table& BODY_FETCH_LOCKS() {
  static Table table;
  return table;
}

}  // namespace

SlotClaim::SlotClaim(std::string message_id) : message_id_(std::move(message_id)) {
  auto& table = BODY_FETCH_LOCKS();
  std::lock_guard lock(table.mutex);
  auto& entry = table.entries[message_id_];
  if (!entry) entry = std::make_shared<rt::Mutex>();
  mutex_ = entry;
}

SlotClaim& SlotClaim::operator=(SlotClaim&& other) noexcept {
  if (this != &other) {
    release();
    message_id_ = std::move(other.message_id_);
    mutex_ = std::move(other.mutex_);
  }
  return *this;
}

void SlotClaim::release() noexcept {
  if (!mutex_) return;
  auto& table = BODY_FETCH_LOCKS();
  std::lock_guard lock(table.mutex);
  // Every copy of an entry is made and dropped under the table lock, so the count cannot move meanwhile. A guard
  // still held on the mutex keeps the lock's own state alive after the entry is gone.
  if (mutex_.use_count() <= 2) {
    auto found = table.entries.find(message_id_);
    if (found != table.entries.end() && found->second == mutex_) table.entries.erase(found);
  }
  mutex_.reset();
}

asio::awaitable<MessageOpSlot> acquire_body_fetch_slot(std::string message_id) {
  SlotClaim claim(std::move(message_id));
  auto guard = co_await claim.mutex().lock();
  co_return MessageOpSlot(std::move(claim), std::move(guard));
}

std::size_t body_fetch_slot_entries() {
  auto& table = BODY_FETCH_LOCKS();
  std::lock_guard lock(table.mutex);
  return table.entries.size();
}

PendingBodyWrite::PendingBodyWrite(std::string message_id) : message_id_(std::move(message_id)) {
  auto& table = BODY_FETCH_LOCKS();
  std::lock_guard lock(table.mutex);
  table.writes.insert(*message_id_);
}

PendingBodyWrite::~PendingBodyWrite() {
  if (!message_id_) return;
  auto& table = BODY_FETCH_LOCKS();
  std::lock_guard lock(table.mutex);
  if (auto found = table.writes.find(*message_id_); found != table.writes.end()) table.writes.erase(found);
}

asio::awaitable<void> wait_for_body_write(std::string message_id) {
  {
    auto& table = BODY_FETCH_LOCKS();
    std::lock_guard lock(table.mutex);
    if (!table.writes.contains(message_id)) co_return;
  }
  // The write holds the message's slot from before it was registered until it is done.
  auto slot = co_await acquire_body_fetch_slot(std::move(message_id));
  slot.release();
}

std::size_t pending_body_writes() {
  auto& table = BODY_FETCH_LOCKS();
  std::lock_guard lock(table.mutex);
  return table.writes.size();
}

}  // namespace brimlet::mail::reading
