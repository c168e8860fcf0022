// Stored payloads: exact golden texts per kind (other subsystems read them in SQL), and the reading rules.
#include <gtest/gtest.h>

#include "mail/op_queue/types.h"

namespace brimlet::mail::op_queue {
namespace {

TEST(OpQueuePayload, GoldenTextPerKind) {
  // The second item has neither a UID nor a header id. Both are written as null instead of being
  // left out, so the two items carry the same three keys. Keys come out in alphabetical order, not
  // in field order.
  MovePayload move{{{"m1", 42u, "a@x"}, {"m2", std::nullopt, std::nullopt}}, "f-archive", "Archive"};
  EXPECT_EQ(to_json_value(move).dump(),
            R"({"items":[{"header_message_id":"a@x","message_id":"m1","original_uid":42},)"
            R"({"header_message_id":null,"message_id":"m2","original_uid":null}],)"
            R"("target_folder_id":"f-archive","target_path":"Archive"})");

  // An empty message_ids list is dropped from the text, while empty uids and header_message_ids
  // stay as []. The reader follows the same split: only message_ids may be missing.
  EXPECT_EQ(to_json_value(ExpungePayload{{7, 9}, {}, {}}).dump(), R"({"header_message_ids":[],"uids":[7,9]})");
  EXPECT_EQ(to_json_value(ExpungePayload{{}, {"h@x"}, {"m1"}}).dump(),
            R"({"header_message_ids":["h@x"],"message_ids":["m1"],"uids":[]})");

  // With no flags the "flags" key is omitted altogether, not written as an empty list.
  AppendSentPayload sent{"m1", "f-sent", "Sent", "id@x", "/d/pending_append/b.eml", {}};
  EXPECT_EQ(to_json_value(sent).dump(),
            R"({"blob_path":"/d/pending_append/b.eml","local_message_id":"m1","mailbox_path":"Sent",)"
            R"("rfc822_message_id":"id@x","sent_folder_id":"f-sent"})");
  // The C++ literal "\\Seen" holds one backslash. JSON escapes it again, so the raw string below
  // shows two.
  sent.flags = {"\\Seen", "\\Draft"};
  EXPECT_EQ(to_json_value(sent).dump(),
            R"({"blob_path":"/d/pending_append/b.eml","flags":["\\Seen","\\Draft"],"local_message_id":"m1",)"
            R"("mailbox_path":"Sent","rfc822_message_id":"id@x","sent_folder_id":"f-sent"})");

  // The empty remove list is kept as [] and the missing target folder as null, so this kind has a
  // fixed set of keys.
  GmailModifyPayload modify{{{"m1", "r1"}}, {"STARRED"}, {}, std::nullopt};
  EXPECT_EQ(to_json_value(modify).dump(),
            R"({"add_label_ids":["STARRED"],"items":[{"message_id":"m1","remote_id":"r1"}],)"
            R"("remove_label_ids":[],"target_folder_id":null})");
  EXPECT_EQ(to_json_value(GmailDeletePayload{{{"m1", "r1"}, {"m2", "r2"}}}).dump(),
            R"({"items":[{"message_id":"m1","remote_id":"r1"},{"message_id":"m2","remote_id":"r2"}]})");
  EXPECT_EQ(to_json_value(AppendRetryMeta{2, std::nullopt}).dump(),
            R"({"append_retry_after":null,"append_transport_failures":2})");
}

TEST(OpQueuePayload, RoundTripsEveryRecord) {
  // 4294967295 is the largest UID that fits 32 unsigned bits. It must survive the trip unchanged;
  // one more is refused in the Refusals test.
  MovePayload move{{{"m1", 4294967295u, "a@x"}}, "t", "T"};
  // The comparison holds only if parsing succeeded and the value is equal, so no separate success
  // check is needed.
  EXPECT_EQ(parse_payload_text<MovePayload>(to_json_value(move).dump()), move);
  GmailModifyPayload modify{{{"m1", "r1"}, {"m2", "r2"}}, {"L1"}, {"INBOX"}, "f"};
  EXPECT_EQ(parse_payload_text<GmailModifyPayload>(to_json_value(modify).dump()), modify);
  // All three lists are filled here, because an empty message_ids would leave no key to read back.
  ExpungePayload expunge{{1, 2}, {"h"}, {"m"}};
  EXPECT_EQ(parse_payload_text<ExpungePayload>(to_json_value(expunge).dump()), expunge);
}

TEST(OpQueuePayload, ReadingRules) {
  // A Sent copy without "flags" reads with none; retry keys are ignored by the record and read by the meta.
  const char* sent = R"({"local_message_id":"m","sent_folder_id":"f","mailbox_path":"Sent","rfc822_message_id":"i",)"
                     R"("blob_path":"/b","append_transport_failures":3,"append_retry_after":1700000000})";
  auto parsed = parse_payload_text<AppendSentPayload>(sent);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE(parsed->flags.empty());
  // One text serves two records: the append reader skips the retry keys, and the retry reader
  // skips the rest. Retry state can therefore be added to a stored row without changing the append
  // record.
  EXPECT_EQ(parse_payload_text<AppendRetryMeta>(sent), (AppendRetryMeta{3, 1700000000}));
  // A row that has never failed has no retry keys, and reads as zero failures with no waiting
  // time.
  EXPECT_EQ(parse_payload_text<AppendRetryMeta>(R"({"blob_path":"/b"})"), (AppendRetryMeta{0, std::nullopt}));

  auto expunge = parse_payload_text<ExpungePayload>(R"({"uids":[1],"header_message_ids":[]})");
  ASSERT_TRUE(expunge);
  EXPECT_TRUE(expunge->message_ids.empty());

  // The first item lacks original_uid and the second has it as null; both must read as "no UID".
  // The unknown "extra" key is ignored, and so is the absence of header_message_id.
  auto move = parse_payload_text<MovePayload>(
      R"({"items":[{"message_id":"a"},{"message_id":"b","original_uid":null}],"target_folder_id":"t","target_path":"T","extra":1})");
  ASSERT_TRUE(move) << move.error();
  EXPECT_FALSE(move->items[0].original_uid);
  EXPECT_FALSE(move->items[1].original_uid);
}

TEST(OpQueuePayload, Refusals) {
  struct Case {
    const char* text;
    const char* needle;
  };
  // Needles are fragments, so the surrounding wording may change. 4294967296 is 2^32, one past the
  // largest 32-bit value. The repeated "uids" key is refused instead of letting the last one win,
  // which is how plain JSON parsing commonly behaves.
  const Case cases[] = {
      {R"({"uids":[1]})", "missing field `header_message_ids`"},
      {R"({"uids":[4294967296],"header_message_ids":[]})", "out of range"},
      {R"({"uids":[-1],"header_message_ids":[]})", "unsigned"},
      {R"({"uids":[1.5],"header_message_ids":[]})", "unsigned"},
      {R"({"uids":[],"uids":[],"header_message_ids":[]})", "duplicate field `uids`"},
      {R"({"uids":"1","header_message_ids":[]})", "expected an array"},
      {R"([1,2])", "expected payload object"},
      {R"(not json)", "parse"},
  };
  for (const auto& c : cases) {
    auto r = parse_payload_text<ExpungePayload>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.needle), std::string::npos) << c.text << " -> " << r.error();
  }
  // Here the text is read through the row, which adds the row id to the message.
  PendingOp op;
  op.id = 17;
  op.payload = "{";
  auto r = op.parse_payload<MovePayload>();
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  // What follows it is the parser's own wording.
  EXPECT_EQ(r.error().rfind("payload 파싱 실패 id=17: ", 0), 0u) << r.error();
}

