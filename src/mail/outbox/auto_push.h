#pragma once
// The automatic push after an autosave: one scheduled task per draft at a time, which waits out the rest of the
// quiet period since the draft's last push, checks the gates again and pushes (Gmail draft or IMAP Drafts copy).
#include <optional>
#include <string>

#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::mail::outbox {

// Returns at once. Does nothing (logged) when the draft already has a push scheduled.
void schedule_auto_draft_push(std::optional<platform::AppHandle> app, db::pool::PoolHandle pool,
                              std::string account_id, std::string message_id);

}  // namespace brimlet::mail::outbox
