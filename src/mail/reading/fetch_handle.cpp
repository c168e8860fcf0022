/*
 * Finds where a message's server copy lives and carries out the downloads that depend on it.
 * `message_fetch_handle` chooses between a Gmail id and an IMAP folder with UID, and both download
 * functions branch on that choice. `write_guard` then turns the same handle into the condition for
 * storing the result, so it has to receive the handle the download used. Gmail calls go through a
 * shared source in a mutex-guarded slot, which each download copies out before it starts.
 */
#include "mail/reading/fetch_handle.h"

#include <mutex>

#include "db/sqlite.h"

namespace brimlet::mail::reading {
namespace {

// `fetch_message_raw` is not overridden, so a raw download through this class ends in the base
// class default, with the same connection error as a body download.
class UnavailableGmailBodies final : public GmailBodySource {
 public:
  asio::awaitable<std::expected<FetchBodyResult, SyncError>> fetch_message_body(db::pool::PoolHandle,
                                                                               std::optional<platform::AppHandle>,
                                                                               std::string, std::string) override {
    co_return std::unexpected(SyncError::connection("gmail synchroniser not available"));
  }
  asio::awaitable<std::expected<std::vector<std::pair<std::string, std::string>>, std::string>> message_headers(
      db::pool::PoolHandle, std::string, std::string) override {
    co_return std::unexpected(std::string("gmail client not available"));
  }
};

std::mutex& gmail_mutex() {
  static std::mutex m;
  return m;
}
// Returns the slot itself, so `gmail_mutex` must be held while the reference is used. The default
// is built on the first call.
std::shared_ptr<GmailBodySource>& gmail_slot() {
  static std::shared_ptr<GmailBodySource> slot = unavailable_gmail_bodies();
  return slot;
}

}  // namespace

// Having a body here instead of being pure lets a source implement just the two other calls; its
// raw downloads then fail with an ordinary error value.
asio::awaitable<std::expected<std::string, SyncError>> GmailBodySource::fetch_message_raw(
    db::pool::PoolHandle, std::optional<platform::AppHandle>, std::string, std::string) {
  co_return std::unexpected(SyncError::connection("gmail synchroniser not available"));
}

std::shared_ptr<GmailBodySource> unavailable_gmail_bodies() { return std::make_shared<UnavailableGmailBodies>(); }

void install_gmail_bodies(std::shared_ptr<GmailBodySource> source) {
  std::lock_guard lock(gmail_mutex());
  // Null becomes the failing default, so the slot stays non-null and downloads can call through it
  // unchecked.
  gmail_slot() = source ? std::move(source) : unavailable_gmail_bodies();
}

std::shared_ptr<GmailBodySource> installed_gmail_bodies() {
  std::lock_guard lock(gmail_mutex());
  return gmail_slot();
}

// No connection, a failed statement, a missing row and a NULL column all give the same empty
// result. For `message_fetch_handle` this means that a database failure makes it go on to the IMAP
// membership.
asio::awaitable<std::optional<std::string>> stored_gmail_id(db::pool::PoolHandle pool, std::string message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::nullopt;
  auto stmt = conn->get().prepare(db::Cached{"SELECT remote_id FROM messages WHERE id = ?"});
  if (!stmt) co_return std::nullopt;
  stmt->bind_all(message_id);
  auto row = stmt->step();
  // The outer test catches a failed step, the inner one a query that found no row.
  if (!row || !*row) co_return std::nullopt;
  co_return stmt->column_optional_text(0);
}

asio::awaitable<std::optional<MessageFetchHandle>> message_fetch_handle(db::pool::PoolHandle pool,
                                                                        storage::MessageDetail detail) {
  // Asked first, so a message with both a Gmail id and a folder membership is downloaded from
  // Gmail.
  auto gmail = co_await stored_gmail_id(pool, detail.message.id);
  if (gmail) co_return MessageFetchHandle(GmailHandle{std::move(*gmail)});
  const auto& m = detail.message;
  // The range test has to come before the narrowing cast: 4294967295 still fits, but 4294967296
  // would wrap to 0 and name a different UID. A UID out of range counts as having no server copy.
  if (m.folder_id && m.uid && *m.uid >= 0 && *m.uid <= 0xffffffffLL)
    co_return MessageFetchHandle(ImapHandle{*m.folder_id, static_cast<std::uint32_t>(*m.uid)});
  co_return std::nullopt;
}

asio::awaitable<std::expected<FetchBodyResult, SyncError>> fetch_by_handle(db::pool::PoolHandle pool,
                                                                           std::optional<platform::AppHandle> app,
                                                                           std::string account_id,
                                                                           std::string message_id,
                                                                           MessageFetchHandle handle) {
  // The variant has two alternatives, so once this branch is passed the handle holds a Gmail id
  // and the `std::get` below finds it.
  if (auto* imap = std::get_if<ImapHandle>(&handle)) {
    auto fetched = co_await sync::imap_provider::fetch_body_with_attachments(std::move(pool), std::move(account_id),
                                                                            imap->folder_id, imap->uid,
                                                                            std::move(message_id));
    co_return fetched;
  }
  // The local shared pointer keeps the source alive while the coroutine is suspended, even if
  // another one is installed in the meantime. `message_id` plays no part on this path; the Gmail
  // id alone names the message.
  auto source = installed_gmail_bodies();
  auto fetched = co_await source->fetch_message_body(std::move(pool), std::move(app), std::move(account_id),
                                                     std::get<GmailHandle>(handle).gmail_id);
  co_return fetched;
}

asio::awaitable<std::expected<RawFetched, SyncError>> fetch_message_raw_bytes(db::pool::PoolHandle pool,
                                                                              std::string account_id,
                                                                              MessageFetchHandle handle,
                                                                              std::optional<platform::AppHandle> app) {
  if (auto* imap = std::get_if<ImapHandle>(&handle)) {
    auto fetched = co_await sync::imap_provider::fetch_message_raw_full_with_generation(
        std::move(pool), std::move(account_id), imap->folder_id, imap->uid);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    // The second half of the pair is the folder generation, passed on so that the caller can tell
    // which numbering the UID belonged to.
    co_return RawFetched{std::move(fetched->first), fetched->second};
  }
  auto source = installed_gmail_bodies();
  auto raw = co_await source->fetch_message_raw(std::move(pool), std::move(app), std::move(account_id),
                                                std::get<GmailHandle>(handle).gmail_id);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  // A Gmail id is not tied to a folder's numbering, so there is no generation to report.
  co_return RawFetched{std::move(*raw), std::nullopt};
}

// Checks nothing itself; it only packs the conditions that the storage write is given.
storage::ServerWriteGuard write_guard(const MessageFetchHandle& handle, std::optional<std::string> expected_body_id,
                                      const FetchBodyResult& fetched) {
  if (auto* gmail = std::get_if<GmailHandle>(&handle))
    return storage::RemoteIdGuard{std::move(expected_body_id), gmail->gmail_id};
  const auto& imap = std::get<ImapHandle>(handle);
  // A generation the download did not report stays empty instead of turning into 0, which would
  // look like a real value.
  std::optional<std::int64_t> generation;
  if (fetched.uid_validity) generation = *fetched.uid_validity;
  return storage::BridgeGuard{std::move(expected_body_id), imap.folder_id, imap.uid, generation};
}

error::IpcError body_fetch_error(const SyncError& error) {
  const std::string text = error.text();
  // Searches within the text instead of comparing all of it, so the code is recognised with other
  // words around it: "fetch: error.sync.stale_uid" still gives not found.
  if (text.find("error.sync.stale_uid") != std::string::npos) return error::IpcError::not_found("error.mail.not_found");
  return error::IpcError::network_with_detail("error.mail.body_fetch_failed", text);
}

}  // namespace brimlet::mail::reading
