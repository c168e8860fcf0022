// The mail history of a contact: addresses normalised, the contact and the user both in From or To (Cc does not
// count, send-as addresses and main-account aliases are the user's), trash-only and junk-only mail left out, real
// attachments only, pages walked to the end by the (date, id) cursor, and the bodies still to fetch.
#include <gtest/gtest.h>

#include <random>

#include "contacts_fixture.h"
#include "db/sqlite.h"
#include "mail/contact_history/contact_history.h"

namespace brimlet::mail::contact_history {
namespace {

using test::exec;

TEST(ContactHistoryPieces, NormalisedAddressesAndThePageSize) {
  EXPECT_EQ(normalize_emails({"  Sora@X.test ", "sora@x.test", "", "  ", "ÄB@x.test"}),
            (std::vector<std::string>{"sora@x.test", "Äb@x.test"}));
  // No limit means 50; a given limit is held between 1 and 200, so 0 becomes 1 and 1000 becomes
  // 200.
  EXPECT_EQ(page_size(std::nullopt), 50u);
  EXPECT_EQ(page_size(0), 1u);
  EXPECT_EQ(page_size(1000), 200u);
  // Each address appears twice in a row, once per list searched. The values are bound by position,
  // so their order has to follow the placeholders in the clause text.
  const auto clause = from_or_to_clause({"a@x", "b@x"});
  EXPECT_EQ(clause.values, (std::vector<std::string>{"a@x", "a@x", "b@x", "b@x"}));
}

class ContactHistory : public test::ContactsStoreTest {
 protected:
  void SetUp() override {
    ContactsStoreTest::SetUp();
    exec(pool, "UPDATE accounts SET is_main = 1 WHERE id = 'acc'");
    // Only the accepted address counts as the user's: it brings in m3, while the message to the
    // pending one stays out.
    exec(pool, "INSERT INTO gmail_send_as (account_id, email, is_primary, verification_status, position) VALUES "
               "('gacc', 'alias@gmail.test', 0, 'accepted', 1), ('gacc', 'pending@gmail.test', 0, 'pending', 2)");
    exec(pool, "INSERT INTO send_as_aliases (account_id, kind, local_part, position) VALUES ('acc', 'alias', 'team', 1)");
    // "own" has no folder type. In SQL a comparison with NULL is not true, so a plain "type is not
    // trash" test would lose m2, which lies only there.
    exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, created_at, updated_at) VALUES "
               "('in', 'acc', 'INBOX', 'INBOX', 'inbox', 't', 't'), ('tr', 'acc', 'Trash', 'Trash', 'trash', 't', 't'), "
               "('jk', 'acc', 'Junk', 'Junk', 'junk', 't', 't'), ('own', 'acc', 'Projects', 'Projects', NULL, 't', 't')");
    message("m1", "2026-01-01", from("sora@x.test"), to("a@example.org"), {"in"});
    message("m2", "2026-01-02", from("a@example.org"), to("Sora@X.test"), {"own"});
    // Lies in the inbox and in the trash, so it is not trash-only and stays in the history.
    message("m3", "2026-01-03", from("sora@x.test"), to("alias@gmail.test"), {"in", "tr"});
    message("m4", "2026-01-04", from("sora@x.test"), to("team@example.org"), {"in"});
    message("trash", "2026-01-05", from("sora@x.test"), to("a@example.org"), {"tr"});
    message("junk", "2026-01-06", from("sora@x.test"), to("a@example.org"), {"jk"});
    message("cc", "2026-01-07", from("a@example.org"), to("bob@x.test"), {"in"}, R"([{"email":"sora@x.test"}])");
    message("pending", "2026-01-08", from("sora@x.test"), to("pending@gmail.test"), {"in"});
    message("late", "2026-01-09", from("sora@x.test"), to("a@example.org"), {"in"});
    // Marked as having attachments while its body is not fetched, which makes it the one message
    // reported as pending.
    exec(pool, "UPDATE messages SET has_attachments = 1, body_fetched = 0 WHERE id = 'late'");
    // Only a1 and a2 qualify. The empty content id of a2 counts as none; a3 is inline, a4 has a
    // content id, a5 has a method, and a6 would qualify but for its trash-only message.
    exec(pool, "INSERT INTO attachments (id, message_id, filename, size, is_inline, content_id, method) VALUES "
               "('a1', 'm1', 'one.pdf', 10, 0, NULL, NULL), ('a2', 'm1', 'two.pdf', 20, 0, '', NULL), "
               "('a3', 'm1', 'logo.png', 1, 1, NULL, NULL), ('a4', 'm2', 'x.png', 1, 0, 'cid1', NULL), "
               "('a5', 'm2', 'invite.ics', 1, 0, NULL, 'REQUEST'), ('a6', 'trash', 'hidden.pdf', 1, 0, NULL, NULL)");
  }
  static std::string from(const std::string& e) { return "[{\"email\":\"" + e + "\",\"name\":\"N\"}]"; }
  static std::string to(const std::string& e) { return "[{\"email\":\"" + e + "\"}]"; }
  // The arguments are pasted into the SQL between single quotes, so they must not contain one. An
  // empty cc is stored as NULL, and each folder gets its own bridge row, which is how one message
  // can lie in two folders.
  void message(const std::string& id, const std::string& date, const std::string& f, const std::string& t,
               std::vector<std::string> folders, const std::string& cc = "") {
    exec(pool, "INSERT INTO messages (id, account_id, thread_id, date, from_addr, to_addr, cc_addr, created_at, updated_at) "
               "VALUES ('" + id + "', 'acc', 't-" + id + "', '" + date + "', '" + f + "', '" + t + "', " +
               (cc.empty() ? std::string("NULL") : "'" + cc + "'") + ", 't', 't')");
    for (const auto& folder : folders) {
      exec(pool, "INSERT INTO message_bridge (message_id, folder_id) VALUES ('" + id + "', '" + folder + "')");
    }
  }
  // Every page of the contact's mail, followed by its cursor to the end.
  std::string walk_messages(std::uint32_t limit, std::vector<std::string> emails = {" SORA@x.test"}) {
    std::string out;
    ContactMailRequest r{std::move(emails), limit, {}, {}};
    // The bound turns a cursor that fails to advance into a failed comparison instead of an
    // endless loop. It leaves ample room: 300 messages at 7 a page need at most 43 pages and one
    // empty page to stop on.
    for (int guard = 0; guard < 200; ++guard) {
      auto page = test::run(list_contact_messages(pool, r));
      // An error becomes the returned text, so the caller's comparison fails and prints it.
      if (!page) return "error: " + page.error().text();
      if (page->empty()) break;
      for (const auto& m : *page) out += (out.empty() ? "" : ",") + m.message_id;
      // A message without a date passes "" on as its cursor date, matching the order that treats a
      // missing date as "". Such messages come last and are still paged by id.
      r.before_date = page->back().date.value_or("");
      r.before_id = page->back().message_id;
    }
    return out;
  }
};

