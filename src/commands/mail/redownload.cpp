// Redownload of a stored message. The body-fetch slot keeps it apart from a first open of the same message; the
// replacement's first statement checks that the message is still where the download found it, so a message that
// moved, changed generation or got another body meanwhile is left alone.
#include "commands/mail/redownload.h"

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/areas.h"
#include "logging/log.h"
#include "mail/compose/request.h"
#include "mail/inline/disk.h"
#include "mail/inline/persist.h"
#include "mail/reading/body_fetch_slot.h"
#include "mail/reading/cache_cleanup.h"
#include "mail/storage/common.h"
#include "mail/storage/redownload.h"
#include "mime_parser/mail/parser.h"
#include "mime_parser/mail/text_util.h"
#include "platform/change_events.h"
#include "sync/body_priority.h"
#include "sync/imap_provider/header_save.h"

namespace brimlet::commands::mail {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";
using error::IpcError;
namespace store = brimlet::mail::storage;
namespace reading = brimlet::mail::reading;
using Result = std::expected<std::string, IpcError>;

std::string message_id_key(std::string_view id) {
  return mime_parser::mail::ascii_lower_str(brimlet::mail::compose::normalize_message_id(id));
}

// Logs the refusal and puts the reason behind a fixed prefix in the error detail, so "draft"
// becomes "redownload_unsupported: draft". The missing-handle case in redownload_message_with
// builds the same prefix by hand, so a change to the prefix has to be made in both places.
IpcError refused(const std::string& message_id, std::string_view reason) {
  logging::info(kTarget, "[redownload] msg={} 거부({})", message_id, reason);
  return IpcError::validation_with_detail("error.mail.fetch_failed", "redownload_unsupported: " + std::string(reason));
}

// Builds the condition a storage write is made under. redownload_message_with calls it twice with
// the same handle: first with the body id read before the download, then with the id of the body
// just written. An empty body_id stands for a message that had no stored body. The generation
// matters for IMAP alone; the Gmail branch drops it.
store::ServerWriteGuard guard_of(const reading::MessageFetchHandle& handle, std::optional<std::string> body_id,
                                 std::optional<std::uint32_t> generation) {
  if (const auto* gmail = std::get_if<reading::GmailHandle>(&handle))
    return store::RemoteIdGuard{std::move(body_id), gmail->gmail_id};
  const auto& imap = std::get<reading::ImapHandle>(handle);
  std::optional<std::int64_t> gen;
  // Widened from 32 to 64 bits. An unknown generation stays empty instead of becoming 0, because
  // redownload_message_with tests for the empty value and then stores nothing.
  if (generation) gen = *generation;
  return store::BridgeGuard{std::move(body_id), imap.folder_id, imap.uid, gen};
}

// Copies what it needs and leaves `parsed` whole, since the caller still moves the inline images
// out of it after the replacement is stored. The body gets a new id here, which later tells the
// new body from the one it replaced.
store::redownload::Replacement replacement_of(const mime_parser::mail::ParsedMessage& parsed) {
  store::redownload::Replacement r;
  r.body_id = store::new_id();
  r.now = store::now_text();
  r.html = store::cap_body(parsed.body_html);
  r.text = store::cap_body(parsed.body_text);
  const auto& h = parsed.header;
  r.subject = h.subject;
  r.from_addr = h.from_addr;
  r.from_name = h.from_name;
  r.to_addr = h.to_addr;
  r.cc_addr = h.cc_addr;
  r.bcc_addr = h.bcc_addr;
  r.reply_to = h.reply_to;
  r.preview = mime_parser::mail::preview_from_body_parts(parsed.body_text, parsed.body_html).value_or("");
  r.has_attachments = h.has_attachments;
  r.invite_type = h.invite_type;
  r.priority = h.priority;
  r.auth_results = h.auth_results;
  // The upper bound is applied while the value is still unsigned; a size above INT64_MAX cast
  // directly would come out negative.
  r.size = static_cast<std::int64_t>(std::min<std::uint64_t>(h.size, INT64_MAX));
  r.attachments = sync::imap_provider::headers::to_store_attachments(h.attachments);
  return r;
}

// Files for the inline images under the new body's guard; the references count as resolved only when all landed.
asio::awaitable<void> settle_inline(db::pool::PoolHandle pool, const std::filesystem::path& root,
                                    const std::string& message_id,
                                    std::vector<mime_parser::mail::InlineImageData> images,
                                    store::ServerWriteGuard guard) {
  // Taken before the vector is moved into the call below; the failure branch still needs the
  // number.
  const auto count = images.size();
  auto persisted = co_await brimlet::mail::inline_images::persist_inline_images(pool, root, message_id,
                                                                               std::move(images), guard, std::nullopt);
  std::uint64_t failed = 0;
  if (!persisted) {
    logging::warn(kTarget, "[redownload] 인라인 정착 실패 msg={}: {}", message_id, persisted.error());
    // An error of the whole call counts every image as failed, and at least one: with no images
    // and an error, max(0, 1) gives 1, so the mark below is still withheld.
    failed = std::max<std::uint64_t>(count, 1);
  } else {
    failed = *persisted;
  }
  if (failed > 0) {
    logging::warn(kTarget, "[redownload] msg={} 인라인 {}건 저장 실패 — cid 표식 보류", message_id, failed);
    co_return;
  }
  // Also reached when there were no images and the call succeeded, as failed is then 0. A failure
  // here is logged and not returned, because the new body is already stored and the redownload
  // itself has succeeded.
  auto marked = co_await store::mark_cid_resolved(pool, message_id, guard);
  if (!marked) logging::warn(kTarget, "[redownload] cid_resolved 표식 실패 msg={}: {}", message_id, marked.error());
}

}  // namespace

