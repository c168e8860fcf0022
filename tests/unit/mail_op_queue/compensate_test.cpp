// Undoing a dropped IMAP move: later queued moves of its messages out of its target are undone and cut first, so
// the message ends back in its source with its UID rather than as a UID-less placeholder.
#include <gtest/gtest.h>

#include "mail/op_queue/imap_executor.h"
#include "queue_fixture.h"

namespace brimlet::mail::op_queue {
namespace {

using test::run;

class Compensate : public test::QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    add_folder("sent", "acc", "Sent", "sent");
    test::exec(pool, "UPDATE folders SET uid_validity = 1 WHERE account_id = 'acc'");
  }
  PendingOp pending(std::int64_t id) {
    auto all = run(list_pending(pool, "acc"));
    for (auto& op : *all)
      if (op.id == id) return op;
    throw std::runtime_error("no op");
  }
};

TEST_F(Compensate, DroppedMoveAlsoUndoesTheLaterMoveOfItsMessage) {
  add_message("m1", "acc", "h1@x");
  add_message("m2", "acc", "h2@x");
  // A to B (inbox to archive) of m1 and m2, then B to C (archive to sent) of m1 and another message.
  add_bridge("m1", "sent", "NULL");
  add_bridge("m2", "archive", "NULL");
  add_message("m3", "acc", "h3@x");
  add_bridge("m3", "sent", "NULL");
  const auto first = enqueue("acc", NewOp{"inbox", std::nullopt,
                                          to_json_value(MovePayload{{{"m1", 5u, "h1@x"}, {"m2", 6u, "h2@x"}}, "archive", "Archive"}),
                                          OpKind::Move});
  const auto second = enqueue("acc", NewOp{"archive", std::nullopt,
                                           to_json_value(MovePayload{{{"m1", std::nullopt, "h1@x"}, {"m3", 9u, "h3@x"}}, "sent", "Sent"}),
                                           OpKind::Move});
  EXPECT_TRUE(run(handlers::compensate(pool, pending(first))));
  EXPECT_EQ(q("SELECT folder_id || ':' || COALESCE(uid, 'none') FROM message_bridge WHERE message_id = 'm1'"), "inbox:5");
  EXPECT_EQ(q("SELECT folder_id || ':' || COALESCE(uid, 'none') FROM message_bridge WHERE message_id = 'm2'"), "inbox:6");
  // The later move keeps only the message the dropped move did not concern.
  auto rest = parse_payload_text<MovePayload>(col(second, "payload"));
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->items.size(), 1u);
  EXPECT_EQ(rest->items[0].message_id, "m3");

  // When every item of the later move is cut, its row goes.
  const auto third = enqueue("acc", NewOp{"inbox", "m1", to_json_value(MovePayload{{{"m1", 5u, "h1@x"}}, "archive", "A"}),
                                          OpKind::Move});
  test::exec(pool, "UPDATE message_bridge SET folder_id = 'sent', uid = NULL WHERE message_id = 'm1'");
  const auto fourth = enqueue("acc", NewOp{"archive", "m1", to_json_value(MovePayload{{{"m1", std::nullopt, "h1@x"}}, "sent", "S"}),
                                           OpKind::Move});
  EXPECT_TRUE(run(handlers::compensate(pool, pending(third))));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_pending_ops WHERE id = " + std::to_string(fourth)), 0);
  EXPECT_EQ(q("SELECT folder_id || ':' || COALESCE(uid, 'none') FROM message_bridge WHERE message_id = 'm1'"), "inbox:5");
}

}  // namespace
}  // namespace brimlet::mail::op_queue
