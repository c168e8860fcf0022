#pragma once
// One sync round of an account: mail first (the Gmail synchroniser, or the IMAP folders with their housekeeping),
// then calendars, tasks and contacts unless the mail part ended in an authentication failure or a stop. The result
// is the number of new messages or a keyed error text whose detail is a printed SyncError, so that the callers'
// classification by contained text works through the wrapping.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "db/pool.h"
#include "mail/idle/manager.h"
#include "platform/app_handle.h"
#include "rt/cancellation.h"
#include "rt/clock.h"
#include "sync/bg_body.h"
#include "sync/sync_error.h"

namespace brimlet::sync::scheduler {

using RoundResult = std::expected<std::int64_t, std::string>;

struct RoundContext {
  db::pool::PoolHandle pool;
  std::string account_id;
  std::optional<platform::AppHandle> app;
  std::shared_ptr<bg_body::BgBodyManager> bg_bodies;
  std::shared_ptr<mail::idle::IdleManager> idle;
  rt::Clock* clock = &rt::system_clock();
};

enum class MailRoundClass : int { Success = 0, Failure = 1, AuthFailure = 2, Cancelled = 3 };

// First match wins: the token, a cancellation text, the flag or an auth text, any other error, success.
MailRoundClass classify_mail_round(const RoundResult& result, bool auth_failed, bool cancelled_now);
// Same, for a result known only by its optional failure text.
MailRoundClass classify_mail_round(const std::optional<std::string>& failure, bool auth_failed, bool cancelled_now);

// "error.gmail.service_disabled: gmail: ..." or "error.sync.imap_sync_failed: gmail: ...".
std::string gmail_sync_error_string(const provider::SyncError& error);

asio::awaitable<RoundResult> run_sync(RoundContext ctx);
// The mail part; sets `auth_failed` when a folder failed with an authentication error.
asio::awaitable<RoundResult> run_mail_sync_inner(const RoundContext& ctx, std::optional<std::string> provider,
                                                 rt::CancellationToken token, bool& auth_failed);
// One round outside any schedule, logged with `label` and announced as complete or partial.
asio::awaitable<void> run_sync_and_emit(std::string label, RoundContext ctx);

// The account's authentication works again: tell the web UI and restart an IDLE that ended for it.
asio::awaitable<void> on_auth_recovered(db::pool::PoolHandle pool, std::string account_id,
                                        std::optional<platform::AppHandle> app,
                                        std::shared_ptr<mail::idle::IdleManager> idle);

// The RFC 3339 UTC time with "+00:00".
std::string now_rfc3339();

}  // namespace brimlet::sync::scheduler