// The returned lambda is a coroutine that reads pool and app from its closure, so the RawFetch
// object has to outlive the awaited call. redownload_message_with meets this by holding it as its
// own by-value parameter.
RawFetch server_raw_fetch(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app) {
  return [pool, app](std::string account_id, reading::MessageFetchHandle handle)
             -> asio::awaitable<std::expected<reading::RawFetched, sync::provider::SyncError>> {
    auto fetched = co_await reading::fetch_message_raw_bytes(pool, std::move(account_id), std::move(handle), app);
    co_return fetched;
  };
}

// Looks for the markers anywhere in the text, so one wrapped in a longer message still counts:
// "fetch: error.sync.stale_uid" gives not-found, while a text with none of the three gives the
// network error. Changing the wording of those errors elsewhere changes the result here.
IpcError redownload_fetch_error(const sync::provider::SyncError& error) {
  const std::string text = error.text();
  for (std::string_view gone : {"error.mail.not_found", "error.sync.stale_uid", "gmail.not_found"})
    if (text.find(gone) != std::string::npos) return IpcError::not_found_with_detail("error.mail.not_found", text);
  return IpcError::network_with_detail("error.mail.fetch_failed", text);
}

// Works in a fixed order: take the slot, read the row, refuse what cannot be downloaded, fetch,
// check the parsed result, replace, then tidy the files. The stored message is not touched until
// the replacement, so an error before that point leaves its old content in place.
asio::awaitable<Result> redownload_message_with(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                std::filesystem::path data_root, std::string message_id,
                                                RawFetch fetch) {
  (void)app;
  // Taken before the row is read and held in the coroutine frame until the return, so it also
  // covers the attachment cleanup and the inline files at the end.
  auto slot = co_await reading::acquire_body_fetch_slot(message_id);
  auto detail = co_await store::get_message_detail(pool, message_id);
  if (!detail) co_return std::unexpected(std::move(detail.error()));
  // A reference into `detail`, which has to stay alive and unmoved to the last line, where the
  // account id is returned from it.
  const auto& m = detail->message;

  if (m.is_draft) co_return std::unexpected(refused(message_id, "draft"));
  if (m.sync_status != "synced") co_return std::unexpected(refused(message_id, "not_synced"));
  auto local = co_await store::redownload::in_folder_without_server_copy(pool, message_id);
  if (!local) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", local.error()));
  if (*local) co_return std::unexpected(refused(message_id, "drafts_outbox_or_local_folder"));

  auto handle = co_await reading::message_fetch_handle(pool, *detail);
  if (!handle)
    co_return std::unexpected(
        IpcError::validation_with_detail("error.mail.fetch_failed", "redownload_unsupported: no_server_handle"));
  // The body as it was before the download. It goes into the guard, which is how the replacement
  // can tell that another body was stored meanwhile.
  std::optional<std::string> body_id = detail->body ? std::optional<std::string>(detail->body->id) : std::nullopt;

  // Background body downloads of the account yield while the user waits for this one.
  std::optional<sync::body_priority::ForegroundGuard> foreground;
  // Set for IMAP handles; for Gmail it stays empty and the reset further down does nothing.
  if (std::holds_alternative<reading::ImapHandle>(*handle)) foreground.emplace(sync::body_priority::foreground(m.account_id));

  // The handle is passed as a copy, since guard_of reads it again twice after the download.
  auto fetched = co_await fetch(m.account_id, *handle);
  if (!fetched) co_return std::unexpected(redownload_fetch_error(fetched.error()));

  auto parsed = mime_parser::mail::parse_all_with(fetched->bytes);
  const auto& h = parsed.header;
  // Compared when both sides have an id; if either lacks one, the download is accepted on its
  // handle alone. A mismatch means the handle led to a different message, whose content must not
  // replace this one.
  if (h.message_id && m.message_id && message_id_key(*h.message_id) != message_id_key(*m.message_id)) {
    logging::warn(kTarget, "[redownload] msg={} 원문 Message-ID 불일치 — 저장하지 않음", message_id);
    co_return std::unexpected(IpcError::not_found_with_detail("error.mail.not_found", "redownload: Message-ID mismatch"));
  }
  // Parsing returns a result and no error, so bytes that yield neither an id, a subject, a sender
  // nor a body are treated as unreadable. Without this stop, the stored content would be replaced
  // with nothing.
  if (!h.message_id && !h.subject && !h.from_addr && !parsed.body_html && !parsed.body_text)
    co_return std::unexpected(IpcError::internal_with_detail("error.mail.fetch_failed", "redownload: unparseable raw"));
  // Created before the database is changed, so a directory that cannot be made ends the command
  // while the stored message is still as it was.
  if (!parsed.inline_images.empty()) {
    auto dir = brimlet::mail::inline_images::ensure_inline_dir(data_root, message_id);
    if (!dir) co_return std::unexpected(IpcError::internal_with_detail("error.mail.fetch_failed", dir.error()));
  }

  auto replacement = replacement_of(parsed);
  // Read before the replacement is moved away; the closing log line needs it.
  const auto attachment_count = replacement.attachments.size();
  const auto guard = guard_of(*handle, body_id, fetched->generation);
  std::string skipped;
  std::string new_body;
  const auto* bridge = std::get_if<store::BridgeGuard>(&guard);
  // An IMAP guard without a generation cannot show that the uid still names the same message, so
  // no write is tried and the caller gets not-found. For a Gmail guard `bridge` is null and the
  // replacement goes ahead.
  if (bridge && !bridge->uid_validity) {
    skipped = "server_gen_unknown";
  } else {
    auto replaced = co_await store::redownload::replace_from_raw(pool, message_id, std::move(replacement), guard);
    if (!replaced) co_return std::unexpected(IpcError::database_with_detail("error.mail.fetch_failed", replaced.error()));
    // A skip is an ordinary outcome of the replacement, not a database error. From here on a
    // non-empty `skipped` means nothing was stored, so a reason must not be empty.
    if (auto* skip = std::get_if<store::BodySkipped>(&*replaced)) skipped = skip->reason;
    else new_body = std::get<store::BodyWritten>(*replaced).body_id;
  }
  // Ended here so that background downloads can resume without waiting for the cache cleanup and
  // the inline files.
  foreground.reset();
  if (!skipped.empty()) {
    logging::info(kTarget, "[redownload] msg={} 저장 생략({}) — 받는 사이 대상이 바뀜", message_id, skipped);
    co_return std::unexpected(IpcError::not_found_with_detail("error.mail.not_found", "redownload guard: " + skipped));
  }

  // Runs after the replacement is known to be written; a skipped or failed one returns earlier and
  // keeps the cached attachments.
  co_await reading::clear_attachment_cache(pool, data_root, message_id);
  const auto inline_count = parsed.inline_images.size();
  // The first guard names the body that has just been replaced, so the inline step needs one built
  // on the new id.
  auto written = guard_of(*handle, new_body, fetched->generation);
  co_await settle_inline(pool, data_root, message_id, std::move(parsed.inline_images), std::move(written));
  logging::info(kTarget, "[redownload] 완료 msg={} attachments={} inline={}", message_id, attachment_count,
                inline_count);
  co_return m.account_id;
}

