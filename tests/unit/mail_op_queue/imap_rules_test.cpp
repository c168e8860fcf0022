// The pure pieces of the IMAP executor: UID sets, Message-ID matching, searches, classification, flag groups and
// the later-operation lookup that keeps a move from filling UIDs other operations still work on.
#include <gtest/gtest.h>

#include "mail/op_queue/imap_executor.h"
#include "mail/op_queue/imap_flags.h"
#include "mail/op_queue/imap_lookup.h"
#include "mail/op_queue/imap_ops.h"
#include "queue_fixture.h"

namespace brimlet::mail::op_queue {
namespace {

// Checked at compile time, so a change to ImapExecutor or to the concept that makes them disagree
// stops the build here instead of deep inside a drain template.
static_assert(OpExecutor<ImapExecutor>);

TEST(OpQueueLookup, UidSetsAreRanges) {
  // The input is sorted, the second 5 is merged and the 0 is dropped, since an IMAP UID is never
  // zero. 3 and 5 are not neighbours, so they stay two entries rather than a range.
  EXPECT_EQ(lookup::uid_set_text({5, 5, 0, 3}), "3,5");
  EXPECT_EQ(lookup::uid_set_text({1, 2, 3, 7, 9, 10}), "1:3,7,9:10");
  EXPECT_EQ(lookup::uid_set_text({}), "");
  std::vector<std::uint32_t> many;
  for (std::uint32_t i = 1; i <= 1200; ++i) many.push_back(i);
  // The limit counts UIDs, not ranges or characters: 1200 UIDs at 500 per set give sets of 500,
  // 500 and 200, each collapsing to one range.
  EXPECT_EQ(lookup::uid_sets(many, 500), (std::vector<std::string>{"1:500", "501:1000", "1001:1200"}));
  EXPECT_EQ(lookup::uid_sets({4, 2, 9}, 80), (std::vector<std::string>{"2,4,9"}));
}

TEST(OpQueueLookup, MessageIdInHeader) {
  struct Case {
    const char* header;
    std::optional<std::string> id;
  };
  // The header name matches in any letter case but must match whole, so X-Message-ID does not
  // count. Blanks around the id and a folded line break before it are skipped, and the angle
  // brackets are not part of the result.
  const Case cases[] = {
      {"Message-ID: <a@x>\r\n\r\n", "a@x"},
      {"message-id:   <b@x> \r\n", "b@x"},
      {"Message-Id:\r\n <folded@x>\r\n\r\n", "folded@x"},
      {"X-Message-ID: <no@x>\r\n", std::nullopt},
      {"Subject: hi\r\n\r\n", std::nullopt},
      {"Message-ID: <\"quoted\"@x>\r\n", std::nullopt},  // not searchable
  };
  for (const auto& c : cases) EXPECT_EQ(lookup::message_id_in_header(c.header), c.id) << c.header;
}

TEST(OpQueueLookup, OrCombinedQuery) {
  std::vector<std::string> one{"a@x"};
  EXPECT_EQ(lookup::or_header_query(one), R"(HEADER "Message-ID" "a@x")");
  std::vector<std::string> three{"a@x", "b@x", "c@x"};
  // IMAP's OR takes exactly two search keys, so n ids need n-1 ORs in prefix form. Here the first
  // OR joins a with a second OR, which joins b and c.
  EXPECT_EQ(lookup::or_header_query(three),
            R"(OR HEADER "Message-ID" "a@x" OR HEADER "Message-ID" "b@x" HEADER "Message-ID" "c@x")");
  // A single id is trimmed of blanks and brackets before it is quoted. An id that ends up empty,
  // or that holds a quote, gives no query at all.
  EXPECT_EQ(handlers::header_query(" <a@x> "), R"(HEADER "Message-ID" "a@x")");
  EXPECT_FALSE(handlers::header_query("<>"));
  EXPECT_FALSE(handlers::header_query("a\"b@x"));
}

TEST(OpQueueClassify, OutcomesOfFailures) {
  // Both failures arrive as text and are told apart by it. The kind matters to the queue: a
  // transport stop leaves the row's attempts alone, while a rejection counts one.
  EXPECT_EQ(classify::classify_imap_err("error.network.imap_timeout: uid_move_set (120s)").kind,
            Outcome::Kind::Transport);
  EXPECT_EQ(classify::classify_imap_err("error.mail.move_failed: uids=1 target=X NO [TRYCREATE] no such mailbox").kind,
            Outcome::Kind::Rejected);
  // Failures from before the operation ran map one to one: a missing folder gives the operation
  // up, a lost connection is transport, and a refused SELECT is a rejection that keeps the
  // server's text.
  EXPECT_EQ(handlers::prepare_to_outcome(PrepareError::folder_missing()), Outcome::abandon("폴더 없음"));
  EXPECT_EQ(handlers::prepare_to_outcome(PrepareError::transport("eof")), Outcome::transport("eof"));
  EXPECT_EQ(handlers::prepare_to_outcome(PrepareError::select_rejected("NO")), Outcome::rejected("NO"));
  EXPECT_EQ(PrepareError::select_rejected("a \"b\"").debug(), R"(SelectRejected("a \"b\""))");
  EXPECT_EQ(Outcome::deferred("x").debug(), R"(Deferred("x"))");
}

TEST(OpQueueExpunge, RetainUnresolved) {
  // The three lists are UIDs, header ids and message ids. Positions 0 and 2 keep h1/m1 and h3/m3,
  // position 7 is past the end and ignored, and the UIDs are cleared from the result.
  ExpungePayload p{{1, 2}, {"h1", "h2", "h3"}, {"m1", "m2", "m3"}};
  EXPECT_EQ(handlers::retain_unresolved(p, {0, 2, 7}), (ExpungePayload{{}, {"h1", "h3"}, {"m1", "m3"}}));
  // With two header ids but one message id, positions cannot pair them. Only the header ids are
  // filtered, and the message id list is kept whole.
  ExpungePayload unpaired{{}, {"h1", "h2"}, {"m1"}};
  EXPECT_EQ(handlers::retain_unresolved(unpaired, {1}), (ExpungePayload{{}, {"h2"}, {"m1"}}));
}

TEST(OpQueueFlags, StoreGroups) {
  // Each row lands in two groups, one for each flag. UIDs 3 and 2 are read and 1 is not; 1 and 2
  // are flagged and 3 is not. Within a group the row order is kept, which is why the first one is
  // {3, 2} and not sorted.
  std::vector<DirtyBridge> rows{{"a", "f", 3, true, false, 1}, {"b", "f", 1, false, true, 1}, {"c", "f", 2, true, true, 1}};
  auto groups = flag_store_groups(rows).groups;
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0], (std::pair<std::string, std::vector<std::uint32_t>>{"+FLAGS (\\Seen)", {3, 2}}));
  EXPECT_EQ(groups[1].second, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(groups[2].second, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(groups[3].first, "-FLAGS (\\Flagged)");
  EXPECT_EQ(groups[3].second, (std::vector<std::uint32_t>{3}));
}

class LaterReferencing : public test::QueueTest {};

TEST_F(LaterReferencing, FindsLaterOpsOnTheMessagesByOneJsonArray) {
  // The row's own message_id is left empty, so these moves can be found only through the items in
  // their payload.
  auto move_of = [](const std::string& m) {
    return NewOp{"inbox", std::nullopt, to_json_value(MovePayload{{{m, 1u, m + "@x"}}, "archive", "A"}), OpKind::Move};
  };
  const auto first = enqueue("acc", move_of("m1"));
  enqueue("acc", move_of("m9"));                                            // unrelated
  enqueue("acc", NewOp::expunge("archive", {{}, {"h"}, {"m2"}}));           // by message_ids
  enqueue("acc", NewOp{"archive", "m3", nlohmann::json::object(), OpKind::Move});  // by the row's message_id
  // Written by raw SQL because enqueue takes a typed operation and could not produce these
  // payloads. The row id 'w' is not among the ids searched for, so it can show up only because of
  // the payload's shape.
  auto weird = [&](const std::string& payload) {
    test::exec(pool, "INSERT INTO mail_pending_ops (account_id, folder_id, message_id, op_kind, payload) VALUES "
                     "('acc', 'inbox', 'w', 'expunge', '" + payload + "')");
  };
  weird("[1]");                    // valid JSON, not an object: counts as referencing
  weird("not json");               // not JSON: does not
  weird(R"({"items":[5]})");       // a non-object item: counts
  std::vector<std::string> ids;
  // The filler ids match no row. They make the list 3003 long, so the lookup has to cope with far
  // more ids than there are queued operations.
  for (int i = 0; i < 3000; ++i) ids.push_back("x" + std::to_string(i));
  ids.insert(ids.end(), {"m1", "m2", "m3"});
  auto keys = in_tx([&](db::Connection& c) { return handlers::list_later_referencing(c, "acc", first, ids); });
  ASSERT_TRUE(keys) << keys.error();
  std::set<std::string> set(keys->begin(), keys->end());
  // m1 is absent although it was asked for, because its only row is `first` itself and the lookup
  // wants later ones. m9 is later but was not asked for.
  EXPECT_EQ(set, (std::set<std::string>{"m2", "m3", "w"}));
}

}  // namespace
}  // namespace brimlet::mail::op_queue
