// The backfill's choice of work: \Noselect and INBOX ranking tables, next_work over a folder list (older mail,
// previews, priorities cut to the folder's limit, the Gmail anchor), and a run whose batches keep failing:
// folders are deferred one by one and the third failure in a row ends the run.
#include <gtest/gtest.h>

#include <atomic>

#include "sync_fixture.h"
#include "rt/runtime.h"
#include "sync/backfill_work.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::sync::metadata_backfill {
namespace {

using namespace std::chrono_literals;
using rt::testing::eventually;

Folder folder(std::string id, std::string name, std::optional<std::string> type = std::nullopt,
              std::optional<std::string> flags = std::nullopt, bool local = false, bool full = false) {
  Folder f;
  f.id = std::move(id);
  f.name = std::move(name);
  f.folder_type = std::move(type);
  f.flags = std::move(flags);
  f.is_local = local;
  f.fully_fetched = full;
  return f;
}

TEST(BackfillWork, NoselectAndRankTables) {
  const std::vector<std::pair<std::optional<std::string>, bool>> flags = {
      {std::nullopt, false},           {R"(["\\HasNoChildren"])", false}, {R"(["\\Noselect"])", true},
      {R"(["\\\\NOSELECT"])", true},   {R"(["noselect"])", true},         {"(\\Noselect \\HasChildren)", true},
      {R"([1, "\\Noselect"])", true},  {"garbage", false}};
  for (const auto& [f, expected] : flags) EXPECT_EQ(is_noselect(folder("x", "X", {}, f)), expected) << f.value_or("-");
  EXPECT_EQ(backfill_rank(folder("a", "inbox")), 0);
  EXPECT_EQ(backfill_rank(folder("b", "Posteingang", "INBOX")), 0);
  EXPECT_EQ(backfill_rank(folder("c", "Archive")), 1);
  EXPECT_EQ((WorkItem{WorkItem::Kind::ImapPreview, "f\"1", {{"m", 1}, {"n", 2}}}).printed(),
            "ImapPreview { folder_id: \"f\\\"1\", targets: 2 }");
}

struct FakeSources {
  std::vector<Folder> folders;
  std::set<std::string> preview_folders;
  Targets preview_targets;
  std::optional<std::pair<std::string, Targets>> priority;
  std::set<std::string> last_excluded;

  WorkSources make() {
    WorkSources s;
    s.folders = [this]() -> asio::awaitable<std::expected<std::vector<Folder>, std::string>> { co_return folders; };
    s.preview_folders = [this]() -> asio::awaitable<std::expected<std::set<std::string>, std::string>> {
      co_return preview_folders;
    };
    s.preview_targets = [this](std::string, std::int64_t) -> asio::awaitable<std::expected<Targets, std::string>> {
      co_return preview_targets;
    };
    s.priority_batch = [this](std::set<std::string> excluded, std::int64_t)
        -> asio::awaitable<std::expected<std::optional<std::pair<std::string, Targets>>, std::string>> {
      last_excluded = excluded;
      co_return priority;
    };
    s.priority_limit = [](const std::string&) { return 2; };
    return s;
  }
};

class NextWork : public rt::testing::RtTest {
 protected:
  FakeSources fake;
  std::optional<WorkItem> next(ProviderKind provider, bool enabled, std::set<std::string> deferred = {}) {
    auto sources = fake.make();
    auto r = run(next_work(sources, provider, enabled, deferred));
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
};

TEST_F(NextWork, PreferenceOrder) {
  fake.folders = {folder("arch", "Archive"), folder("in", "INBOX"), folder("ns", "NS", {}, R"(["\\Noselect"])"),
                  folder("loc", "Local", {}, {}, true)};
  EXPECT_EQ(next(ProviderKind::Imap, true)->folder_id, "in") << "INBOX ranks first";
  EXPECT_EQ(next(ProviderKind::Imap, true, {"in"})->folder_id, "arch");

  for (auto& f : fake.folders) f.fully_fetched = true;
  fake.preview_folders = {"arch", "ns"};
  fake.preview_targets = {{"m1", 5}};
  auto preview = next(ProviderKind::Imap, true);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->kind, WorkItem::Kind::ImapPreview);
  EXPECT_EQ(preview->folder_id, "arch");

  fake.priority = std::pair{std::string("in"), Targets{{"a", 3}, {"b", 2}, {"c", 1}}};
  auto priority = next(ProviderKind::Imap, false, {"x"});
  ASSERT_TRUE(priority);
  EXPECT_EQ(priority->kind, WorkItem::Kind::ImapPriority) << "without the setting only priorities";
  EXPECT_EQ(priority->targets.size(), 2u) << "cut to the folder's limit";
  EXPECT_EQ(fake.last_excluded, (std::set<std::string>{"x"}));
  fake.priority.reset();
  fake.preview_targets.clear();
  EXPECT_FALSE(next(ProviderKind::Imap, true));

  fake.folders = {folder("l", "Local", {}, {}, true), folder("all", "All", "ALL_MAIL")};
  EXPECT_EQ(next(ProviderKind::Gmail, true)->kind, WorkItem::Kind::Gmail);
  EXPECT_EQ(next(ProviderKind::Gmail, true)->folder_id, "all");
  EXPECT_FALSE(next(ProviderKind::Gmail, false));
  fake.folders[1].fully_fetched = true;
  EXPECT_FALSE(next(ProviderKind::Gmail, true));
  fake.folders = {folder("l", "Local", {}, {}, true)};
  auto sources = fake.make();
  auto missing = run(next_work(sources, ProviderKind::Gmail, true, {}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "error.sync.folder_not_found: Gmail backfill anchor");
}

class BackfillRun : public testing::SyncDbTest {
 protected:
  BatchSeams saved = batch_seams();
  rt::ManualClock manual;
  std::atomic<int> batches{0};

  void SetUp() override {
    clock() = &manual;
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                     "('r', 'r@x.test', 'R', 'imap', 'c', 'u');"
                     "INSERT INTO folders (id, account_id, name, full_path, created_at, updated_at) VALUES "
                     "('f1', 'r', 'INBOX', 'INBOX', 'c', 'u'), ('f2', 'r', 'A', 'A', 'c', 'u'), ('f3', 'r', 'B', "
                     "'B', 'c', 'u')");
    batch_seams().imap_older = [this](db::pool::PoolHandle, std::string, WorkItem,
                                      rt::CancellationToken) -> asio::awaitable<std::expected<BatchOutcome, SyncError>> {
      ++batches;
      co_return std::unexpected(SyncError::protocol("NO [SERVERBUG] fetch failed"));
    };
  }
  void TearDown() override {
    batch_seams() = saved;
    clock() = &rt::system_clock();
  }
};

TEST_F(BackfillRun, FailingFoldersAreDeferredAndTheThirdFailureEndsTheRun) {
  auto task = rt::spawn(ex(), run_backfill_work(std::nullopt, "r", pool, rt::CancellationToken(),
                                                rt::CancellationToken(), ProviderKind::Imap, true));
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(eventually([&] { return batches == i; }));
    ASSERT_TRUE(manual.wait_for_timers(1));
    manual.advance(1s);
  }
  join(task);
  EXPECT_EQ(batches, 3) << "three folders, each tried once, then the run gave up";
}

}  // namespace
}  // namespace brimlet::sync::metadata_backfill
