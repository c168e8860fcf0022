/*
 * Turns a compose request into rows of messages, message_bodies, attachments and message_bridge,
 * or rewrites most of them for a row that exists. insert_new_local_row first settles everything
 * that needs a lookup, the disk or decoding (thread, sender, folder, file sizes, image bytes) and
 * then writes all rows in one immediate transaction. apply_draft_content runs on a connection
 * whose transaction belongs to the caller, and replaces the attachment rows instead of comparing
 * them. Both paths share the small column helpers and insert_attachment_rows, so a given request
 * gets the same recipient, preview, priority and part values either way.
 */
#include "mail/outbox/draft_rows.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <vector>

#include "account/sender_name.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/compose/address.h"
#include "mail/compose/files.h"
#include "mail/compose/limits.h"
#include "mail/outbox/addresses.h"
#include "mail/storage/common.h"
#include "mail/storage/sync_state.h"
#include "mail/storage/threading.h"

namespace brimlet::mail::outbox {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::outbox";
constexpr std::size_t kPreviewChars = 200;

using compose::AddrEntry;
using compose::ComposeRequest;
using OptText = std::optional<std::string>;

// ordered_json keeps the keys in the order they are set, so email comes before name in the stored
// text. A missing name is written as an explicit null and the key is not left out.
nlohmann::ordered_json addr_json(const AddrEntry& entry) {
  nlohmann::ordered_json item;
  item["email"] = entry.email;
  item["name"] = entry.name ? nlohmann::ordered_json(*entry.name) : nlohmann::ordered_json(nullptr);
  return item;
}

// Compact JSON of the list; "[]" when it cannot be written (text that is not UTF-8).
std::string addr_list_text(const std::vector<AddrEntry>& list) {
  try {
    auto out = nlohmann::ordered_json::array();
    for (const auto& entry : list) out.push_back(addr_json(entry));
    return out.dump();
  } catch (const nlohmann::json::exception&) {
    return "[]";
  }
}

// Keeps two cases apart: an absent list gives no value, while a list that is present but empty
// gives "[]".
OptText opt_addr_list_text(const std::optional<std::vector<AddrEntry>>& list) {
  if (!list) return std::nullopt;
  return addr_list_text(*list);
}

// The sender is stored in the same shape as the recipients, as a JSON array with exactly one
// entry.
std::string from_addr_text(const std::string& email, const OptText& name) {
  return addr_list_text({AddrEntry{email, name}});
}

// The first characters (code points) of the text; a broken sequence counts by its lead bytes.
std::string preview_of(const std::string& text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The three bytes EA B0
    // 80 of one Hangul syllable count once, at EA, so a preview of 200 such syllables is 600 bytes
    // long.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The limit is tested at a lead byte before that byte is counted, so the cut falls right
    // before the 201st character and never inside one. A text of exactly 200 characters never gets
    // here and is returned whole.
    if (chars == kPreviewChars) return text.substr(0, i);
    ++chars;
  }
  return text;
}

// Normal priority is expressed as no value, so only high and low put a word in the column.
OptText priority_column(compose::MailPriority priority) {
  switch (priority) {
    case compose::MailPriority::high: return std::string("high");
    case compose::MailPriority::low: return std::string("low");
    case compose::MailPriority::normal: break;
  }
  return std::nullopt;
}

// An absent list and an empty one mean the same here. Inline images do not count: a message with
// pictures in its body and no files has has_attachments 0.
bool has_file_attachments(const ComposeRequest& request) {
  return request.attachments && !request.attachments->empty();
}

// A size that cannot be read becomes 0, so a missing file does not stop a new row from being
// saved. The rewrite path needs to tell failure from an empty file and therefore asks disk_files()
// itself.
std::int64_t disk_size(const std::string& path) {
  auto size = compose::disk_files().size(path);
  return size ? static_cast<std::int64_t>(*size) : 0;
}

// Pairs decoded bytes with the request entry they came from. The pointer leads into the request's
// inline_images, so that request must outlive this value and its list must not change meanwhile.
struct DecodedImage {
  const compose::InlineImageEntry* entry;
  std::string bytes;
};

