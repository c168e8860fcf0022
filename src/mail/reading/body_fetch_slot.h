#pragma once
// The per-message body-fetch slot: the one place where two tasks that would download or repair the same message
// meet. The table of per-message locks is guarded by a plain mutex held only for a look-up, an insertion or a
// removal, never across a wait; an entry lives exactly as long as someone holds or waits for that message's slot,
// and goes with its last holder on every path, a cancelled wait included.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "rt/mutex.h"

namespace brimlet::mail::reading {

// A claim on a message's table entry; dropping it removes the entry when nobody else claims it.
class SlotClaim {
 public:
  SlotClaim() = default;
  explicit SlotClaim(std::string message_id);
  SlotClaim(SlotClaim&&) noexcept = default;
  SlotClaim& operator=(SlotClaim&&) noexcept;
  SlotClaim(const SlotClaim&) = delete;
  SlotClaim& operator=(const SlotClaim&) = delete;
  ~SlotClaim() { release(); }

  rt::Mutex& mutex() const { return *mutex_; }
  const std::string& message_id() const { return message_id_; }
  void release() noexcept;

 private:
  std::string message_id_;
  std::shared_ptr<rt::Mutex> mutex_;
};

// The held slot of one message. Releasing it is dropping it: the table entry goes first (when this was its last
// holder), then the lock.
class MessageOpSlot {
 public:
  MessageOpSlot(SlotClaim claim, rt::MutexGuard guard) : claim_(std::move(claim)), guard_(std::move(guard)) {}
  MessageOpSlot(MessageOpSlot&&) noexcept = default;
  MessageOpSlot& operator=(MessageOpSlot&&) noexcept = default;
  ~MessageOpSlot() { release(); }

  const std::string& message_id() const { return claim_.message_id(); }
  void release() noexcept {
    rt::MutexGuard held = std::move(guard_);
    claim_.release();
    held.unlock();
  }

 private:
  SlotClaim claim_;
  rt::MutexGuard guard_;
};

// Waits, without a time limit, until no other holder of the message's slot remains.
asio::awaitable<MessageOpSlot> acquire_body_fetch_slot(std::string message_id);

// Entries in the table now (for tests and diagnostics).
std::size_t body_fetch_slot_entries();

// A first open answers the reader once the message is parsed and stores what it downloaded afterwards, still
// holding the message's slot. While such a write is under way it is registered here, so that readers of what it
// stores (the attachment list) can wait for it instead of reading rows not written yet.
class PendingBodyWrite {
 public:
  explicit PendingBodyWrite(std::string message_id);
  PendingBodyWrite(PendingBodyWrite&& other) noexcept : message_id_(std::move(other.message_id_)) {
    other.message_id_.reset();
  }
  PendingBodyWrite& operator=(PendingBodyWrite&&) = delete;
  PendingBodyWrite(const PendingBodyWrite&) = delete;
  ~PendingBodyWrite();

 private:
  std::optional<std::string> message_id_;
};

// Returns once no write of the message registered before the call is under way (at once when there is none).
asio::awaitable<void> wait_for_body_write(std::string message_id);

// Writes under way now, all messages together (tests and benchmarks wait for zero).
std::size_t pending_body_writes();

}  // namespace brimlet::mail::reading