TEST(OpQueuePayload, KindsAndConstructors) {
  EXPECT_EQ(op_kind_from_text("gmail_batch_modify"), OpKind::GmailBatchModify);
  // Matching is case-sensitive. An unknown text gives an empty result, not a default kind.
  EXPECT_FALSE(op_kind_from_text("Move"));
  EXPECT_FALSE(op_kind_from_text("flags"));
  EXPECT_EQ(op_kind_text(OpKind::AppendSent), "append_sent");

  // A labels row names its message only when the payload has exactly one item. With two items no
  // single id would be right, so the field stays empty.
  GmailModifyPayload one{{{"m1", "r1"}}, {}, {}, std::nullopt};
  EXPECT_EQ(NewOp::gmail_labels("f", OpKind::GmailModify, one).message_id, "m1");
  GmailModifyPayload two{{{"m1", "r1"}, {"m2", "r2"}}, {}, {}, std::nullopt};
  EXPECT_FALSE(NewOp::gmail_labels("f", OpKind::GmailBatchModify, two).message_id);
  // Folder and message are taken from the payload itself, so the row's columns cannot disagree
  // with it. An expunge, below, names no message.
  auto sent = NewOp::append_sent({"m9", "f-sent", "Sent", "i", "/b", {}});
  EXPECT_EQ(sent.folder_id, "f-sent");
  EXPECT_EQ(sent.message_id, "m9");
  EXPECT_EQ(sent.op_kind, OpKind::AppendSent);
  EXPECT_FALSE(NewOp::expunge("f", {}).message_id);
}

}  // namespace
}  // namespace brimlet::mail::op_queue
