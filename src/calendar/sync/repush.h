#pragma once
// The re-push of local calendar edits the server has not received, run by the sync pass before it pulls, so that
// a pull never overwrites an edit that could still be delivered. Each resource is pushed under its write-order
// turn (a busy one is left for the next pass); every write after the PUT is a compare-and-set on the rows'
// updated_at, so an edit made while the PUT was on the wire survives. Deletes are server_delete.h's phases.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "caldav/client/credentials.h"
#include "caldav/errors.h"
#include "caldav/prev_outcome.h"
#include "calendar/storage/move_state.h"
#include "calendar/storage/push_state.h"
#include "calendar/sync/pass.h"
#include "db/pool.h"

namespace brimlet::calendar::sync {

struct PushOutcome {
  struct Pushed {
    std::optional<std::string> etag;
  };
  struct Failed {
    std::string error;
    std::string resource_id;
    bool conflict = false;
    int status = 0;  // the server's answer; 0: none came
    bool copy_unread = false;  // as DavFailure's
    caldav::errors::DavFailure failure() const {
      caldav::errors::DavFailure out{status, error};
      out.copy_unread = copy_unread;
      return out;
    }
  };
  struct Skipped {
    bool followed = false;  // the rows went to where the item was moved: the same pass sends the edit there
  };
  std::variant<Pushed, Failed, Skipped> value;

  caldav::push_queue::PrevOutcome as_prev() const;
};

// Whether a failed push is told: a row that keeps failing for now is told once, not at every try; an answer that
// ends its tries (a conflict, or a refusal for good after failures for now) is told whatever came before.
bool told_again(bool was_failed_for_now, const PushOutcome::Failed& failed);

asio::awaitable<PushOutcome> push_pending_event_now(db::pool::PoolHandle pool, caldav::client::DavCredentials creds,
                                                    storage::PendingPushEvent entry);
asio::awaitable<PushOutcome> push_pending_todo_now(db::pool::PoolHandle pool, caldav::client::DavCredentials creds,
                                                   storage::PendingPushTodo entry);

// A failure's bookkeeping: a transport failure of a counted attempt gives the attempt back. `of_delete`: the
// request that failed was the delete.
asio::awaitable<std::expected<void, std::string>> mark_events_push_failure(db::pool::PoolHandle pool,
                                                                          std::string calendar_id, std::string uid,
                                                                          caldav::errors::DavFailure failure,
                                                                          bool counted, bool of_delete = false);
asio::awaitable<std::expected<void, std::string>> mark_todo_push_failure(db::pool::PoolHandle pool, std::string id,
                                                                        caldav::errors::DavFailure failure,
                                                                        bool counted, bool of_delete = false);

// The pass's four phases: edited events, edited todos, deleted events, deleted todos.
asio::awaitable<std::expected<void, std::string>> repush_edits(RepushArgs args);

// An item whose rows a command's push has just taken to where the item was moved: an event by its UID, a to-do by
// its row id.
struct FollowedItem {
  storage::ItemKind kind;
  std::string id;
};

// Its edit, sent there at once by the re-push's own rules (failures told as the pass tells them) rather than
// minutes later by the next pass.
asio::awaitable<void> send_followed_edit(db::pool::PoolHandle pool, OptApp app, std::string account_id,
                                         caldav::client::DavCredentials creds, FollowedItem item);

}  // namespace brimlet::calendar::sync
