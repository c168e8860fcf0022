// The preview sweep's store side: moved messages drop out before any server work, and the compare-and-set writes
// never overwrite a preview, invitation type or mark stored meanwhile.
#include <gtest/gtest.h>

#include "mail/storage/derived_sweep.h"
#include "mail_fixture.h"

namespace brimlet::mail::storage {
namespace {

class DerivedSweep : public test::MailStoreTest {
 protected:
  // Both extra strings must begin with a comma, as they are appended to the fixed column and value
  // lists. The UID is the length of the id, so "a" gets 1, "bb" gets 2 and "ccc" gets 3; ids of
  // equal length would share a UID in the inbox.
  void message(const std::string& id, const std::string& extra_cols = "", const std::string& extra_vals = "") {
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, date, sync_status, created_at, updated_at" +
                         extra_cols + ") VALUES ('" + id + "', 'acc', 't', '2024-01-01', 'synced', 'c', 'u'" +
                         extra_vals + ")");
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('" + id + "', 'inbox', " +
                         std::to_string(id.size()) + ")");
  }
};

TEST_F(DerivedSweep, RetainAndCompareAndSet) {
  message("a");
  message("bb", ", preview, body_fetched", ", 'kept', 1");
  message("ccc", ", invite_probed", ", 1");
  // A target survives when both its id and its UID match a stored bridge. "gone" has no bridge,
  // and "bb" is stored under UID 2, so its entry with 9 drops out.
  auto kept = test::run(retain_bridged_targets(pool, "inbox", {{"a", 1}, {"gone", 4}, {"bb", 9}, {"bb", 2}}));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, (SweepTargets{{"a", 1}, {"bb", 2}}));

  // One row per starting state: "a" has nothing stored, "bb" has a fetched body, and "ccc" already
  // carries the probe mark.
  std::vector<DerivedMetadataUpdate> updates = {
      {"a", "", std::string("invited"), AttachmentMark::Has},
      {"bb", "new preview", std::string("cancelled"), AttachmentMark::Has},
      {"ccc", "text", std::nullopt, AttachmentMark::Unknown}};
  auto counts = test::run(apply_derived_sweep(pool, updates));
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(*counts, (DerivedSweepCounts{1, 1, 1, 1, 2}));
  // The empty preview stays empty, yet the invitation type, the attachment mark and the probe mark
  // are still written.
  EXPECT_EQ(q("SELECT preview || '|' || invite_type || '|' || has_attachments || '|' || invite_probed FROM messages "
              "WHERE id = 'a'"),
            "|invited|1|1");
  EXPECT_EQ(q("SELECT preview || '|' || COALESCE(invite_type, '-') || '|' || has_attachments FROM messages WHERE id = "
              "'bb'"),
            "kept|-|0") << "a fetched body's values are never overwritten";
  // The same updates a second time find the marks left by the first run.
  auto again = test::run(apply_derived_sweep(pool, updates));
  EXPECT_EQ(again->probed, 0) << "every probe mark already set";
}

}  // namespace
}  // namespace brimlet::mail::storage
