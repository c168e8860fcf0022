#pragma once
// Wake-ups between tasks without data (tokio's Notify). notify_one() wakes the longest waiter or, when nobody
// waits, stores one permit that the next notified() takes at once (at most one is stored: notifications coalesce,
// none is lost). notify_all() wakes every task waiting at that moment and stores nothing, so a task that checks
// its condition and then waits could miss a notify_all that came in between: take a ticket before checking, and
// wait with it; the wait then completes at once if a notify_all came after the ticket:
//
//   for (;;) {
//     auto ticket = changed.ticket();
//     if (condition()) break;
//     co_await changed.notified(ticket);
//   }
//
// Cancel-safe: a notify_one wake that reached a cancelled waiter is passed on as if it had never been there.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace brimlet::rt {

namespace detail {
struct NotifyState;
}

class Notify {
 public:
  // Marks a point in time for notified(Ticket): notify_all calls after it are not missed.
  struct Ticket {
    std::uint64_t epoch = 0;
  };

  Notify();
  ~Notify();  // waiters still parked get the cancellation error
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  // notify_one whose waiter resumes as a continuation of the running handler (asio::defer): called from a thread
  // of the waiter's context, on that thread once the handler returns, rather than on whichever thread is free.
  void notify_one_deferred();
  void notify_all();
  asio::awaitable<void> notified();
  // Completes at once if notify_all was called after `ticket` was taken (or a permit is stored).
  asio::awaitable<void> notified(Ticket ticket);
  Ticket ticket() const;
  // Takes the stored permit, if there is one.
  bool try_notified();

  std::size_t waiters() const;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace brimlet::rt
