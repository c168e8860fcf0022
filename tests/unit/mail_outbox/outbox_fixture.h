/*
 * Builds a ready-to-send account before each test and then works on the store in raw SQL, both to
 * write rows and to read them back, so a test's starting state and its checks do not pass through
 * the outbox code. SetUp has to run before any helper, because the bridge rows name the 'outbox'
 * folder it creates; a derived class that overrides it calls it first. The runtime and the data
 * root last for the whole process, while the rows are written again for each test.
 */
#pragma once
// The store fixture with what a send needs: an SMTP server row and password for the IMAP account, an Outbox and a
// server Sent folder, a data root for Sent-copy files, and helpers that write Outbox rows directly.
#include <filesystem>
#include <string>

#include "../mail/mail_fixture.h"
#include "account/credential.h"
#include "data_root/data_root.h"
#include "fake_transport.h"
#include "mail/compose/request.h"
#include "rt/runtime.h"

namespace brimlet::test {

class OutboxTest : public MailStoreTest {
 protected:
  void SetUp() override {
    // Only the first test of the process installs the runtime; later ones find it and leave it in
    // place.
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    MailStoreTest::SetUp();
    // A static initialised once per process: the root is created and set on the first SetUp only,
    // and its pid suffix keeps test processes running side by side apart. Files one test leaves
    // there stay visible to the next.
    static const std::filesystem::path root = [] {
      auto p = std::filesystem::temp_directory_path() / ("outbox-root-" + std::to_string(::getpid()));
      std::filesystem::create_directories(p);
      data_root::set(p);
      return p;
    }();
    data = root;
    exec(pool,
         "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
         "updated_at) VALUES ('s1', 'acc', 'smtp', '127.0.0.1', 1, 'none', 'a', 'x', 'x')");
    account::credential::store_password("acc", "smtp", "pw");
    add_folder("outbox", "acc", "__local__:outbox", "outbox");
    exec(pool, "UPDATE folders SET is_local = 1 WHERE id = 'outbox'");
    add_folder("sent", "acc", "Sent", "sent");
  }

  // A queued Outbox row written the way the Outbox keeps it (addresses as JSON texts).
  void add_outbox_row(const std::string& id, const std::string& to_json, const std::string& status = "queued",
                      const std::string& extra_cols = "", const std::string& extra_vals = "") {
    // Values are pasted between single quotes, so an apostrophe in one would end the literal. The
    // extra texts are appended as they are, so each must start with its own comma and the two must
    // pair up, such as ", from_addr" with ", '[]'".
    exec(pool, "INSERT INTO messages (id, account_id, thread_id, subject, to_addr, sync_status, created_at, updated_at" +
                   extra_cols + ") VALUES ('" + id + "', 'acc', '" + id + "', 'Hello', '" + to_json + "', '" + status +
                   "', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'" + extra_vals + ")");
    exec(pool, "INSERT INTO message_bodies (id, message_id, text, is_loaded, created_at) VALUES ('b-" + id + "', '" +
                   id + "', 'body', 1, 'x')");
    exec(pool, "INSERT INTO message_bridge (message_id, folder_id) VALUES ('" + id + "', 'outbox')");
  }

  static mail::compose::ComposeRequest request_to(std::vector<std::string> to) {
    mail::compose::ComposeRequest r;
    for (auto& a : to) r.to_addr.push_back({a, std::nullopt});
    r.subject = "Hello";
    r.body_text = "body";
    return r;
  }

  std::string status(const std::string& id) { return q("SELECT sync_status FROM messages WHERE id = '" + id + "'"); }
  // SQL NULL comes back as the text 'NULL', which keeps a row without an error distinct from one
  // holding an empty text.
  std::string send_error(const std::string& id) {
    return q("SELECT COALESCE(send_error, 'NULL') FROM messages WHERE id = '" + id + "'");
  }
  std::string folders_of(const std::string& id) {
    // Ids are sorted before they are joined, so the answer does not hang on insertion order; a
    // message in no folder gives an empty string.
    return q("SELECT COALESCE(group_concat(folder_id, ','), '') FROM (SELECT folder_id FROM message_bridge WHERE "
             "message_id = '" + id + "' ORDER BY folder_id)");
  }

  std::filesystem::path data;
  FakeTransport transport;
};

}  // namespace brimlet::test
