/*
 * Connects the mail features to the Gmail API by installing adapters into the hooks those features
 * expose. install_gmail_paths is the single entry point; the classes and helpers above it
 * translate between the Gmail client's types and errors and those of the feature that calls. Calls
 * take one of two routes: label, draft, header and send-as requests build a token source with
 * stored_tokens, while bodies, raw messages and the sync after a send build a
 * GmailApiSyncProvider. Both are made anew per call from the pool passed in, so the adapters hold
 * no state except the optional app handle.
 */
#include "sync/gmail_provider/paths_install.h"

#include "commands/mail/attachment_cache.h"
#include "commands/mail/gmail_labels.h"
#include "gmail/drafts.h"
#include "gmail/modify.h"
#include "gmail/send.h"
#include "mail/op_queue/gmail_api.h"
#include "mail/outbox/draft_cleanup.h"
#include "mail/outbox/gmail_draft_push.h"
#include "mail/outbox/settle.h"
#include "mail/reading/fetch_handle.h"
#include "mail/send_as/gmail_listing.h"
#include "mail/send_transport/gmail_send_error.h"
#include "sync/gmail_provider/housekeeping.h"
#include "sync/gmail_provider/pass.h"
#include "sync/gmail_provider/real_gmail_api.h"
#include "sync/gmail_provider/single_ops.h"

namespace brimlet::sync::gmail_provider {
namespace {

using commands::mail::GmailLabels;
using gmail::auth_retry::stored_tokens;
using mail::send_transport::GmailSendError;

// Fills the result by position: id, name, type. A label that came without a type gets an empty
// string.
commands::mail::GmailLabel folder_label(gmail::GmailLabel label) {
  return {std::move(label.id), std::move(label.name), label.type.value_or(std::string())};
}

// The methods are coroutines that reach app_ through this, so the object has to outlive a running
// call. install_gmail_paths hands it over as a shared_ptr, which lets a caller hold on to it.
class ProgramGmailLabels final : public GmailLabels {
 public:
  explicit ProgramGmailLabels(std::optional<platform::AppHandle> app) : app_(std::move(app)) {}

  asio::awaitable<std::expected<commands::mail::GmailLabel, gmail::GmailError>> create_label(
      db::pool::PoolHandle pool, std::string account_id, std::string name) override {
    // The app handle is copied for each call, while the pool is moved, as this call has no further
    // use for it.
    const auto tokens = stored_tokens(std::move(pool), app_);
    auto made = co_await gmail::modify::create_label(tokens, std::move(account_id), std::move(name));
    if (!made) co_return std::unexpected(std::move(made.error()));
    co_return folder_label(std::move(*made));
  }
  asio::awaitable<std::expected<commands::mail::GmailLabel, gmail::GmailError>> rename_label(
      db::pool::PoolHandle pool, std::string account_id, std::string label_id, std::string new_name) override {
    const auto tokens = stored_tokens(std::move(pool), app_);
    auto renamed = co_await gmail::modify::rename_label(tokens, std::move(account_id), std::move(label_id),
                                                        std::move(new_name));
    if (!renamed) co_return std::unexpected(std::move(renamed.error()));
    co_return folder_label(std::move(*renamed));
  }
  asio::awaitable<std::expected<void, gmail::GmailError>> delete_label(db::pool::PoolHandle pool,
                                                                      std::string account_id,
                                                                      std::string label_id) override {
    const auto tokens = stored_tokens(std::move(pool), app_);
    auto done = co_await gmail::modify::delete_label(tokens, std::move(account_id), std::move(label_id));
    co_return done;
  }

