/*
 * Adds to the mail store what a search needs: extra folders, and messages whose row, folder links
 * and index entry agree. A test writes its messages with `message`, shapes a query with `request`
 * and reads one page of results with `page`. Index entries are written along with the messages, so
 * no rebuild or backfill has to run before a search.
 */
#pragma once
// A migrated store with a trash and a sent folder beside the inbox, messages written row by row with their index
// entry as a save writes it, and the search page and request shorthands the search tests share.
#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "../mail/mail_fixture.h"
#include "mail/search/index.h"
#include "mail/search/request.h"
#include "mail/search/threads.h"

namespace brimlet::test {

class SearchDb : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    add_folder("trash", "acc", "Trash", "trash");
    add_folder("sent", "acc", "Sent", "sent");
    add_folder("gtrash", "gacc", "Trash", "trash");
  }
  // `extra` is the SET part of an UPDATE run before the index entry is written, so addresses
  // changed there are indexed too, while the indexed subject stays the argument's. Text goes into
  // the SQL as it is and must hold no single quote.
  void message(const std::string& id, const std::string& thread, std::vector<std::string> folders,
               const std::string& subject, const std::string& date, const std::string& account = "acc",
               const std::string& extra = "") {
    exec(pool, fmt::format("INSERT INTO messages (id, account_id, thread_id, subject, date, from_addr, to_addr, "
                           "created_at, updated_at) VALUES ('{}', '{}', '{}', '{}', '{}', "
                           "'[{{\"name\":\"Ann Lee\",\"email\":\"ann@corp.test\"}}]', "
                           "'[{{\"name\":\"\",\"email\":\"a@example.org\"}}]', 'c', 'u')",
                           id, account, thread, subject, date));
    if (!extra.empty()) exec(pool, "UPDATE messages SET " + extra + " WHERE id = '" + id + "'");
    for (const auto& f : folders)
      exec(pool, fmt::format("INSERT INTO message_bridge (message_id, folder_id) VALUES ('{}', '{}')", id, f));
    auto done = in_tx([&](db::Connection& c) {
      return mail::search::insert_fts_content_in_conn(
          c, id, {.subject = subject, .from_addr = q("SELECT from_addr FROM messages WHERE id = '" + id + "'"),
                  .to_addr = q("SELECT to_addr FROM messages WHERE id = '" + id + "'"), .cc_addr = std::nullopt,
                  .bcc_addr = std::nullopt, .body_text = std::nullopt});
    });
    // A failure here returns from this helper and not from the test that called it.
    ASSERT_TRUE(done);
  }
  // Throws on a refused or failed search, so an empty page means that nothing matched.
  std::vector<mail::search::SearchThreadResult> page(mail::search::SearchThreadRequest r) {
    auto out = run(mail::search::search_threads_with_server_matches(pool, std::move(r)));
    if (!out) throw std::runtime_error(out.error().message);
    return *out;
  }
  static mail::search::SearchThreadRequest request(std::string query, std::string account = "acc") {
    mail::search::SearchThreadRequest r;
    r.query = std::move(query);
    r.account_id = std::move(account);
    return r;
  }
};

}  // namespace brimlet::test
