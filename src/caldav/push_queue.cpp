#include "caldav/push_queue.h"

#include <atomic>
#include <map>
#include <mutex>

#include "logging/log.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "sync/user_activity.h"

namespace brimlet::caldav::push_queue {
namespace {

constexpr std::string_view kQueueTarget = "brimlet_desktop_lib::caldav::push_queue";

struct Entry {
  std::uint64_t generation = 0;
  rt::OneshotReceiver<PrevOutcome> latest;
};

struct Queue {
  std::mutex mutex;
  std::map<std::string, Entry> entries;
};

Queue& queue() {
  static auto* q = new Queue;
  return *q;
}

std::atomic<std::uint64_t> next_gen{1};

void deliver(const std::string& key, std::uint64_t generation, rt::OneshotSender<PrevOutcome> next,
             PrevOutcome outcome) {
  auto& q = queue();
  std::lock_guard lock(q.mutex);
  (void)next.send(std::move(outcome));
  const auto found = q.entries.find(key);
  if (found != q.entries.end() && found->second.generation == generation) q.entries.erase(found);
}

asio::awaitable<void> follow_predecessor(std::string key, std::uint64_t generation,
                                         rt::OneshotReceiver<PrevOutcome> prev, rt::OneshotSender<PrevOutcome> next,
                                         std::optional<PrevOutcome> recorded) {
  auto received = co_await prev.receive();
  PrevOutcome predecessor = received ? std::move(*received) : PrevOutcome{Abandoned{}};
  deliver(key, generation, std::move(next), recorded ? std::move(*recorded) : std::move(predecessor));
}

}  // namespace

std::string push_key(std::string_view kind, std::string_view collection_id, std::string_view uid) {
  std::string key(kind);
  key.push_back(':');
  key.append(collection_id);
  key.push_back(':');
  key.append(uid);
  return key;
}

PushTicket reserve_locked(std::string key) {
  PushTicket ticket;
  ticket.generation_ = next_gen.fetch_add(1);
  auto [sender, receiver] = rt::oneshot<PrevOutcome>();
  ticket.next_.emplace(std::move(sender));
  auto& entries = queue().entries;
  auto found = entries.find(key);
  if (found != entries.end()) {
    ticket.prev_.emplace(std::move(found->second.latest));
    found->second = Entry{ticket.generation_, std::move(receiver)};
  } else {
    entries.emplace(key, Entry{ticket.generation_, std::move(receiver)});
  }
  ticket.key_ = std::move(key);
  return ticket;
}

PushTicket reserve(std::string key) {
  // A command's push is the user's change on its way to the server: work that would keep the server busy waits.
  sync::user_activity::note_change();
  std::lock_guard lock(queue().mutex);
  return reserve_locked(std::move(key));
}

std::optional<PushTicket> try_reserve(std::string key) {
  std::lock_guard lock(queue().mutex);
  if (queue().entries.contains(key)) return std::nullopt;
  return reserve_locked(std::move(key));
}

PushTicket::PushTicket(PushTicket&& other) noexcept
    : prev_(std::move(other.prev_)),
      next_(std::move(other.next_)),
      key_(std::move(other.key_)),
      outcome_(std::move(other.outcome_)),
      generation_(other.generation_) {
  other.next_.reset();
  other.prev_.reset();
}

PushTicket& PushTicket::operator=(PushTicket&& other) noexcept {
  if (this != &other) {
    complete();
    prev_ = std::move(other.prev_);
    next_ = std::move(other.next_);
    key_ = std::move(other.key_);
    outcome_ = std::move(other.outcome_);
    generation_ = other.generation_;
    other.next_.reset();
    other.prev_.reset();
  }
  return *this;
}

PushTicket::~PushTicket() { complete(); }

asio::awaitable<PrevOutcome> PushTicket::wait() {
  if (!prev_) co_return PrevOutcome{First{}};
  auto received = co_await prev_->receive();
  prev_.reset();
  if (!received) co_return PrevOutcome{Abandoned{}};
  co_return std::move(*received);
}

void PushTicket::finish(PrevOutcome outcome) && {
  outcome_ = std::move(outcome);
  complete();
}

void PushTicket::complete() {
  if (!next_) return;
  // The turn's write ended: the server was busy with the user's change until now.
  sync::user_activity::note_change();
  auto next = std::move(*next_);
  next_.reset();
  auto recorded = std::move(outcome_);
  outcome_.reset();
  if (prev_) {
    auto prev = std::move(*prev_);
    prev_.reset();
    if (!rt::has_process_runtime()) {
      logging::warn(kQueueTarget, "[push_queue] runtime 밖 drop — 앞 결과를 기다리지 않고 순번 종료");
      // Dropping the sender unsent: the next holder sees Abandoned. The map entry goes with it when latest.
      auto& q = queue();
      std::lock_guard lock(q.mutex);
      const auto found = q.entries.find(key_);
      if (found != q.entries.end() && found->second.generation == generation_) q.entries.erase(found);
      return;
    }
    rt::spawn_detached(follow_predecessor(key_, generation_, std::move(prev), std::move(next), std::move(recorded)),
                       "push_queue follow");
    return;
  }
  deliver(key_, generation_, std::move(next), recorded ? std::move(*recorded) : PrevOutcome{Abandoned{}});
}

void set_outcome_opt(std::optional<PushTicket>& ticket, PrevOutcome outcome) {
  if (ticket) ticket->set_outcome(std::move(outcome));
}

PrevOutcome put_outcome(const std::expected<std::optional<std::string>, errors::DavFailure>& result,
                        std::optional<std::string> sent_under) {
  if (result) return Pushed{*result};
  const int status = result.error().status;
  if (status == 412 || status == 403) return Conflict{std::move(sent_under)};
  return Failed{std::move(sent_under)};
}

Failed unanswered_after(const PrevOutcome& previous) { return Failed{server_copy_of(previous)}; }

std::size_t testing::live_keys() {
  std::lock_guard lock(queue().mutex);
  return queue().entries.size();
}

}  // namespace brimlet::caldav::push_queue
