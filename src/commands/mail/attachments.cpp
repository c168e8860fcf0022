// A message's attachments as the reading view lists them, and one attachment made available as a local file.
// Both are thin: the rows come from the mail store, the file from the attachment download cache.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/mail/compose_grants.h"
#include "commands/mail/reading.h"
#include "logging/log.h"
#include "mail/reading/body_fetch_slot.h"
#include "mail/storage/attachment_list.h"

#include <sys/stat.h>

#include "db/sqlite.h"

namespace brimlet::commands {
namespace mail {
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";
}  // namespace

// The wait must come before the query, or a message opened for the first time could be listed with
// rows missing. Both steps go by the same message id, and a storage error is passed on under its
// own key.
asio::awaitable<std::expected<std::vector<brimlet::mail::storage::Attachment>, error::IpcError>>
list_attachments_with_context(db::pool::PoolHandle pool, std::string message_id) {
  logging::debug(kTarget, "[IPC list_attachments] message_id={}", message_id);
  // A first open that answered already may still be writing the rows.
  co_await brimlet::mail::reading::wait_for_body_write(message_id);
  auto rows = co_await brimlet::mail::storage::list_attachments(std::move(pool), message_id);
  if (!rows) co_return std::unexpected(error::IpcError::from_keyed(std::move(rows.error())));
  co_return std::move(*rows);
}

// The cache is held by value, so this coroutine keeps it alive while the download is suspended,
// even if its other owners let go of it meanwhile.
asio::awaitable<std::expected<std::string, error::IpcError>> download_attachment_with_context(
    db::pool::PoolHandle pool, std::string attachment_id,
    std::shared_ptr<brimlet::mail::reading::AttachmentCache> cache) {
  logging::debug(kTarget, "[IPC download_attachment] attachment_id={}", attachment_id);
  auto path = co_await cache->fetch_and_cache_attachment(std::move(pool), std::move(attachment_id));
  co_return path;
}

// An unknown attachment and one with no saved path both give an empty optional; only a database
// failure is an error. The stored path is returned as it stands, without a check that the file
// still exists.
asio::awaitable<std::expected<std::optional<std::string>, error::IpcError>> get_attachment_saved_path(
    db::pool::PoolHandle pool, std::string attachment_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
  auto stmt = conn->get().prepare("SELECT saved_path FROM attachments WHERE id = ?");
  if (!stmt) co_return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed", stmt.error().text()));
  stmt->bind_all(attachment_id);
  auto row = stmt->step();
  // Two separate questions: the outer test is whether the query ran, the next one whether it found
  // a row.
  if (!row) co_return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed", row.error().text()));
  if (!*row) co_return std::optional<std::string>();
  co_return stmt->column_optional_text(0);
}

// Only an absolute path naming an existing regular file (through a link is fine) that the program itself saved
// is remembered: the viewer later selects that file in the file manager, and a page must not make it show (or
// hand an opener) any other file.
asio::awaitable<std::expected<void, error::IpcError>> set_attachment_saved_path(
    db::pool::PoolHandle pool, std::string attachment_id, std::optional<std::string> saved_path) {
  // No path means the remembered one is to be cleared, which needs none of these file checks.
  if (saved_path) {
    struct stat st {};
    // The order matters: front() may not be called on an empty string, and the leading '/' is
    // required before stat, which would resolve "docs/a.pdf" against the working directory. stat
    // follows links, so a link to a regular file passes and a folder does not.
    const bool usable = !saved_path->empty() && saved_path->front() == '/' &&
                        ::stat(saved_path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!usable) {
      logging::warn(kTarget, "[set_attachment_saved_path] refused: not a file at an absolute path");
      co_return std::unexpected(error::IpcError::validation("error.file.write_failed"));
    }
    // The comparison is made on the resolved file, so another spelling of a saved file's path
    // passes too. What gets stored below is the path as given, not the resolved one.
    if (!is_saved_file(std::filesystem::path(*saved_path))) {
      logging::warn(kTarget, "[set_attachment_saved_path] refused: not a file the program saved");
      co_return std::unexpected(error::IpcError::validation("error.file.write_failed"));
    }
  }
  // Taken only after the checks, so a refused path never occupies a pooled connection.
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
  auto stmt = conn->get().prepare("UPDATE attachments SET saved_path = ? WHERE id = ?");
  if (!stmt) co_return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed", stmt.error().text()));
  // Clearing binds an explicit NULL rather than an empty string, which get_attachment_saved_path
  // would hand back as a path.
  if (saved_path) stmt->bind(1, *saved_path);
  else stmt->bind(1, db::Null{});
  stmt->bind(2, attachment_id);
  // Success means the statement ran, not that a row changed: an id that matches nothing is no
  // error here.
  auto done = stmt->run();
  if (!done) co_return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed", done.error().text()));
  co_return std::expected<void, error::IpcError>{};
}

}  // namespace mail

// Each handler unpacks its arguments, awaits one function of the mail namespace and turns the
// result into JSON or a failure. The rules live in those functions, so other callers of them get
// the same checks.
void register_mail_attachments(Registry& registry) {
  registry.add_async(
      "list_attachments", {required("messageId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto rows = co_await mail::list_attachments_with_context(call.state->pool, args.string("messageId"));
        if (!rows) co_return fail(rows.error());
        // Made an array from the start, so a message without attachments answers [] and not null.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& row : *rows) {
          nlohmann::ordered_json item;
          to_json(item, row);
          out.push_back(std::move(item));
        }
        co_return out;
      },
      Needs::state);
  registry.add_async(
      "download_attachment", {required("attachmentId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // Looked up on each call rather than at registration, so the handler uses whichever cache
        // is installed when the request arrives.
        auto cache = brimlet::mail::reading::installed_attachment_cache();
        auto path = co_await mail::download_attachment_with_context(call.state->pool, args.string("attachmentId"),
                                                                    std::move(cache));
        if (!path) co_return fail(path.error());
        co_return nlohmann::ordered_json(*path);
      },
      Needs::state);
  registry.add_async(
      "get_attachment_saved_path", {required("attachmentId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto saved = co_await mail::get_attachment_saved_path(call.state->pool, args.string("attachmentId"));
        if (!saved) co_return fail(saved.error());
        // The page gets null both for an unknown attachment and for one never saved, and cannot
        // tell them apart.
        co_return *saved ? nlohmann::ordered_json(**saved) : nlohmann::ordered_json(nullptr);
      },
      Needs::state);
  registry.add_async(
      "set_attachment_saved_path", {required("attachmentId", ArgType::string), optional("savedPath", ArgType::path)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // Leaving out savedPath gives an empty optional, which clears the remembered path.
        auto done = co_await mail::set_attachment_saved_path(call.state->pool, args.string("attachmentId"),
                                                             args.opt_string("savedPath"));
        if (!done) co_return fail(done.error());
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);
}

}  // namespace brimlet::commands