 private:
  std::optional<platform::AppHandle> app_;
};

// Flattens the nested message into three fields by position: draft id, message id, thread id. The
// first two are different ids; updating or deleting a draft needs the draft id.
mail::outbox::GmailDraft outbox_draft(gmail::GmailDraft draft) {
  return {std::move(draft.id), std::move(draft.message.id), std::move(draft.message.thread_id)};
}

// The three calls share one pattern: tokens from the call's pool, the retrying Gmail request, then
// the error turned into the outbox's GmailSendError. Each lambda is a coroutine whose captured app
// lives in the closure and not in the coroutine frame, so the stored function must stay alive
// until a call to it has finished.
mail::outbox::GmailDraftsApi program_drafts_api(std::optional<platform::AppHandle> app) {
  mail::outbox::GmailDraftsApi api;
  api.create = [app](db::pool::PoolHandle pool, std::string account_id, std::string raw,
                     std::optional<std::string> thread_id)
      -> asio::awaitable<std::expected<mail::outbox::GmailDraft, GmailSendError>> {
    const auto tokens = stored_tokens(std::move(pool), app);
    auto made = co_await gmail::drafts::create_draft_with_retry(tokens, std::move(account_id), std::move(raw),
                                                                std::move(thread_id));
    if (!made) co_return std::unexpected(mail::send_transport::gmail_send_error(made.error()));
    co_return outbox_draft(std::move(*made));
  };
  api.update = [app](db::pool::PoolHandle pool, std::string account_id, std::string draft_id, std::string raw,
                     std::optional<std::string> thread_id)
      -> asio::awaitable<std::expected<mail::outbox::GmailDraft, GmailSendError>> {
    const auto tokens = stored_tokens(std::move(pool), app);
    auto updated = co_await gmail::drafts::update_draft_with_retry(tokens, std::move(account_id), std::move(draft_id),
                                                                   std::move(raw), std::move(thread_id));
    if (!updated) co_return std::unexpected(mail::send_transport::gmail_send_error(updated.error()));
    co_return outbox_draft(std::move(*updated));
  };
  api.remove = [app](db::pool::PoolHandle pool, std::string account_id,
                     std::string draft_id) -> asio::awaitable<std::expected<void, GmailSendError>> {
    const auto tokens = stored_tokens(std::move(pool), app);
    auto done = co_await gmail::drafts::delete_draft_with_retry(tokens, std::move(account_id), std::move(draft_id));
    if (!done) co_return std::unexpected(mail::send_transport::gmail_send_error(done.error()));
    co_return std::expected<void, GmailSendError>{};
  };
  return api;
}

class ProgramGmailBodies final : public mail::reading::GmailBodySource {
 public:
  explicit ProgramGmailBodies(std::optional<platform::AppHandle> app) : app_(std::move(app)) {}

  asio::awaitable<std::expected<imap_provider::FetchBodyResult, SyncError>> fetch_message_body(
      db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id,
      std::string gmail_id) override {
    // A handle given with the call wins over the one from installation. The provider is a local of
    // this coroutine and is passed on by reference, so the fetch has to be awaited here and cannot
    // be left running.
    GmailApiSyncProvider provider(std::move(pool), app ? std::move(app) : app_);
    // The namespace has to be written out: the member function of the same name hides the free
    // one, and an unqualified call would find the member.
    auto body = co_await gmail_provider::fetch_message_body(provider, std::move(account_id), std::move(gmail_id));
    co_return body;
  }
  asio::awaitable<std::expected<std::vector<std::pair<std::string, std::string>>, std::string>> message_headers(
      db::pool::PoolHandle pool, std::string account_id, std::string gmail_id) override {
    const auto tokens = stored_tokens(std::move(pool), app_);
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // May be run again after a refused token, so it reads its captured gmail_id without moving
    // from it.
    auto op = [gmail_id = std::move(gmail_id)](gmail::GmailClient c) -> asio::awaitable<std::expected<Headers, gmail::GmailError>> {
      auto meta = co_await c.get_message_headers(gmail_id);
      if (!meta) co_return std::unexpected(std::move(meta.error()));
      // A message without a payload gives an empty list and no error. A header name that occurs
      // several times stays as separate entries, in the order received.
      Headers out;
      if (meta->payload)
        for (auto& h : meta->payload->headers) out.emplace_back(std::move(h.name), std::move(h.value));
      co_return out;
    };
    auto headers = co_await gmail::auth_retry::with_auth_retry_value<Headers>(tokens, std::move(account_id),
                                                                              "message.headers", std::move(op));
    // This interface reports plain text, so the kind of Gmail error is lost to the caller here.
    if (!headers) co_return std::unexpected(headers.error().display());
    co_return std::move(*headers);
  }
  asio::awaitable<std::expected<std::string, SyncError>> fetch_message_raw(db::pool::PoolHandle pool,
                                                                           std::optional<platform::AppHandle> app,
                                                                           std::string account_id,
                                                                           std::string gmail_id) override {
    GmailApiSyncProvider provider(std::move(pool), app ? std::move(app) : app_);
    auto raw = co_await gmail_provider::fetch_message_raw(provider, std::move(account_id), std::move(gmail_id));
    co_return raw;
  }

