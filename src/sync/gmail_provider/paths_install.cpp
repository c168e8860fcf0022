#include "sync/gmail_provider/paths_install.h"

#include "commands/mail/gmail_labels.h"
#include "gmail/drafts.h"
#include "gmail/modify.h"
#include "mail/op_queue/gmail_api.h"
#include "mail/outbox/draft_cleanup.h"
#include "mail/outbox/gmail_draft_push.h"
#include "mail/send_transport/gmail_send_error.h"
#include "sync/gmail_provider/real_gmail_api.h"

namespace brimlet::sync::gmail_provider {
namespace {

using commands::mail::GmailLabels;
using gmail::auth_retry::stored_tokens;
using mail::send_transport::GmailSendError;

commands::mail::GmailLabel folder_label(gmail::GmailLabel label) {
  return {std::move(label.id), std::move(label.name), label.type.value_or(std::string())};
}

class ProgramGmailLabels final : public GmailLabels {
 public:
  explicit ProgramGmailLabels(std::optional<platform::AppHandle> app) : app_(std::move(app)) {}

  asio::awaitable<std::expected<commands::mail::GmailLabel, gmail::GmailError>> create_label(
      db::pool::PoolHandle pool, std::string account_id, std::string name) override {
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

mail::outbox::GmailDraft outbox_draft(gmail::GmailDraft draft) {
  return {std::move(draft.id), std::move(draft.message.id), std::move(draft.message.thread_id)};
}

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

}  // namespace

void install_gmail_paths(std::optional<platform::AppHandle> app) {
  commands::mail::install_gmail_labels(std::make_shared<ProgramGmailLabels>(app));
  mail::op_queue::install_gmail_api(std::make_shared<RealGmailApi>(app));
  mail::outbox::GmailDraftsApi drafts = program_drafts_api(app);
  mail::outbox::install_gmail_draft_deleter(drafts.remove);
  mail::outbox::gmail_drafts_api() = std::move(drafts);
  if (app) mail::send_transport::set_gmail_send_app(*app);
}

}  // namespace brimlet::sync::gmail_provider
