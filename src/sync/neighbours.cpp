/*
 * Keeps one process-wide table of calls into other subsystems and fills it with placeholder
 * operations that report themselves as unavailable. The first call of get() builds the table
 * through make_defaults, which takes most members from the failing factory and writes out by hand
 * those whose return type does not fit it. Later assignments go through the reference that get()
 * returns. No lock guards the members, so they must be assigned before calls can run at the same
 * time.
 */
#include "sync/neighbours.h"

#include <fmt/format.h>

namespace brimlet::sync::neighbours {

// With area "queue" and what "drain" the text is "error.queue.unavailable: drain".
std::string unavailable(std::string_view area, std::string_view what) {
  return fmt::format("error.{}.unavailable: {}", area, what);
}

namespace {

// Args must match the parameter list of the member it is assigned to, while T is only the success
// type. The text is built once, when the table is made. The coroutine reads it through the closure
// when it is resumed, so the std::function holding that closure must stay in place until the call
// has been awaited.
template <typename T, typename... Args>
std::function<Outcome<T>(Args...)> failing(std::string_view area, std::string_view what) {
  return [text = unavailable(area, what)](Args...) -> Outcome<T> { co_return std::unexpected(text); };
}

DomainOp failing_domain(std::string_view area, std::string_view what) {
  return failing<DomainCounts, db::pool::PoolHandle, std::string, OptApp, rt::CancellationToken>(area, what);
}

Neighbours make_defaults() {
  using db::pool::PoolHandle;
  Neighbours n;
  n.retry_unreachable_sends = failing<void, PoolHandle, OptApp, std::string>("send", "retry_unreachable_sends");
  n.op_queue_drain = failing<void, PoolHandle, std::string, rt::CancellationToken>("queue", "drain");
  n.op_queue_kick = failing<void, PoolHandle, OptApp, std::string>("queue", "kick");
  n.list_pending_push_drafts = failing<std::vector<std::string>, PoolHandle, std::string>("drafts", "list_pending_push");
  n.filter_auto_pushable_drafts =
      failing<std::vector<std::string>, PoolHandle, std::vector<std::string>>("drafts", "filter_auto_pushable");
  n.push_imap_draft = failing<void, PoolHandle, std::string, std::string>("drafts", "push_imap_draft");
  n.cleanup_sent_draft_on_server =
      failing<void, PoolHandle, std::string, std::string>("send", "cleanup_sent_draft_on_server");
  n.has_own_server_identity = failing<bool, PoolHandle, std::string>("account", "has_own_server_identity");
  n.zeph_send_as_refresh = failing<void, PoolHandle, std::string>("send_as", "backend refresh");
  n.gmail_send_as_refresh = failing<void, PoolHandle, OptApp, std::string>("send_as", "gmail refresh");
  // The error type here is SyncError, not a string, so the factory does not fit and the same text
  // is wrapped as a protocol error.
  n.gmail_sync_account = [](PoolHandle, OptApp, std::string,
                            rt::CancellationToken) -> asio::awaitable<std::expected<GmailSummary, SyncError>> {
    co_return std::unexpected(SyncError::protocol(unavailable("gmail", "sync_account")));
  };
  n.google_calendar = failing_domain("calendar", "google calendar sync");
  n.google_contacts = failing_domain("contacts", "google contacts sync");
  n.google_tasks = failing_domain("calendar", "google tasks sync");
  n.caldav = failing_domain("calendar", "caldav sync");
  n.carddav = failing_domain("contacts", "carddav sync");
  n.discover_gmail_labels = failing_domain("gmail", "label discovery");
  n.discover_google_calendars = failing_domain("calendar", "google calendar discovery");
  n.discover_caldav_calendars = failing_domain("calendar", "caldav discovery");
  n.discover_carddav_books = failing_domain("contacts", "carddav discovery");
  // The return type has no room for an error, so this default simply finishes.
  n.queue_sync_targets_push = [](platform::AppHandle, std::string, std::string) -> asio::awaitable<void> {
    co_return;
  };
  n.settings_run_pull = failing<void, std::string>("settings", "run_pull");
  n.settings_sweep_pending_push = [](std::string, std::string) -> asio::awaitable<void> { co_return; };
  n.settings_sweep_for_main = [](PoolHandle, std::string) -> asio::awaitable<bool> { co_return false; };
  return n;
}

}  // namespace

// Callers keep this reference across suspensions, so the object must stay at one address for the
// life of the process. A local static is initialised once, even when several threads make the
// first call.
Neighbours& get() {
  // Never destroyed: detached tasks may still call a neighbour while the process exits.
  static auto* n = new Neighbours(make_defaults());
  return *n;
}

}  // namespace brimlet::sync::neighbours
