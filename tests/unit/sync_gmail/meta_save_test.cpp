// Saving a message's API metadata into the store: kept or dropped by its folders, held for a queued operation
// (entering the ledger once, at zero), applied regardless when unguarded, and the folder counts after.
#include <gtest/gtest.h>

#include "sync/gmail_provider/ledger.h"
#include "sync/gmail_provider/meta_save.h"
#include "unit/mail/mail_fixture.h"

namespace brimlet::sync::gmail_provider {
namespace {

class MetaSave : public brimlet::test::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    add_folder("gall", "gacc", "____ALL_MAIL____", "all_mail");
    add_folder("glabel", "gacc", "Label_7");
    provider.emplace(pool, std::nullopt, gmail::auth_retry::TokenAccess{});
  }
  gmail::GmailMessageMeta meta(std::vector<std::string> labels) {
    gmail::GmailMessageMeta m;
    m.id = "r1";
    m.thread_id = "t1";
    m.label_ids = std::move(labels);
    m.internal_date = "1700000000000";
    m.payload = gmail::GmailPayload{.headers = {{"Subject", "Hello"}, {"From", "a@example.com"}}};
    return m;
  }
  std::expected<SaveOutcome, std::string> save(std::vector<std::string> labels, const LabelMap& map, bool guard = true) {
    return brimlet::test::run(save_meta_with(*provider, "gacc", "r1", meta(std::move(labels)), map, guard));
  }
  std::string bridges() {
    return q("SELECT COALESCE(group_concat(folder_id, ' '), '') FROM (SELECT folder_id FROM message_bridge ORDER BY "
             "folder_id)");
  }
  std::optional<GmailApiSyncProvider> provider;
  const LabelMap with_all_mail{{"____ALL_MAIL____", "gall"}, {"INBOX", "ginbox"}, {"Label_7", "glabel"}};
  const LabelMap without_all_mail{{"INBOX", "ginbox"}, {"Label_7", "glabel"}};
};

TEST_F(MetaSave, KeptByItsFoldersOrDropped) {
  // No folders yet: the gate passes it on to the store (which keeps no message without a folder).
  ASSERT_EQ(save({"Label_9"}, LabelMap{}), SaveOutcome::applied);
  ASSERT_EQ(save({"INBOX", "UNREAD"}, with_all_mail), SaveOutcome::applied);
  EXPECT_EQ(bridges(), "gall ginbox");
  EXPECT_EQ(q("SELECT subject || '|' || internal_date || '|' || is_read FROM messages WHERE remote_id = 'r1'"),
            "Hello|2023-11-14T22:13:20+00:00|0");
  ASSERT_TRUE(brimlet::test::run(refresh_folder_counts(*provider, "gacc")));
  EXPECT_EQ(q("SELECT total || '/' || unread FROM folders WHERE id = 'ginbox'"), "1/1");

  // Archived: kept while all-mail is mapped, deleted locally when nothing maps.
  ASSERT_EQ(save({}, with_all_mail), SaveOutcome::applied);
  EXPECT_EQ(bridges(), "gall");
  ASSERT_EQ(save({}, without_all_mail), SaveOutcome::applied);
  EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE remote_id = 'r1'"), "0");
}

TEST_F(MetaSave, HeldForAQueuedOperationOnce) {
  ASSERT_EQ(save({"INBOX"}, with_all_mail), SaveOutcome::applied);
  brimlet::test::exec(pool, "INSERT INTO mail_pending_ops (account_id, folder_id, op_kind, payload) VALUES ('gacc', 'ginbox', "
             "'gmail_modify', '{\"items\":[{\"remote_id\":\"r1\"}]}')");
  ASSERT_EQ(save({"Label_7"}, with_all_mail), SaveOutcome::held);
  ASSERT_EQ(save({"Label_7"}, with_all_mail), SaveOutcome::held);
  EXPECT_EQ(bridges(), "gall ginbox");  // the server's labels wait
  EXPECT_EQ(brimlet::test::run(load_pending_failures_strict(pool, "gacc")), (Ledger{{"r1", 0}}));
  // The queue's own re-apply is not held.
  ASSERT_EQ(save({"Label_7"}, with_all_mail, false), SaveOutcome::applied);
  EXPECT_EQ(bridges(), "gall glabel");
}

}  // namespace
}  // namespace brimlet::sync::gmail_provider
