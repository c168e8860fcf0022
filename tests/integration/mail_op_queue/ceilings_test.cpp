// What one drain pass costs the server, counted at the relay after LOGIN: flag pushes go out in UID ranges of at
// most 500 with one read-back per range, and a large move row needs a fixed handful of commands beside its UID
// MOVEs of at most 80 UIDs.
#include "relay_fixture.h"

namespace brimlet::mail::op_queue {
namespace {

std::size_t ceil_div(std::size_t n, std::size_t d) { return (n + d - 1) / d; }

class QueueCeilings : public OpQueueRelay {
 protected:
  // Stored copies of the seeded messages <app-0@...> .. <app-(n-1)@...>, one membership each in `folder` with the
  // UID given by `uid` (an SQL expression over n, 1-based).
  void stored_copies(int count, const std::string& folder, const std::string& uid, const std::string& bridge_extra_cols,
                     const std::string& bridge_extra_values) {
    const std::string numbers = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                std::to_string(count) + ") ";
    test::exec(pool, numbers + "INSERT INTO messages (id, account_id, message_id, thread_id, created_at, updated_at) "
                               "SELECT 'm' || i, '" + account + "', 'app-' || (i - 1) || '@example.test', 't' || i, "
                               "'2024-01-01', '2024-01-01' FROM n");
    test::exec(pool, numbers + "INSERT INTO message_bridge (message_id, folder_id, uid" + bridge_extra_cols +
                         ") SELECT 'm' || i, '" + folder + "', " + uid + bridge_extra_values + " FROM n");
  }
};

TEST_F(QueueCeilings, TenThousandDirtyMarksInOneFolder) {
  constexpr std::size_t n = 10'000;
  const auto box = unique("marks");
  seeded_folder("big", box, n);
  // Every message was read on the server; the user marked them all unread here.
  stored_copies(n, "big", "i", ", flags, is_read, flags_dirty", ", '[\"Seen\"]', 0, 1");
  relay->clear_commands();

  auto report = drain();
  EXPECT_EQ(report.flags, n);
  EXPECT_FALSE(report.transport_stop);
  EXPECT_GE(relay->count("UID STORE"), ceil_div(n, 500));
  EXPECT_LE(relay->count(), 3 * ceil_div(n, 500) + 4);
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM message_bridge WHERE flags_dirty <> 0 OR is_read <> 0"), "0");

  ASSERT_TRUE(run(imap_client::select_folder(*checker, box)));
  auto flags = run(imap_client::fetch_flags(*checker, "1:*"));
  ASSERT_TRUE(flags) << flags.error();
  ASSERT_EQ(flags->size(), n);
  std::size_t seen = 0;
  for (const auto& f : *flags) seen += std::count(f.flags.begin(), f.flags.end(), "Seen");
  EXPECT_EQ(seen, 0u);
}

TEST_F(QueueCeilings, ThousandItemMoveRow) {
  constexpr std::size_t n = 1'000;
  const auto source = unique("src");
  const auto target = unique("dst");
  seeded_folder("src", source, n);
  server_folder("dst", target, {});
  // The local move already happened: every message sits in the target without a UID.
  stored_copies(n, "dst", "NULL", "", "");
  MovePayload move{{}, "dst", target};
  for (std::size_t i = 1; i <= n; ++i)
    move.items.push_back({"m" + std::to_string(i), static_cast<std::uint32_t>(i),
                          "<app-" + std::to_string(i - 1) + "@example.test>"});
  enqueue(NewOp{"src", std::nullopt, to_json_value(move), OpKind::Move});
  relay->clear_commands();

  auto report = drain();
  EXPECT_EQ(report.done, 1u);
  EXPECT_EQ(relay->count("UID MOVE"), ceil_div(n, 80));
  EXPECT_LE(relay->count(), ceil_div(n, 80) + ceil_div(n, 500) + 6);
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM mail_pending_ops"), "0");
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM message_bridge WHERE folder_id = 'dst' AND uid IS NOT NULL"),
            std::to_string(n));
  EXPECT_EQ(on_server(target).size(), n);
  EXPECT_TRUE(on_server(source).empty());
}

}  // namespace
}  // namespace brimlet::mail::op_queue
