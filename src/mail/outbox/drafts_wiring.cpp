/*
 * Fills slots of the shared sync::neighbours table with coroutines that forward to the draft
 * services, after installing the exit seams of the draft push. The slots must be filled before
 * other code calls through them.
 */
#include "mail/outbox/drafts_wiring.h"

#include "mail/outbox/draft_cleanup.h"
#include "mail/outbox/draft_push_state.h"
#include "mail/outbox/imap_draft_push.h"
#include "mail/storage/gmail.h"
#include "sync/neighbours.h"

namespace brimlet::mail::outbox {

void install_drafts_wiring() {
  install_draft_push_exit_seams();
  auto& n = sync::neighbours::get();
  // The lambdas capture nothing and take their arguments by value, so the coroutine frame owns
  // them for as long as the inner call is awaited.
  n.list_pending_push_drafts = [](db::pool::PoolHandle pool,
                                  std::string account_id) -> sync::neighbours::Outcome<std::vector<std::string>> {
    auto ids = co_await storage::gmail::list_pending_push_drafts(std::move(pool), std::move(account_id));
    co_return ids;
  };
  n.filter_auto_pushable_drafts = [](db::pool::PoolHandle pool, std::vector<std::string> ids)
      -> sync::neighbours::Outcome<std::vector<std::string>> {
    auto due = co_await filter_auto_pushable_drafts(std::move(pool), std::move(ids));
    co_return due;
  };
  n.push_imap_draft = [](db::pool::PoolHandle pool, std::string account_id,
                         std::string message_id) -> sync::neighbours::Outcome<void> {
    auto pushed = co_await push_imap_draft(std::move(pool), std::move(account_id), std::move(message_id));
    co_return pushed;
  };
  // Whether a Drafts membership was removed matters to the send path's own event, not to the sweep or the delete.
  n.cleanup_sent_draft_on_server = [](db::pool::PoolHandle pool, std::string account_id,
                                      std::string message_id) -> sync::neighbours::Outcome<void> {
    auto cleaned = co_await cleanup_sent_draft_on_server(std::move(pool), std::move(account_id), std::move(message_id));
    // The slot returns no value, so a success is reduced to an empty one while the error text
    // passes through unchanged.
    if (!cleaned) co_return std::unexpected(cleaned.error());
    co_return std::expected<void, std::string>{};
  };
}

}  // namespace brimlet::mail::outbox
