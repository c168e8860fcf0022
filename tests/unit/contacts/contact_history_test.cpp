// The mail history of a contact: addresses normalised, the contact and the user both in From or To (Cc does not
// count, send-as addresses and main-account aliases are the user's), trash-only and junk-only mail left out, real
// attachments only, pages walked to the end by the (date, id) cursor, and the bodies still to fetch.
#include <gtest/gtest.h>

#include "contacts_fixture.h"
#include "mail/contact_history/contact_history.h"

namespace brimlet::mail::contact_history {
namespace {

using test::exec;

TEST(ContactHistoryPieces, NormalisedAddressesAndThePageSize) {
  EXPECT_EQ(normalize_emails({"  Sora@X.test ", "sora@x.test", "", "  ", "ÄB@x.test"}),
            (std::vector<std::string>{"sora@x.test", "Äb@x.test"}));
  EXPECT_EQ(page_size(std::nullopt), 50u);
  EXPECT_EQ(page_size(0), 1u);
  EXPECT_EQ(page_size(1000), 200u);
  const auto clause = from_or_to_clause({"a@x", "b@x"});
  EXPECT_EQ(clause.values, (std::vector<std::string>{"a@x", "a@x", "b@x", "b@x"}));
}

class ContactHistory : public test::ContactsStoreTest {
 protected:
  void SetUp() override {
    ContactsStoreTest::SetUp();
    exec(pool, "UPDATE accounts SET is_main = 1 WHERE id = 'acc'");
    exec(pool, "INSERT INTO gmail_send_as (account_id, email, is_primary, verification_status, position) VALUES "
               "('gacc', 'alias@gmail.test', 0, 'accepted', 1), ('gacc', 'pending@gmail.test', 0, 'pending', 2)");
    exec(pool, "INSERT INTO send_as_aliases (account_id, kind, local_part, position) VALUES ('acc', 'alias', 'team', 1)");
    exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, created_at, updated_at) VALUES "
               "('in', 'acc', 'INBOX', 'INBOX', 'inbox', 't', 't'), ('tr', 'acc', 'Trash', 'Trash', 'trash', 't', 't'), "
               "('jk', 'acc', 'Junk', 'Junk', 'junk', 't', 't'), ('own', 'acc', 'Projects', 'Projects', NULL, 't', 't')");
    message("m1", "2026-01-01", from("sora@x.test"), to("a@example.org"), {"in"});
    message("m2", "2026-01-02", from("a@example.org"), to("Sora@X.test"), {"own"});
    message("m3", "2026-01-03", from("sora@x.test"), to("alias@gmail.test"), {"in", "tr"});
    message("m4", "2026-01-04", from("sora@x.test"), to("team@example.org"), {"in"});
    message("trash", "2026-01-05", from("sora@x.test"), to("a@example.org"), {"tr"});
    message("junk", "2026-01-06", from("sora@x.test"), to("a@example.org"), {"jk"});
    message("cc", "2026-01-07", from("a@example.org"), to("bob@x.test"), {"in"}, R"([{"email":"sora@x.test"}])");
    message("pending", "2026-01-08", from("sora@x.test"), to("pending@gmail.test"), {"in"});
    message("late", "2026-01-09", from("sora@x.test"), to("a@example.org"), {"in"});
    exec(pool, "UPDATE messages SET has_attachments = 1, body_fetched = 0 WHERE id = 'late'");
    exec(pool, "INSERT INTO attachments (id, message_id, filename, size, is_inline, content_id, method) VALUES "
               "('a1', 'm1', 'one.pdf', 10, 0, NULL, NULL), ('a2', 'm1', 'two.pdf', 20, 0, '', NULL), "
               "('a3', 'm1', 'logo.png', 1, 1, NULL, NULL), ('a4', 'm2', 'x.png', 1, 0, 'cid1', NULL), "
               "('a5', 'm2', 'invite.ics', 1, 0, NULL, 'REQUEST'), ('a6', 'trash', 'hidden.pdf', 1, 0, NULL, NULL)");
  }
  static std::string from(const std::string& e) { return "[{\"email\":\"" + e + "\",\"name\":\"N\"}]"; }
  static std::string to(const std::string& e) { return "[{\"email\":\"" + e + "\"}]"; }
  void message(const std::string& id, const std::string& date, const std::string& f, const std::string& t,
               std::vector<std::string> folders, const std::string& cc = "") {
    exec(pool, "INSERT INTO messages (id, account_id, thread_id, date, from_addr, to_addr, cc_addr, created_at, updated_at) "
               "VALUES ('" + id + "', 'acc', 't-" + id + "', '" + date + "', '" + f + "', '" + t + "', " +
               (cc.empty() ? std::string("NULL") : "'" + cc + "'") + ", 't', 't')");
    for (const auto& folder : folders) {
      exec(pool, "INSERT INTO message_bridge (message_id, folder_id) VALUES ('" + id + "', '" + folder + "')");
    }
  }
  std::string walk_messages(std::uint32_t limit) {
    std::string out;
    ContactMailRequest r{{" SORA@x.test"}, limit, {}, {}};
    for (int guard = 0; guard < 20; ++guard) {
      auto page = test::run(list_contact_messages(pool, r));
      if (!page) return "error: " + page.error().text();
      if (page->empty()) break;
      for (const auto& m : *page) out += (out.empty() ? "" : ",") + m.message_id;
      r.before_date = page->back().date.value_or("");
      r.before_id = page->back().message_id;
    }
    return out;
  }
};

TEST_F(ContactHistory, MessagesPageToTheEndByCursor) {
  EXPECT_EQ(walk_messages(1), "late,m4,m3,m2,m1") << "trash-only, junk-only, Cc-only and pending send-as left out";
  EXPECT_EQ(walk_messages(200), "late,m4,m3,m2,m1");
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
  EXPECT_EQ(page->rows[0].attachment_id, "a2");
  EXPECT_EQ(page->pending_message_ids, (std::vector<std::string>{"late"}));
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
    if (m.message_id == "m2") EXPECT_FALSE(m.has_inline_only) << "the invitation row is not inline";
    if (m.message_id == "m4") EXPECT_FALSE(m.has_inline_only) << "no attachment rows";
  }
}

}  // namespace
}  // namespace brimlet::mail::contact_history