 private:
  std::optional<platform::AppHandle> app_;
};

}  // namespace

// Hands each feature its Gmail implementation. The app handle is copied into every adapter, and
// without one the adapters are still installed and work with an empty handle.
void install_gmail_paths(std::optional<platform::AppHandle> app) {
  commands::mail::install_gmail_labels(std::make_shared<ProgramGmailLabels>(app));
  mail::op_queue::install_gmail_api(std::make_shared<RealGmailApi>(app));
  mail::outbox::GmailDraftsApi drafts = program_drafts_api(app);
  // Has to come before the next line, which moves the whole set away; here the delete function is
  // copied out of it.
  mail::outbox::install_gmail_draft_deleter(drafts.remove);
  mail::outbox::gmail_drafts_api() = std::move(drafts);
  // A reference to the shared set of calls, so the two assignments below change what housekeeping
  // uses and not a copy.
  auto& housekeeping = draft_housekeeping_calls();
  housekeeping.push_gmail_draft = [](db::pool::PoolHandle pool, std::string account_id,
                                     std::string message_id) -> asio::awaitable<std::expected<void, std::string>> {
    auto pushed = co_await mail::outbox::push_gmail_draft(std::move(pool), std::move(account_id), std::move(message_id));
    co_return pushed;
  };
  housekeeping.cleanup_sent_gmail_draft = [](db::pool::PoolHandle pool, std::string account_id, std::string message_id)
      -> asio::awaitable<std::expected<void, std::string>> {
    auto cleaned =
        co_await mail::outbox::cleanup_sent_gmail_draft(std::move(pool), std::move(account_id), std::move(message_id));
    co_return cleaned;
  };
  // Skipped without an app, which leaves whatever handle the send transport already has.
  if (app) mail::send_transport::set_gmail_send_app(*app);
  // After a send the account's pass (its history branch once a cursor exists) brings the server copy in, so the
  // sent row settles without waiting for the next round.
  mail::outbox::install_gmail_history_sync(
      [fallback = app](db::pool::PoolHandle pool, std::string account_id,
                       std::optional<platform::AppHandle> given) -> asio::awaitable<std::expected<void, std::string>> {
        GmailApiSyncProvider provider(std::move(pool), given ? std::move(given) : fallback);
        // Waits for the account's mail lock, so a request made during a running pass starts its
        // own pass after that one. The counts in the result are dropped, since the caller needs
        // just success or the error text.
        auto synced = co_await sync_account(provider, std::move(account_id));
        if (!synced) co_return std::unexpected(synced.error().text());
        co_return std::expected<void, std::string>{};
      });
  mail::reading::install_gmail_bodies(std::make_shared<ProgramGmailBodies>(app));
  // The compose window's sender menu lists the account's send-as addresses from the Gmail API.
  mail::send_as::gmail_listing::install(
      [app](db::pool::PoolHandle pool, std::string account_id)
          -> asio::awaitable<std::expected<std::vector<mail::send_as::GmailSendAsEntry>, gmail::GmailError>> {
        const auto tokens = stored_tokens(std::move(pool), app);
        auto listed = co_await gmail::send_as::list_send_as_with_retry(tokens, std::move(account_id));
        if (!listed) co_return std::unexpected(std::move(listed.error()));
        // Copies the entries field by field in the order Gmail listed them; an account with no
        // entries gives an empty list, not an error.
        std::vector<mail::send_as::GmailSendAsEntry> out;
        for (auto& entry : *listed)
          out.push_back({std::move(entry.send_as_email), std::move(entry.display_name), std::move(entry.signature),
                         entry.is_primary, entry.is_default, std::move(entry.verification_status)});
        co_return out;
      });
  commands::mail::install_gmail_raw_reader(
      [fallback = app](db::pool::PoolHandle pool, std::optional<platform::AppHandle> given, std::string account_id,
                       std::string gmail_id) -> asio::awaitable<std::expected<std::string, SyncError>> {
        GmailApiSyncProvider provider(std::move(pool), given ? std::move(given) : fallback);
        // The same read as ProgramGmailBodies offers, installed a second time for the mail
        // commands. No member hides the name here, so the free function is found without its
        // namespace.
        auto raw = co_await fetch_message_raw(provider, std::move(account_id), std::move(gmail_id));
        co_return raw;
      });
}

}  // namespace brimlet::sync::gmail_provider