// One image that does not decode fails the whole list, so a message is never stored with only some
// of its pictures. No list at all gives an empty result.
std::expected<std::vector<DecodedImage>, std::string> decode_images(const ComposeRequest& request) {
  std::vector<DecodedImage> out;
  if (!request.inline_images) return out;
  for (const auto& image : *request.inline_images) {
    auto bytes = compose::decode_inline_base64(image.base64);
    if (!bytes) return std::unexpected(bytes.error());
    out.push_back(DecodedImage{&image, std::move(*bytes)});
  }
  return out;
}

// File rows from part "1" on, then the images after them.
std::expected<void, std::string> insert_attachment_rows(db::Connection& conn, const std::string& message_id,
                                                        const ComposeRequest& request,
                                                        const std::vector<std::int64_t>& file_sizes,
                                                        const std::vector<DecodedImage>& images,
                                                        const std::string& now) {
  // One counter runs through both loops and is raised before use. Two files and one image get the
  // parts "1", "2" and "3".
  std::size_t part = 0;
  if (request.attachments) {
    for (std::size_t i = 0; i < request.attachments->size(); ++i) {
      const auto& file = (*request.attachments)[i];
      // A file row stores the path and no content, while an image row below stores its bytes as a
      // blob and no path. file_sizes is read by index, so it must hold one entry per attachment in
      // the request's order.
      auto inserted = db::execute(
          conn,
          db::Cached{
              "INSERT INTO attachments (id, message_id, filename, mime_type, size, part_id, is_inline, local_path, "
              "fetched, created_at) VALUES (?, ?, ?, ?, ?, ?, 0, ?, 1, ?)"},
          storage::new_id(), message_id, file.filename, file.mime_type.value_or("application/octet-stream"),
          file_sizes[i], std::to_string(++part), file.path, now);
      if (!inserted) return std::unexpected("error.mail.attachment_failed: " + inserted.error().text());
    }
  }
  for (const auto& image : images) {
    auto inserted = db::execute(conn,
                                db::Cached{"INSERT INTO attachments (id, message_id, filename, mime_type, size, "
                                           "part_id, content_id, is_inline, content, "
                                           "fetched, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?, 1, ?)"},
                                storage::new_id(), message_id, image.entry->filename, image.entry->mime_type,
                                static_cast<std::int64_t>(image.bytes.size()), std::to_string(++part),
                                image.entry->content_id, db::Blob{image.bytes}, now);
    if (!inserted) return std::unexpected("error.mail.attachment_failed: inline " + inserted.error().text());
  }
  return {};
}

struct Sender {
  std::string email;
  OptText name;
};

// The request's own sender wins. Without one, the account's email is used with the sender name
// setting, or with the account's display_name when there is no setting. The account row is read
// first in either case, so an unknown account id fails even when the request names a sender.
asio::awaitable<std::expected<Sender, std::string>> choose_sender(db::pool::PoolHandle pool,
                                                                  const std::string& account_id,
                                                                  const ComposeRequest& request) {
  std::string email, display_name;
  {
    // The connection lives only in this block, so it is given up before the sender name setting is
    // loaded through the same pool.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected("error.mail.outbox_failed: account " + conn.error().text());
    auto stmt = conn->get().prepare(db::Cached{"SELECT email, display_name FROM accounts WHERE id = ?"});
    if (!stmt) co_return std::unexpected("error.mail.outbox_failed: account " + stmt.error().text());
    stmt->bind_all(account_id);
    auto row = stmt->step();
    if (!row) co_return std::unexpected("error.mail.outbox_failed: account " + row.error().text());
    if (!*row) co_return std::unexpected("error.mail.outbox_failed: account no row for " + account_id);
    email = stmt->column_text(0);
    display_name = stmt->column_text(1);
  }
  auto chosen = effective_from(request);
  if (!chosen) co_return std::unexpected(chosen.error());
  if (*chosen) co_return Sender{(*chosen)->email, (*chosen)->name};
  auto setting = co_await account::sender_name::load_sender_name_setting(pool, account_id);
  co_return Sender{std::move(email), setting ? std::move(setting) : OptText(std::move(display_name))};
}

