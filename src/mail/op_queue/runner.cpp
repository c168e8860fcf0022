/*
 * Holds the process-wide state of the drains: a map from account id to its runner and one optional
 * application handle, each behind its own mutex. Runners are handed out as shared pointers, so
 * callers go on using them after the map's lock is released.
 */
#include "mail/op_queue/runner.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>

#include "platform/change_events.h"

namespace brimlet::mail::op_queue {
namespace {

std::mutex& runners_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::shared_ptr<DrainRunner>>& runners() {
  static std::map<std::string, std::shared_ptr<DrainRunner>> all;
  return all;
}

std::mutex& handle_mutex() {
  static std::mutex m;
  return m;
}

std::optional<platform::AppHandle>& app_handle() {
  static std::optional<platform::AppHandle> handle;
  return handle;
}

}  // namespace

std::shared_ptr<DrainRunner> runner(const std::string& account_id) {
  std::lock_guard lock(runners_mutex());
  // Indexing inserts an empty pointer for a new account. The lookup and the creation share one
  // lock, since two runners for an account would mean two drain locks and overlapping passes.
  auto& slot = runners()[account_id];
  if (!slot) slot = std::make_shared<DrainRunner>();
  return slot;
}

asio::awaitable<bool> wait_drain_idle(std::string account_id, rt::Clock::duration limit, rt::Clock& clock) {
  auto r = runner(account_id);
  auto guard = co_await r->drain_lock.lock_for(limit, clock);
  co_return guard.owns_lock();
}

void set_app_handle(platform::AppHandle handle) {
  std::lock_guard lock(handle_mutex());
  // The first handle stays; a later call changes nothing.
  if (!app_handle()) app_handle() = std::move(handle);
}

std::optional<platform::AppHandle> queue_app_handle() {
  std::lock_guard lock(handle_mutex());
  return app_handle();
}

namespace handlers {
namespace {
void emit_mail(const std::string& account_id, nlohmann::ordered_json extra) {
  std::optional<platform::AppHandle> handle;
  {
    // The handle is copied out and the lock dropped before emitting, so code reached from the
    // event can take this non-recursive mutex again.
    std::lock_guard lock(handle_mutex());
    handle = app_handle();
  }
  if (!handle) return;
  platform::emit_scoped_on_handle_with(*handle, "mail", account_id, std::move(extra));
}
}  // namespace

void emit_op_queue_applied(const std::string& account_id) {
  emit_mail(account_id, nlohmann::json{{"phase", "op_queue_applied"}});
}

void emit_mail_changed(const std::string& account_id) { emit_mail(account_id, nlohmann::json::object()); }
}  // namespace handlers

}  // namespace brimlet::mail::op_queue