// Looks up the data root first, so a missing root ends the command before any slot or download.
// The account id returned by the inner call is used to address the change event; the caller of
// this function gets no value.
asio::awaitable<std::expected<void, IpcError>> redownload_message_with_context(db::pool::PoolHandle pool,
                                                                              std::optional<platform::AppHandle> app,
                                                                              std::string message_id,
                                                                              DataRootLookup data_root, RawFetch fetch) {
  logging::debug(kTarget, "[IPC redownload_message] message_id={}", message_id);
  auto root = data_root();
  if (!root)
    co_return std::unexpected(
        IpcError::internal_with_detail("error.mail.fetch_failed", "error.internal: data root not initialized"));
  auto account = co_await redownload_message_with(pool, app, *root, message_id, std::move(fetch));
  if (!account) co_return std::unexpected(std::move(account.error()));
  if (app) platform::emit_scoped_on_handle_with(*app, "mail", *account, nlohmann::json{{"message_id", message_id}});
  co_return std::expected<void, IpcError>{};
}

}  // namespace brimlet::commands::mail

namespace brimlet::commands {

// Supplies the real download and the process-wide data root to a command that takes both as
// parameters. Success is answered with JSON null, and the changed content has to be read by a
// separate call.
void register_mail_redownload(Registry& registry) {
  registry.add_async(
      "redownload_message", {required("messageId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        std::optional<platform::AppHandle> app = call.app;
        auto fetch = mail::server_raw_fetch(call.state->pool, app);
        auto done = co_await mail::redownload_message_with_context(call.state->pool, app, args.string("messageId"),
                                                                   mail::process_data_root(), std::move(fetch));
        if (!done) co_return fail(done.error());
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);
}

}  // namespace brimlet::commands
