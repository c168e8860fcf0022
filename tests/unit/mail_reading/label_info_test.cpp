// The label chips of a conversation: which folders become chips, in which order, and what marks it important.
#include <gtest/gtest.h>

#include "commands/mail/label_info.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "unit/db/db_test_support.h"

namespace brimlet::commands::mail {
namespace {

// Runs get_thread_label_info against a freshly migrated database and checks the chips that come
// back. SetUp stores two accounts, eleven folders of differing types for 'acc', one folder of
// 'other' and three messages that sit in no folder yet. A test first links messages to folders
// with member(), then asks through info() and compares the joined chip names. The last test needs
// no database: it calls chip_sort_rank directly.
class LabelInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = test::migrated_pool(dir.path());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                     "('acc', 'a@example.org', 'A', 'gmail', 'c', 'u'), ('other', 'o@example.org', 'O', 'gmail', "
                     "'c', 'u')");
    // The type is pasted in as a finished SQL literal, so NULL stays unquoted while real types
    // carry their own quotes. The id also serves as name and path, which lets names() be compared
    // with the ids.
    for (auto [id, type] : std::initializer_list<std::pair<const char*, const char*>>{
             {"inbox", "'inbox'"}, {"imp", "'important'"}, {"Imp2", "'Important'"}, {"zeta", "NULL"},
             {"Alpha", "NULL"}, {"alpha", "NULL"}, {"sent", "'sent'"}, {"social", "'category_social'"},
             {"Promo", "'CATEGORY_PROMOTIONS'"}, {"personal", "'category_personal'"}, {"allm", "'all_mail'"}})
      test::exec(pool, std::string("INSERT INTO folders (id, account_id, name, full_path, folder_type, created_at, "
                                   "updated_at) VALUES ('") + id + "', 'acc', '" + id + "', '" + id + "', " + type +
                           ", 'c', 'u')");
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, created_at, updated_at) VALUES "
                     "('foreign', 'other', 'Foreign', 'Foreign', 'c', 'u')");
    for (const char* m : {"m1", "m2", "m3"})
      test::exec(pool, std::string("INSERT INTO messages (id, account_id, thread_id, created_at, updated_at) VALUES "
                                   "('") + m + "', 'acc', 't', 'c', 'u')");
  }
  void member(const char* message, const char* folder) {
    test::exec(pool, std::string("INSERT INTO message_bridge (message_id, folder_id) VALUES ('") + message + "', '" +
                         folder + "')");
  }
  // A failed call is reported here and then yields an empty result, so a test that expects no
  // labels still fails.
  ThreadLabelInfo info(std::vector<std::string> ids) {
    auto got = rt::block_on(runtime.executor(), get_thread_label_info(pool, "acc", std::move(ids)));
    EXPECT_TRUE(got) << (got ? "" : got.error().message);
    return got ? *got : ThreadLabelInfo{};
  }
  static std::string names(const ThreadLabelInfo& i) {
    std::string out;
    for (const auto& l : i.labels) out += (out.empty() ? "" : ",") + l.name;
    return out;
  }

  test::TempDir dir;
  db::pool::PoolHandle pool;
  rt::Runtime runtime{1};
};

// Ranks decide first: inbox has 10, while untyped folders and category_personal share 15. Ties
// fall back to the bytes of the name, so "Alpha" (A is 0x41) precedes "alpha" (0x61), then
// "personal" and "zeta". The sent, all-mail, social and promotions folders give no chip, the last
// despite its capitals.
TEST_F(LabelInfoTest, ChipsAreDistinctUserFoldersInboxFirstThenByteOrder) {
  member("m1", "inbox");
  member("m1", "zeta");
  member("m2", "zeta");  // the same label twice gives one chip
  member("m2", "Alpha");
  member("m2", "alpha");
  member("m3", "sent");
  member("m3", "social");
  member("m3", "Promo");
  member("m3", "personal");
  member("m3", "allm");
  member("m3", "Imp2");  // written with a capital: left out, but does not mark the conversation important
  auto got = info({"m1", "m2", "m3"});
  EXPECT_EQ(names(got), "inbox,Alpha,alpha,personal,zeta");
  EXPECT_FALSE(got.important);
  ASSERT_FALSE(got.labels.empty());
  EXPECT_EQ(got.labels[0].folder_type, std::optional<std::string>("inbox"));
  EXPECT_EQ(got.labels[1].folder_type, std::nullopt);

  // The lower-case type does set the flag.
  member("m1", "imp");
  EXPECT_TRUE(info({"m1"}).important);
}

TEST_F(LabelInfoTest, UnknownIdsAndOtherAccountsContributeNothing) {
  test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, created_at, updated_at) VALUES "
                   "('theirs', 'other', 't', 'c', 'u')");
  member("theirs", "foreign");
  // m1 exists but is in no folder, and "nope" has no row. The last id would end a quoted literal
  // if pasted into SQL; it has to count as one more unknown id.
  auto got = info({"theirs", "m1", "nope", "x' OR 1=1 --"});
  EXPECT_TRUE(got.labels.empty());
  EXPECT_FALSE(got.important);
  EXPECT_TRUE(info({}).labels.empty());
}

// Folder roles that yield no chip still have a rank, so these values are checked here and not
// through chips.
TEST(ChipSortRank, RolesInTheirFixedOrderAnythingElseBesideUserLabels) {
  EXPECT_EQ(chip_sort_rank(std::nullopt), 15);
  EXPECT_EQ(chip_sort_rank("INBOX"), 10);
  EXPECT_EQ(chip_sort_rank("category_personal"), 15);
  EXPECT_LT(chip_sort_rank("sent"), chip_sort_rank("drafts"));
  EXPECT_LT(chip_sort_rank("trash"), chip_sort_rank("category_social"));
  EXPECT_EQ(chip_sort_rank("category_promotions"), 110);
}

}  // namespace
}  // namespace brimlet::commands::mail
