#pragma once
// The services of other subsystems that a sync round, the manual sync commands and the network-return fan-out
// call, where those subsystems are built elsewhere: sending, the server operation queue, drafts, sender
// identities, the Gmail synchroniser, the calendar, task and contact domains and the settings synchronisation.
// Every default fails with a keyed text naming what is missing, so that nothing is ever reported as done that
// was not done; each subsystem replaces its members when it is wired in at start. Set before any sync runs.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "platform/app_handle.h"
#include "rt/cancellation.h"
#include "sync/sync_error.h"

namespace brimlet::sync::neighbours {

using provider::SyncError;
using OptApp = std::optional<platform::AppHandle>;
template <typename T>
using Outcome = asio::awaitable<std::expected<T, std::string>>;

// What the Gmail synchroniser hands back to a round.
struct GmailSummary {
  bool success = true;
  std::uint64_t mailboxes_synced = 0;
  std::uint64_t messages_synced = 0;
  std::string message;
};

// Counts of one domain pass: (calendars or books or lists, events or contacts or todos, todos) and, for the
// CalDAV pass, whether the stored sync-target lists changed.
struct DomainCounts {
  std::uint64_t collections = 0;
  std::uint64_t items = 0;
  std::uint64_t todos = 0;
  bool targets_changed = false;
  std::uint64_t unpushed = 0;  // items whose push the server did not confirm (they stay to be pushed)
};
using DomainOp = std::function<Outcome<DomainCounts>(db::pool::PoolHandle, std::string account_id, OptApp,
                                                     rt::CancellationToken)>;

struct Neighbours {
  // Sending: re-send mail that failed for lack of a connection.
  std::function<Outcome<void>(db::pool::PoolHandle, OptApp, std::string account_id)> retry_unreachable_sends;
  // The server operation queue of an account: drain it (scheduled work), or kick it (start it in the background).
  std::function<Outcome<void>(db::pool::PoolHandle, std::string account_id, rt::CancellationToken)> op_queue_drain;
  std::function<Outcome<void>(db::pool::PoolHandle, OptApp, std::string account_id)> op_queue_kick;

  // Drafts: the pending pushes, the due ones among them, one push; the server copy of a sent draft.
  std::function<Outcome<std::vector<std::string>>(db::pool::PoolHandle, std::string account_id)>
      list_pending_push_drafts;
  std::function<Outcome<std::vector<std::string>>(db::pool::PoolHandle, std::vector<std::string> ids)>
      filter_auto_pushable_drafts;
  std::function<Outcome<void>(db::pool::PoolHandle, std::string account_id, std::string message_id)> push_imap_draft;
  std::function<Outcome<void>(db::pool::PoolHandle, std::string account_id, std::string message_id)>
      cleanup_sent_draft_on_server;

  // Sender identities and the account's own backend identity.
  std::function<Outcome<bool>(db::pool::PoolHandle, std::string account_id)> has_own_server_identity;
  std::function<Outcome<void>(db::pool::PoolHandle, std::string account_id)> zeph_send_as_refresh;
  std::function<Outcome<void>(db::pool::PoolHandle, OptApp, std::string account_id)> gmail_send_as_refresh;

  // The Gmail synchroniser (takes the account's "mail" lock itself) and its folder catalogue.
  std::function<asio::awaitable<std::expected<GmailSummary, SyncError>>(db::pool::PoolHandle, OptApp,
                                                                        std::string account_id, rt::CancellationToken)>
      gmail_sync_account;

  // The calendar, task and contact domains.
  DomainOp google_calendar;
  DomainOp google_contacts;
  DomainOp google_tasks;
  DomainOp caldav;
  DomainOp carddav;
  std::function<asio::awaitable<void>(platform::AppHandle, std::string account_id, std::string context)>
      queue_sync_targets_push;

  // The container lists of the first discovery (no messages, events or contacts): Gmail labels as folders (with
  // its own lock and one re-authentication retry), the Google calendar list, CalDAV collections, CardDAV books.
  // Each answers the number found.
  DomainOp discover_gmail_labels;
  DomainOp discover_google_calendars;
  DomainOp discover_caldav_calendars;
  DomainOp discover_carddav_books;

  // Settings synchronisation: the main account's pull, its pending pushes, the sweep for the main account. The
  // pushes report nothing to their callers, so their defaults do nothing; the sweep answers whether one ran, so
  // that a report never claims a sweep the default did not do.
  std::function<Outcome<void>(std::string account_id)> settings_run_pull;
  std::function<asio::awaitable<void>(std::string account_id, std::string reason)> settings_sweep_pending_push;
  std::function<asio::awaitable<bool>(db::pool::PoolHandle, std::string context)> settings_sweep_for_main;
};

// The process-wide set, with failing defaults.
Neighbours& get();

// "error.<area>.unavailable: <what>"
std::string unavailable(std::string_view area, std::string_view what);

}  // namespace brimlet::sync::neighbours
