#pragma once
// The write-order queue: pushes of one server resource (an event, todo or contact) take turns in the order they
// reserved, and each holder receives what the previous holder's write produced, so that an edit queued behind a
// create is sent with the ETag that create learnt. Process-wide and in memory only. A ticket always ends its
// turn: finishing it, or destroying it (a failed or cancelled task) hands on its outcome, or, when it recorded
// none, its predecessor's outcome once that arrives, or Abandoned.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "caldav/errors.h"
#include "caldav/prev_outcome.h"
#include "rt/oneshot.h"

namespace brimlet::caldav::push_queue {

std::string push_key(std::string_view kind, std::string_view collection_id, std::string_view uid);

class PushTicket {
 public:
  PushTicket(PushTicket&& other) noexcept;
  PushTicket& operator=(PushTicket&& other) noexcept;
  PushTicket(const PushTicket&) = delete;
  PushTicket& operator=(const PushTicket&) = delete;
  ~PushTicket();

  // The previous holder's outcome once it completed; First when there was none.
  asio::awaitable<PrevOutcome> wait();
  void set_outcome(PrevOutcome outcome) { outcome_ = std::move(outcome); }
  void finish(PrevOutcome outcome) &&;
  void complete();

  const std::string& key() const noexcept { return key_; }
  std::uint64_t generation() const noexcept { return generation_; }

 private:
  friend PushTicket reserve_locked(std::string key);
  PushTicket() = default;

  std::optional<rt::OneshotReceiver<PrevOutcome>> prev_;
  std::optional<rt::OneshotSender<PrevOutcome>> next_;
  std::string key_;
  std::optional<PrevOutcome> outcome_;
  std::uint64_t generation_ = 0;
};

PushTicket reserve(std::string key);
// None while a push of the key is waiting or in flight.
std::optional<PushTicket> try_reserve(std::string key);
void set_outcome_opt(std::optional<PushTicket>& ticket, PrevOutcome outcome);

// What a write's result hands on: Pushed with its ETag; a refusal as a conflict (412, 403) or a failure, naming the
// ETag the write was sent under when it went as an update.
PrevOutcome put_outcome(const std::expected<std::optional<std::string>, errors::DavFailure>& result,
                        std::optional<std::string> sent_under = std::nullopt);
// What a push hands on until its write is answered: a failure that keeps the server copy its predecessor knew of.
Failed unanswered_after(const PrevOutcome& previous);

namespace testing {
// Keys with a live entry (tests).
std::size_t live_keys();
}  // namespace testing

}  // namespace brimlet::caldav::push_queue
