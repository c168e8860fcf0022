/*
 * Rebuilds a compose request over one connection from three reads: the message row, its body and
 * its attachments. Only the message row is required; without a body or attachments the matching
 * fields keep their defaults. Any database error ends the load, so a partly filled request is
 * never returned.
 */
#include "mail/outbox/load_request.h"

#include "mail/outbox/addresses.h"
#include "mail/smtp_client/protocol.h"

namespace brimlet::mail::outbox {
namespace {

// Leaves Cc and Bcc absent instead of present but empty.
std::optional<std::vector<compose::AddrEntry>> non_empty(std::vector<compose::AddrEntry> list) {
  if (list.empty()) return std::nullopt;
  return list;
}

}  // namespace

asio::awaitable<std::expected<compose::ComposeRequest, std::string>> load_compose_request(db::pool::PoolHandle pool,
                                                                                         std::string message_id) {
  using Fail = std::unexpected<std::string>;
  auto conn = co_await pool->acquire();
  if (!conn) co_return Fail("error.mail.outbox_failed: load req " + conn.error().text());
  auto& c = conn->get();

  compose::ComposeRequest request;
  {
    auto stmt = c.prepare(
        "SELECT subject, to_addr, cc_addr, bcc_addr, in_reply_to, references_, individual_send, priority "
        "FROM messages WHERE id = ?");
    if (!stmt) co_return Fail("error.mail.outbox_failed: load req " + stmt.error().text());
    stmt->bind_all(message_id);
    auto row = stmt->step();
    if (!row) co_return Fail("error.mail.outbox_failed: load req " + row.error().text());
    // The step has two layers: the outer one failing is a database error, an inner false means
    // that no row has this id.
    if (!*row) co_return Fail("error.mail.not_found: id=" + message_id);
    request.subject = stmt->column_optional_text(0).value_or("");
    request.to_addr = parse_addr_json(stmt->column_optional_text(1));
    request.cc_addr = non_empty(parse_addr_json(stmt->column_optional_text(2)));
    request.bcc_addr = non_empty(parse_addr_json(stmt->column_optional_text(3)));
    request.in_reply_to = stmt->column_optional_text(4);
    request.references = stmt->column_optional_text(5);
    // NULL counts as off, any value other than 0 as on.
    request.individual_send = stmt->column_optional_int(6).value_or(0) != 0;
    auto priority = stmt->column_optional_text(7);
    // Only the exact texts "high" and "low" are recognised; NULL or "HIGH" gives normal.
    request.priority = priority == "high"  ? compose::MailPriority::high
                       : priority == "low" ? compose::MailPriority::low
                                           : compose::MailPriority::normal;
  }
  {
    auto stmt = c.prepare("SELECT html, text FROM message_bodies WHERE message_id = ?");
    if (!stmt) co_return Fail("error.mail.outbox_failed: load body " + stmt.error().text());
    stmt->bind_all(message_id);
    auto row = stmt->step();
    if (!row) co_return Fail("error.mail.outbox_failed: load body " + row.error().text());
    if (*row) {
      auto html = stmt->column_optional_text(0);
      // Empty HTML is treated as no HTML, so body_html stays unset and the text stands alone.
      if (html && !html->empty()) request.body_html = std::move(html);
      request.body_text = stmt->column_optional_text(1).value_or("");
    }
  }
  {
    // The cast sorts part ids as numbers, so part 10 follows 9 instead of 1.
    auto stmt = c.prepare(
        "SELECT filename, mime_type, local_path, content_id, is_inline, content FROM attachments "
        "WHERE message_id = ? ORDER BY CAST(part_id AS INTEGER) ASC");
    if (!stmt) co_return Fail("error.mail.outbox_failed: load att " + stmt.error().text());
    stmt->bind_all(message_id);
    std::vector<compose::AttachmentEntry> files;
    std::vector<compose::InlineImageEntry> images;
    while (true) {
      auto row = stmt->step();
      if (!row) co_return Fail("error.mail.outbox_failed: load att " + row.error().text());
      if (!*row) break;
      auto filename = stmt->column_optional_text(0);
      auto mime = stmt->column_optional_text(1);
      // Ordinary files are carried by path and not opened here; inline images are carried by value
      // as base64. A file without a name is kept with an empty one, but without a path it is
      // dropped.
      if (stmt->column_int(4) == 0) {
        auto path = stmt->column_optional_text(2);
        if (!path) continue;
        files.push_back({filename.value_or(""), std::move(*path), std::move(mime)});
      } else {
        auto cid = stmt->column_optional_text(3);
        // Tests for NULL, not for emptiness: an image whose stored content is empty still gets an
        // entry, with empty base64.
        if (!cid || stmt->is_null(5)) continue;
        images.push_back({std::move(*cid), filename.value_or(""), mime.value_or("application/octet-stream"),
                          smtp_client::base64(stmt->column_text(5))});
      }
    }
    if (!files.empty()) request.attachments = std::move(files);
    if (!images.empty()) request.inline_images = std::move(images);
  }
  co_return request;
}

}  // namespace brimlet::mail::outbox
