// Saving a message's API metadata into the store: kept or dropped by its folders, held for a queued operation
// (entering the ledger once, at zero), applied regardless when unguarded, and the folder counts after; batches
// saved beside the reads that keep coming in.
#include <gtest/gtest.h>

#include "sync/gmail_provider/ledger.h"
#include "sync/gmail_provider/meta_save.h"
#include "sync/gmail_provider/save_behind.h"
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

std::vector<MetaToSave> numbered_metas(std::size_t from, std::size_t count) {
  std::vector<MetaToSave> out;
  for (std::size_t i = from; i < from + count; ++i) {
    gmail::GmailMessageMeta m;
    m.id = "n" + std::to_string(i);
    m.thread_id = "t" + m.id;
    m.label_ids = {"INBOX"};
    m.internal_date = std::to_string(1700000000000 + static_cast<std::int64_t>(i) * 1000);
    m.payload = gmail::GmailPayload{.headers = {{"Subject", "s" + m.id}, {"From", "a@example.com"}}};
    out.push_back(MetaToSave{m.id, std::move(m)});
  }
  return out;
}

// The test's task runs on one strand and nothing else of it runs while it does not suspend: what it sees right
// after a call is what the call left behind.
TEST_F(MetaSave, AHandedOverBatchIsSavedAfterTheHandOverReturnsNotInsideIt) {
  auto body = [&]() -> asio::awaitable<std::pair<bool, std::size_t>> {
    SaveBehindReads saver(*provider, "gacc", with_all_mail);
    auto previous = co_await saver.hand_over(numbered_metas(0, 50));
    const bool still_saving = saver.saving() && !previous;
    auto last = co_await saver.finish();
    co_return std::pair{still_saving, last ? last->outcomes.size() : 0};
  };
  const auto [still_saving, outcomes] = brimlet::test::run(body());
  EXPECT_TRUE(still_saving);
  EXPECT_EQ(outcomes, 50u);
  EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE remote_id LIKE 'n%'"), "50");
}

// Reads keep coming in behind a running save until a second batch's worth waits; then the first batch read is
// saved next, in the order read, and the rest stays pending.
TEST_F(MetaSave, ReadsGoOnBehindARunningSaveUpToTwoBatches) {
  const std::size_t n = kSaveBatch;
  auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto note = [&](const std::vector<MetaToSave>& pending, const std::optional<SavedBatch>& handed,
                    const SaveBehindReads& saver) {
      std::string line = std::to_string(pending.size()) + " pending";
      if (!pending.empty()) line += " from " + pending.front().remote_id;
      if (handed) line += ", " + std::to_string(handed->outcomes.size()) + " saved from " + handed->inputs.front().remote_id;
      if (saver.saving()) line += ", saving";
      seen.push_back(std::move(line));
    };
    auto read = [](std::vector<MetaToSave>& pending, std::size_t from, std::size_t count) {
      for (auto& one : numbered_metas(from, count)) pending.push_back(std::move(one));
    };
    SaveBehindReads saver(*provider, "gacc", with_all_mail);
    std::vector<MetaToSave> pending;
    read(pending, 0, n - 1);
    auto a = co_await saver.offer(pending);
    note(pending, a, saver);
    read(pending, n - 1, 1);
    auto b = co_await saver.offer(pending);
    note(pending, b, saver);
    read(pending, n, n);
    auto c = co_await saver.offer(pending);
    note(pending, c, saver);
    read(pending, 2 * n, n - 1);
    auto d = co_await saver.offer(pending);
    note(pending, d, saver);
    read(pending, 3 * n - 1, 1);
    auto e = co_await saver.offer(pending);
    note(pending, e, saver);
    auto last = co_await saver.finish();
    note({}, last, saver);
    co_return seen;
  };
  const auto seen = brimlet::test::run(body());
  auto id = [](std::size_t i) { return "n" + std::to_string(i); };
  const std::string half = std::to_string(n);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      std::to_string(n - 1) + " pending from n0",
                      "0 pending, saving",
                      half + " pending from " + id(n) + ", saving",
                      std::to_string(2 * n - 1) + " pending from " + id(n) + ", saving",
                      half + " pending from " + id(2 * n) + ", " + half + " saved from n0, saving",
                      "0 pending, " + half + " saved from " + id(n),
                  }));
}

}  // namespace
}  // namespace brimlet::sync::gmail_provider