TEST_F(ContactHistory, MessagesPageToTheEndByCursor) {
  // With a limit of 1 every message is a page boundary, so a cursor that skipped or repeated a row
  // would show here.
  EXPECT_EQ(walk_messages(1), "late,m4,m3,m2,m1") << "trash-only, junk-only, Cc-only and pending send-as left out";
  EXPECT_EQ(walk_messages(200), "late,m4,m3,m2,m1");
  // Were the date used alone, only the three messages before m4 would come back.
  auto first = test::run(list_contact_messages(pool, {{"sora@x.test"}, 10, std::string("2026-01-04"), std::nullopt}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 5u) << "a date without an id is no cursor";
  auto none = test::run(list_contact_messages(pool, {{"  "}, {}, {}, {}}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ContactHistory, OnlyRealAttachmentsAndTheBodiesStillToFetch) {
  ContactMailRequest r{{"sora@x.test"}, 1, {}, {}};
  auto page = test::run(list_contact_attachments(pool, r));
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->rows.size(), 1u);
  // a1 and a2 share the date of m1, so the id decides, highest first.
  EXPECT_EQ(page->rows[0].attachment_id, "a2");
  EXPECT_EQ(page->pending_message_ids, (std::vector<std::string>{"late"}));
  // Here the cursor id is the attachment's, not the message's, since one message can spread over
  // several pages.
  r.before_date = page->rows[0].date;
  r.before_id = page->rows[0].attachment_id;
  auto next = test::run(list_contact_attachments(pool, r));
  ASSERT_TRUE(next);
  ASSERT_EQ(next->rows.size(), 1u);
  EXPECT_EQ(next->rows[0].attachment_id, "a1") << "the same message and date continue below the cursor id";
  EXPECT_TRUE(next->pending_message_ids.empty()) << "pending ids come with the first page only";
  r.before_id = "a1";
  auto end = test::run(list_contact_attachments(pool, r));
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->rows.empty()) << "inline parts, content ids and invitations are no attachments";
  auto messages = test::run(list_contact_messages(pool, {{"sora@x.test"}, {}, {}, {}}));
  ASSERT_TRUE(messages);
  for (const auto& m : *messages) {
    if (m.message_id == "m2") { EXPECT_FALSE(m.has_inline_only) << "the invitation row is not inline"; }
    if (m.message_id == "m4") { EXPECT_FALSE(m.has_inline_only) << "no attachment rows"; }
  }
}

// The address table only narrows: the history answers as the text test over every message does, for address
// lists in every shape the test can meet (case, other members, a second entry, a key in capitals, nested lists,
// text that is not JSON, none), through inserts, list rewrites and deletes.
class ContactHistoryNarrowing : public ContactHistory {
 protected:
  std::string random_list(std::mt19937& rng) {
    static const char* addresses[] = {"sora@x.test", "SORA@X.test", "a@example.org", "team@example.org", "bob@x.test",
                                      "sora@x.test.kr", "xsora@x.test", "alias@gmail.test"};
    auto address = [&] { return std::string(addresses[rng() % std::size(addresses)]); };
    // Each result is a finished SQL literal, quotes included, or the bare word NULL, ready to be
    // placed in a statement. The values 7 and 8 share the default, an ordinary one-entry list.
    switch (rng() % 9) {
      case 0: return "NULL";
      case 1: return "'[{\"email\":\"" + address() + "\",\"name\":\"N\"},{\"email\":\"" + address() + "\"}]'";
      case 2: return "'[{\"EMAIL\":\"" + address() + "\"}]'";
      case 3: return "'[{\"name\":\"" + address() + "\",\"email\":\"z@z.test\"}]'";
      case 4: return "'[{\"email\":\"" + address() + "\"'";  // cut short
      case 5: return "'{\"group\":[{\"email\":\"" + address() + "\"}]}'";
      case 6: return "'[]'";
      default: return "'[{\"email\":\"" + address() + "\"}]'";
    }
  }
  void insert_random(std::mt19937& rng, int count, const std::string& prefix) {
    static const char* folders[] = {"in", "tr", "jk", "own"};
    for (int i = 0; i < count; ++i) {
      const std::string id = prefix + std::to_string(i);
      // One message in ten or so has no date and the rest fall on five days, 10 to 14 February.
      // Many therefore share a date, and the pages must continue by id within it.
      const std::string date = rng() % 10 == 0 ? "NULL" : "'2026-02-" + std::to_string(10 + rng() % 5) + "'";
      exec(pool, "INSERT INTO messages (id, account_id, thread_id, date, from_addr, to_addr, created_at, updated_at) "
                 "VALUES ('" + id + "', 'acc', 't', " + date + ", " + random_list(rng) + ", " + random_list(rng) +
                 ", 't', 't')");
      exec(pool, "INSERT INTO message_bridge (message_id, folder_id) VALUES ('" + id + "', '" +
                 folders[rng() % std::size(folders)] + "')");
    }
  }
  // Every message the text test accepts, newest first, read without the narrowing.
  std::string literal_ids(const std::vector<std::string>& contact) {
    auto mine = test::run(collect_my_addresses(pool));
    const auto scope = scope_clause(normalize_emails(contact), *mine);
    auto conn = test::run(pool->acquire());
    // The order must equal that of the paged history, missing dates included, because the two id
    // lists are compared as text.
    auto stmt = conn->get().prepare("SELECT m.id FROM messages m WHERE " + scope.sql +
                                    " ORDER BY COALESCE(m.date, '') DESC, m.id DESC");
    // SQLite numbers its parameters from 1.
    int at = 1;
    for (const auto& v : scope.values) stmt->bind(at++, v);
    std::string out;
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      out += (out.empty() ? "" : ",") + stmt->column_text(0);
    }
    return out;
  }
  void compare(const char* after) {
    // The second contact has two addresses, one needing normalisation. The third is the address
    // stored beside a name that itself looks like an address, so a match on the name would show.
    for (const auto& contact : {std::vector<std::string>{"sora@x.test"}, std::vector<std::string>{" Bob@X.test", "team@example.org"},
                                std::vector<std::string>{"z@z.test"}}) {
      const auto expected = literal_ids(contact);
      // A failed assertion leaves only this helper; the calling test goes on to its next step.
      ASSERT_EQ(walk_messages(7, contact), expected) << contact[0] << " after " << after;
    }
  }
};