// A folder target is returned as it is, without a lookup. A draft goes to the account's existing
// drafts folder, and a local one is made only when none is found; the remaining rows go to the
// local outbox folder.
asio::awaitable<std::expected<std::string, std::string>> choose_folder(const NewRowTarget& target,
                                                                       db::pool::PoolHandle pool,
                                                                       const std::string& account_id, bool draft) {
  if (const auto* folder = std::get_if<FolderTarget>(&target)) co_return folder->folder_id;
  if (draft) {
    auto found = co_await storage::get_folder_id_by_type(pool, account_id, "drafts");
    if (!found) co_return std::unexpected(found.error());
    if (*found) co_return **found;
    auto local = co_await storage::ensure_local_folder(pool, account_id, "drafts", std::string(kLocalDraftsName));
    if (!local) co_return std::unexpected(local.error());
    co_return local->id;
  }
  auto outbox = co_await storage::ensure_local_folder(pool, account_id, "outbox", std::string(kLocalOutboxName));
  if (!outbox) co_return std::unexpected("error.mail.outbox_failed: " + outbox.error());
  co_return outbox->id;
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> insert_new_local_row(NewRowTarget target,
                                                                              db::pool::PoolHandle pool,
                                                                              std::string account_id,
                                                                              ComposeRequest request) {
  const auto* status_target = std::get_if<SyncStatusTarget>(&target);
  const bool new_draft = status_target && status_target->status == "draft";
  // A folder target has no status, so it counts as a draft without being a new one. Status "draft"
  // gives is_draft 1 and sync_status "draft"; another status gives is_draft 0 and that status; a
  // folder target gives is_draft 1 and "synced", which the check before a Gmail push passes over.
  const bool is_draft = !status_target || new_draft;
  const std::string sync_status = status_target ? status_target->status : std::string("synced");
  const std::string now = storage::now_text();
  const std::string row_id = storage::new_id();
  const std::string flags = is_draft ? R"(["Draft","Seen"])" : R"(["Seen"])";

  storage::ThreadKeys keys{std::nullopt, request.in_reply_to, request.references, request.subject};
  auto thread = co_await storage::resolve_thread_id(pool, account_id, keys);
  if (!thread) co_return std::unexpected(thread.error());
  // A message that matches no known thread starts its own, named by its row id. That is why row_id
  // is made before the lookup.
  const std::string thread_id = thread->empty() ? row_id : *thread;

  auto sender = co_await choose_sender(pool, account_id, request);
  if (!sender) co_return std::unexpected(sender.error());
  OptText header_id;
  // Only a new draft gets a header id here, and it is built from the sender's address, so the
  // sender has to be chosen first.
  if (new_draft) header_id = compose::generate_message_id(sender->email);

  auto folder = co_await choose_folder(target, pool, account_id, new_draft);
  if (!folder) co_return std::unexpected(folder.error());

  // Reading file sizes and decoding images happen before the transaction opens, so the database's
  // write lock is not held during that work and a bad image ends the call before anything is
  // written.
  std::vector<std::int64_t> file_sizes;
  if (request.attachments)
    for (const auto& file : *request.attachments) file_sizes.push_back(disk_size(file.path));
  auto images = decode_images(request);
  if (!images) co_return std::unexpected(images.error());

  // Each failure from here to the commit returns with the transaction uncommitted, which is what
  // keeps a half-written message out of the database.
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected("error.mail.outbox_failed: tx " + tx.error().text());
  auto& conn = tx->conn();
  // The literals among the placeholders are is_read 1, size 0, body_fetched 1 and priority_probed
  // 1; all else is bound in column order, so a new column has to be added at the same place in
  // both lists. The date and both timestamps share one `now`.
  auto inserted = db::execute(
      conn,
      db::Cached{
          "INSERT INTO messages (id, account_id, message_id, in_reply_to, references_, thread_id, subject, from_addr, "
          "from_name, to_addr, cc_addr, bcc_addr, date, flags, is_read, is_draft, has_attachments, preview, size, "
          "body_fetched, sync_status, created_at, updated_at, individual_send, priority, priority_probed) VALUES "
          "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, 0, 1, ?, ?, ?, ?, ?, 1)"},
      row_id, account_id, header_id, request.in_reply_to, request.references, thread_id, request.subject,
      from_addr_text(sender->email, sender->name), sender->name, addr_list_text(request.to_addr),
      opt_addr_list_text(request.cc_addr), opt_addr_list_text(request.bcc_addr), now, flags, is_draft ? 1 : 0,
      has_file_attachments(request) ? 1 : 0, preview_of(request.body_text), sync_status, now, now,
      request.individual_send ? 1 : 0, priority_column(request.priority));
  if (!inserted) co_return std::unexpected("error.mail.outbox_failed: " + inserted.error().text());
  if (request.references) {
    auto refs = storage::insert_message_references(conn, row_id, *request.references);
    if (!refs) co_return std::unexpected("error.mail.outbox_failed: " + refs.error());
  }
  auto body = db::execute(
      conn,
      db::Cached{"INSERT INTO message_bodies (id, message_id, html, text, is_loaded, created_at) VALUES (?, "
                 "?, ?, ?, 1, ?)"},
      storage::new_id(), row_id, request.body_html, request.body_text, now);
  if (!body) co_return std::unexpected("error.mail.outbox_failed: body " + body.error().text());
  auto files = insert_attachment_rows(conn, row_id, request, file_sizes, *images, now);
  if (!files) co_return std::unexpected(files.error());
  // The uid is NULL because the row was made locally and has no server uid yet. The flags text and
  // draft mark repeat those of the messages row, so the folder's view agrees with the message.
  // With OR IGNORE, a conflicting membership row is kept and counts as success.
  auto bridge =
      db::execute(conn,
                  db::Cached{"INSERT OR IGNORE INTO message_bridge (message_id, folder_id, uid, flags, is_read, "
                             "is_draft) VALUES (?, ?, NULL, ?, 1, ?)"},
                  row_id, *folder, flags, is_draft ? 1 : 0);
  if (!bridge) co_return std::unexpected("error.database.insert_failed: bridge " + bridge.error().text());
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected("error.mail.outbox_failed: commit " + committed.error().text());

  // Runs after the commit, so a failure is only logged: the message is already stored and the
  // caller still gets its id.
  auto badges = co_await storage::sync_state::refresh_folder_badges(pool, *folder);
  if (!badges)
    logging::warn(kTarget, "[Outbox] draft 저장 후 폴더 배지 갱신 실패 folder={}: {}", *folder, badges.error());
  co_return row_id;
}

// Content columns, body and attachments are replaced, while sync_status, flags, thread_id, the
// header message_id and the folder membership keep their values. An error can come after some
// statements have taken effect, so the caller must roll back rather than commit what is there.
std::expected<void, std::string> apply_draft_content(db::Connection& conn, const std::string& message_id,
                                                     const ComposeRequest& original, const std::string& now) {
  // `request` may refer to this object or to `original`, and the decoded images point into
  // whichever it is. It must therefore stay in scope to the end of the function.
  ComposeRequest deduped;
  const ComposeRequest& request = compose::with_deduped_inline_images(original, deduped);

  // Writing a new updated_at matters beyond display: the Gmail push compares it with the value it
  // read at its start, and so notices a save made while the push was running.
  auto updated = db::execute(
      conn,
      db::Cached{
          "UPDATE messages SET subject = ?, to_addr = ?, cc_addr = ?, bcc_addr = ?, in_reply_to = ?, references_ = ?, "
          "has_attachments = ?, preview = ?, date = ?, updated_at = ?, individual_send = ?, priority = ? WHERE id = ?"},
      request.subject, addr_list_text(request.to_addr), opt_addr_list_text(request.cc_addr),
      opt_addr_list_text(request.bcc_addr), request.in_reply_to, request.references,
      has_file_attachments(request) ? 1 : 0, preview_of(request.body_text), now, now, request.individual_send ? 1 : 0,
      priority_column(request.priority), message_id);
  if (!updated) return std::unexpected("error.mail.outbox_failed: update " + updated.error().text());

  // A request without a sender leaves the stored from_addr and from_name as they were; nothing is
  // derived from the account again.
  if (request.from) {
    auto chosen = effective_from(request);
    if (!chosen) return std::unexpected(chosen.error());
    auto from = db::execute(conn, db::Cached{"UPDATE messages SET from_addr = ?, from_name = ? WHERE id = ?"},
                            from_addr_text(request.from->email, request.from->name), request.from->name, message_id);
    if (!from) return std::unexpected("error.mail.outbox_failed: update from " + from.error().text());
  }

  auto body = db::execute(
      conn, db::Cached{"UPDATE message_bodies SET id = ?, html = ?, text = ?, is_loaded = 1 WHERE message_id = ?"},
      storage::new_id(), request.body_html, request.body_text, message_id);
  if (!body) return std::unexpected("error.mail.outbox_failed: body update " + body.error().text());
  // db::execute gives the number of rows changed, so 0 means the message had no body row yet and
  // one is inserted.
  if (*body == 0) {
    auto inserted =
        db::execute(conn,
                    db::Cached{"INSERT INTO message_bodies (id, message_id, html, text, is_loaded, created_at) "
                               "VALUES (?, ?, ?, ?, 1, ?)"},
                    storage::new_id(), message_id, request.body_html, request.body_text, now);
    if (!inserted) return std::unexpected("error.mail.outbox_failed: body insert " + inserted.error().text());
  }

  // A file that vanished since the last save keeps the size recorded for its path.
  std::map<std::string, std::int64_t> recorded;
  {
    // Has to run before the DELETE below, which removes the rows it reads. If a path was saved
    // with 5000 bytes and the file is now gone, the new row still says 5000; a path without a
    // recorded size gets 0.
    auto stmt = conn.prepare(db::Cached{
        "SELECT local_path, size FROM attachments WHERE message_id = ? AND is_inline = 0 AND local_path IS NOT NULL "
        "AND size > 0"});
    if (!stmt) return std::unexpected("error.mail.attachment_failed: prev size " + stmt.error().text());
    stmt->bind_all(message_id);
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected("error.mail.attachment_failed: prev size " + row.error().text());
      if (!*row) break;
      recorded[stmt->column_text(0)] = stmt->column_int(1);
    }
  }
  // All attachment rows go, inline ones included, and are inserted afresh, so part numbers start
  // at "1" again and each row gets a new id.
  auto cleared = db::execute(conn, db::Cached{"DELETE FROM attachments WHERE message_id = ?"}, message_id);
  if (!cleared) return std::unexpected("error.mail.attachment_failed: clear " + cleared.error().text());

  std::vector<std::int64_t> file_sizes;
  if (request.attachments) {
    for (const auto& file : *request.attachments) {
      auto size = compose::disk_files().size(file.path);
      auto previous = recorded.find(file.path);
      // A size that can be read wins even when it is 0: a file emptied since the last save is
      // recorded as 0, not with its old size.
      file_sizes.push_back(size ? static_cast<std::int64_t>(*size)
                                : previous != recorded.end() ? previous->second : 0);
    }
  }
  auto images = decode_images(request);
  if (!images) return std::unexpected(images.error());
  return insert_attachment_rows(conn, message_id, request, file_sizes, *images, now);
}

// Any one of the three signs is enough. An entry with is_draft 0 still counts while it carries a
// gmail_draft_id. The outer EXISTS turns a missing row into false instead of an empty result.
std::expected<bool, std::string> is_server_draft(db::Connection& conn, const std::string& message_id) {
  auto found = db::query_bool(
      conn,
      db::Cached{
          "SELECT EXISTS (SELECT 1 FROM messages m WHERE m.id = ? AND (m.is_draft = 1 OR m.gmail_draft_id IS NOT NULL "
          "OR "
          "EXISTS (SELECT 1 FROM message_bridge b JOIN folders f ON f.id = b.folder_id WHERE b.message_id = m.id AND "
          "f.folder_type = 'drafts')))"},
      message_id);
  if (!found) return std::unexpected("error.mail.outbox_failed: server draft " + found.error().text());
  return *found;
}

}  // namespace brimlet::mail::outbox
