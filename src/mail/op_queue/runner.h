#pragma once
// One drain runner per account for the life of the process: the flags of its background task and the lock that
// keeps drain passes of the account from overlapping. Also the queue's application handle and its change event.
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app_handle.h"
#include "rt/clock.h"
#include "rt/mutex.h"

namespace brimlet::mail::op_queue {

struct DrainRunner {
  struct State {
    bool running = false;
    bool pending = false;
  };
  std::mutex state_mutex;
  State state;
  rt::Mutex drain_lock;
};

// Created on first use; never removed.
std::shared_ptr<DrainRunner> runner(const std::string& account_id);

// True when no drain of the account runs: its lock was taken, and given back at once, within `limit`.
asio::awaitable<bool> wait_drain_idle(std::string account_id, rt::Clock::duration limit,
                                      rt::Clock& clock = rt::system_clock());

// Set once by the app shell's setup; the queue's events go nowhere before that.
void set_app_handle(platform::AppHandle handle);
std::optional<platform::AppHandle> queue_app_handle();

namespace handlers {
// "db:mail_changed" {"account_id", "phase": "op_queue_applied"} to every window, once the handle is set.
void emit_op_queue_applied(const std::string& account_id);
// "db:mail_changed" {"account_id"} (a local change the windows must reload), once the handle is set.
void emit_mail_changed(const std::string& account_id);
}  // namespace handlers

}  // namespace brimlet::mail::op_queue