TEST_F(ContactHistoryNarrowing, AnswersAsTheTextTestOverEveryMessage) {
  // The fixed seed makes the generator yield the same number sequence on every run.
  std::mt19937 rng(20105);
  insert_random(rng, 300, "r");
  compare("the inserts");
  // Without this, the comparisons could agree merely because both sides were empty.
  ASSERT_FALSE(literal_ids({"sora@x.test"}).empty());
  // Rewrites every third message, 100 of the 300, in place, so the address rows have to follow an
  // update as well as an insert.
  for (int i = 0; i < 300; i += 3) {
    exec(pool, "UPDATE messages SET from_addr = " + random_list(rng) + ", to_addr = " + random_list(rng) +
               " WHERE id = 'r" + std::to_string(i) + "'");
  }
  compare("the lists rewritten");
  exec(pool, "DELETE FROM messages WHERE rowid % 4 = 0");
  compare("deletes");
  EXPECT_EQ(q("SELECT COUNT(*) FROM message_addresses WHERE message_id NOT IN (SELECT id FROM messages)"), "0")
      << "a deleted message leaves no address behind";
}

// The address rows of one written message are read by the message's key, never by a walk of every message (each
// insert and list change of the mail store runs this read), and a contact's candidates by the address index.
TEST_F(ContactHistory, TheAddressRowsOfAMessageAreReadByItsKey) {
  auto conn = test::run(pool->acquire());
  // EXPLAIN QUERY PLAN returns the steps SQLite would take without running the query, so the
  // addresses need not exist.
  for (const char* sql : {"EXPLAIN QUERY PLAN SELECT message_id, email FROM message_address_keys WHERE message_id = 'm1'",
                          "EXPLAIN QUERY PLAN SELECT message_id FROM message_addresses WHERE email IN ('a@x', '')"}) {
    auto plan = conn->get().prepare(sql);
    ASSERT_TRUE(plan);
    std::string steps;
    for (;;) {
      auto row = plan->step();
      if (!row || !*row) break;
      // Column 3 holds the readable description of the step.
      const std::string step = plan->column_text(3);
      steps += step + "\n";
      // Only the one message's own address lists are walked.
      if (step.starts_with("SCAN")) {
        // SCAN is a walk of a whole table, SEARCH a lookup by key or index. Table-valued functions
        // such as json_each appear as virtual tables, so walking one is allowed, while a scan of
        // an ordinary table fails.
        EXPECT_NE(step.find("VIRTUAL TABLE"), std::string::npos) << sql << "\n" << steps;
      }
    }
  }
}

}  // namespace
}  // namespace brimlet::mail::contact_history
