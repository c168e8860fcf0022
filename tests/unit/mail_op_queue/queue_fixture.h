/*
 * Builds a queue test's starting state with short SQL statements and reads single columns back.
 * Messages, memberships and ages are written straight to the tables, while enqueue goes through
 * the real enqueue_in_tx in its own transaction, so queued rows look as the drain expects. The id
 * it returns is what col and age take. Values are pasted into the SQL text, so they must not
 * contain single quotes.
 */
#pragma once
// The store fixture plus helpers to write messages, memberships and queue rows directly, and to age rows by
// rewriting their times (never by sleeping).
#include <string>

#include "../mail/mail_fixture.h"
#include "mail/op_queue/store.h"

namespace brimlet::test {

class QueueTest : public MailStoreTest {
 protected:
  void add_message(const std::string& id, const std::string& account = "acc",
                   const std::string& header_id = "") {
    exec(pool, "INSERT INTO messages (id, account_id, message_id, thread_id, created_at, updated_at) VALUES ('" + id +
                   "', '" + account + "', " + (header_id.empty() ? "NULL" : "'" + header_id + "'") +
                   ", 't', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
  }
  // The UID is text put in unquoted: "5" stores a number and "NULL" stores a membership without a
  // UID.
  void add_bridge(const std::string& message, const std::string& folder, const std::string& uid, int read = 0,
                  int flagged = 0, int dirty = 0) {
    exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid, is_read, is_flagged, flags_dirty) VALUES ('" +
                   message + "', '" + folder + "', " + uid + ", " + std::to_string(read) + ", " +
                   std::to_string(flagged) + ", " + std::to_string(dirty) + ")");
  }
  // A failed enqueue throws out of the transaction callback, so the test stops there instead of
  // going on without an id.
  std::int64_t enqueue(const std::string& account, const mail::op_queue::NewOp& op) {
    return in_tx([&](db::Connection& c) {
      auto id = mail::op_queue::enqueue_in_tx(c, account, op);
      if (!id) throw std::runtime_error(id.error().text());
      return *id;
    });
  }
  // SQL NULL comes back as the text NULL, which keeps it apart from an empty string.
  std::string col(std::int64_t id, const std::string& column) {
    return q("SELECT COALESCE(" + column + ", 'NULL') FROM mail_pending_ops WHERE id = " + std::to_string(id));
  }
  void age(std::int64_t id, const std::string& modifier) {
    exec(pool, "UPDATE mail_pending_ops SET created_at = datetime('now', '" + modifier + "') WHERE id = " +
                   std::to_string(id));
  }
};

}  // namespace brimlet::test
