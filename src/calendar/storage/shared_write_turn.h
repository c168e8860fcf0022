#pragma once
// One write at a time to an address that several UIDs share (another client's import kept whole). A write of one
// UID there carries the others' parts and moves the resource's version on; a write of another UID sent meanwhile
// under the version it replaced meets a 412 over a text of ours and would take it for another client's copy. Each
// writer of such an address takes its turn, and the turn knows which version each write of ours there replaced, so
// that a write made over that version goes over the one it left (which holds this UID's part as stored).
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "caldav/client/put_precondition.h"
#include "db/pool.h"
#include "rt/mutex.h"

namespace brimlet::calendar::storage {

namespace detail {
struct SharedPlace;
}

class SharedWriteTurn {
 public:
  SharedWriteTurn() = default;  // an address no other UID shares: no turn to take
  SharedWriteTurn(std::shared_ptr<detail::SharedPlace> place, rt::MutexGuard guard, std::vector<std::string> others_texts);
  SharedWriteTurn(SharedWriteTurn&&) noexcept = default;
  SharedWriteTurn& operator=(SharedWriteTurn&&) noexcept = default;

  // The ETag a write made over `etag` goes under: the one our writes here left over it since, else `etag`.
  std::string over(const std::string& etag) const;
  // `precondition` with its If-Match moved over our writes here; a create goes as it is.
  caldav::client::PutPrecondition over(caldav::client::PutPrecondition precondition) const;
  // `unanswered` (this UID's texts sent here whose answers named no version) with the other UIDs' such texts before
  // them: a write of theirs carried the whole resource, so a 412 over one of those texts meets our own write.
  std::vector<std::string> with_others_texts(std::vector<std::string> unanswered) const;
  // A write of ours here, made over `from` (none: a create), was answered with `to`.
  void wrote(const std::optional<std::string>& from, const std::optional<std::string>& to);
  // The next writer's turn.
  void release() { guard_.unlock(); }

 private:
  std::shared_ptr<detail::SharedPlace> place_;
  rt::MutexGuard guard_;
  std::vector<std::string> others_texts_;
};

// The turn to write the resource at `url` of the calendar for `uid`, once the writes of ours before it there are
// answered, with the texts the other UIDs' writes here kept unanswered by then; an empty turn when no other UID (one
// whose delete is still to be sent included) shares the address (or that cannot be read: the write goes as before).
asio::awaitable<SharedWriteTurn> take_shared_write_turn(db::pool::PoolHandle pool, std::string calendar_id,
                                                        std::string url, std::string uid);

// How many writes of ours to shared addresses have been answered so far: a pass takes it before it reads.
std::uint64_t own_shared_writes_answered();

// Whether a copy of the address at `etag`, read by a pass that began when `answered_before` writes of ours were
// answered, may be older than a write of ours there: one answered since then replaced that version. Stored, its part
// of another UID would bring back what that write took out (a delete of it), and the next write of the address would
// carry it again.
bool replaced_by_own_write_since(const std::string& calendar_id, const std::string& url, const std::string& etag,
                                 std::uint64_t answered_before);

}  // namespace brimlet::calendar::storage
