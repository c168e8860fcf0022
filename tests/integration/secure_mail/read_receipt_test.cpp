// Tracked sending and read reports against the fake read-receipt service: a receipt per recipient, statistics
// cached only when final, the Message-ID as one path segment, and reports that carry no Authorization with their
// final state cached.
#include <gtest/gtest.h>

#include "integration/secure_mail/backend_mail_fixture.h"

namespace brimlet::testing {
namespace {

using Json = nlohmann::json;

// Runs tracked sends, statistics and read reports against the fake service and counts its requests
// to tell a cached answer from a fresh one. The tests seed a message, mark recipients as read
// through the fake's control routes, and then ask through the application's commands. Two cache
// tables are read directly with SQL, so a row that is missing or wrongly kept shows up even when
// the answer itself looks right.
class ReadReceipt : public BackendMailTest {
 protected:
  std::vector<FakeRequest> statistics() const { return requests_under("/receipt/api/send/message-id/"); }
  // Recipients are named r0@x, r1@x and so on. The reply lists the receipt ids under receipts,
  // which the report test needs because it has no send to take them from.
  Json seed(const std::string& message_id, int recipients) {
    Json list = Json::array();
    for (int i = 0; i < recipients; ++i) list.push_back({{"email", "r" + std::to_string(i) + "@x"}, {"type", "to"}});
    return fake().control("POST", "/__fake/read_receipt/seed", {{"message_id", message_id}, {"recipients", list}});
  }
  // Without a count the field is left out and the fake marks every recipient as read; with a count
  // of 2 out of 3 the message stays partly read.
  void mark_read(const std::string& message_id, std::optional<int> count = std::nullopt) {
    Json body = {{"message_id", message_id}};
    if (count) body["count"] = *count;
    fake().control("POST", "/__fake/read_receipt/read", body);
  }
  commands::Outcome stats(const std::string& message_id, bool force = false) {
    return call("get_read_receipt_status_by_message_id",
                {{"accountId", "acc-1"}, {"messageId", message_id}, {"force", force}});
  }
};

TEST_F(ReadReceipt, ATrackedSendGivesEveryRecipientAReceipt) {
  const Json req = {{"to_addr", {{{"email", "b@x"}, {"name", "B"}}, {{"email", "c@x"}}}},
                    {"bcc_addr", {{{"email", "d@x"}}}},
                    {"subject", "tracked"},
                    {"body_text", ""},
                    {"body_html", "<p>x</p>"}};
  auto sent = call("send_read_receipt_mail_from_draft", {{"accountId", "acc-1"}, {"req", req}});
  ASSERT_TRUE(sent) << sent.error().value.dump();
  ASSERT_EQ((*sent)["results"].size(), 3u);
  // A set drops duplicates, so its size reaches 3 only if the two to recipients and the bcc one
  // have different receipts.
  std::set<std::string> receipts;
  for (const auto& result : (*sent)["results"]) receipts.insert(result["receipt_id"].get<std::string>());
  EXPECT_EQ(receipts.size(), 3u);
  EXPECT_EQ((*sent)["sent_count"], 3);
  auto posted = requests_under("/receipt/api/send");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].header("Authorization"), "JWT " + pair.access);
  // The sender comes from the account, not from the request. The empty body_text is left out, and
  // c@x, which has no name, gets no display_name, not even an empty one.
  EXPECT_EQ(posted[0].body,
            R"({"sender":{"email":"alice@example.com","display_name":"N"},"to":[{"email":"b@x","display_name":"B"},{"email":"c@x"}],)"
            R"("bcc":[{"email":"d@x"}],"subject":"tracked","html_body":"<p>x</p>"})");
  policy_mail_off();
  EXPECT_EQ(key_of(call("send_read_receipt_mail_from_draft", {{"accountId", "acc-1"}, {"req", req}})),
            "error.mail.policy_email_sync_denied");
  // The policy is still off here, yet the sub account gets main_only. The account is therefore
  // checked before the policy, and swapping the two checks would change this key.
  EXPECT_EQ(key_of(call("send_read_receipt_mail_from_draft", {{"accountId", "sub-1"}, {"req", req}})),
            "error.account.main_only");
  EXPECT_EQ(requests_under("/receipt/api/send").size(), 1u);
}

TEST_F(ReadReceipt, AServerErrorOnATrackedSendIsNotRepeated) {
  fake().script(FakeMatch{.method = "POST", .path = "/receipt/api/send"}, {{.status = 502}});
  const Json req = {{"to_addr", {{{"email", "b@x"}}}}, {"subject", "s"}, {"body_text", "t"}};
  auto failed = call("send_read_receipt_mail_from_draft", {{"accountId", "acc-1"}, {"req", req}});
  EXPECT_EQ(key_of(failed), "error.platform.server.internal");
  // A 502 does not tell whether the mail went out, so a repeat could deliver it twice.
  EXPECT_EQ(requests_under("/receipt/api/send").size(), 1u);
  EXPECT_TRUE(services_state()["sends"].empty());
}

TEST_F(ReadReceipt, FinalStatisticsAreCachedAndOthersAskAgain) {
  seed("<all@x>", 3);
  mark_read("<all@x>");
  // The id is given without the angle brackets it was seeded with. The service still finds it,
  // while the cache row below is looked up in the caller's bare form.
  auto first = stats("all@x");
  ASSERT_TRUE(first) << first.error().value.dump();
  EXPECT_EQ((*first)["read"], 3);
  auto cached = stats("all@x");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->dump(), first->dump());
  EXPECT_EQ(statistics().size(), 1u);  // the second call asked nothing
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM read_receipt_status_cache WHERE message_id = 'all@x'"), "1");
  // force skips the cached row even though the statistics are final, which raises the request
  // count from 1 to 2.
  auto forced = stats("all@x", true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(statistics().size(), 2u);

  seed("<some@x>", 3);
  mark_read("<some@x>", 2);
  // Asking twice is the point: 2 of 3 read can still change, so both calls must reach the service.
  // With the two requests for all@x the total is 4.
  for (int i = 0; i < 2; ++i) {
    auto partial = stats("<some@x>");
    ASSERT_TRUE(partial);
    EXPECT_EQ((*partial)["read"], 2);
  }
  EXPECT_EQ(statistics().size(), 4u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM read_receipt_status_cache WHERE message_id = '<some@x>'"), "0");
}

TEST_F(ReadReceipt, AStaleOrUnreadableCachedRowIsDroppedAndAskedAgain) {
  seed("<old@x>", 1);
  mark_read("<old@x>");
  // The row is unusable in two ways: the JSON breaks off after the first key, and a cached_at of 0
  // makes it as old as possible. It must count as a miss and not fail the command.
  exec("INSERT INTO read_receipt_status_cache (account_id, message_id, payload, cached_at) VALUES "
       "('acc-1', 'old@x', '{\"broken\":', 0)");
  auto asked = stats("old@x");
  ASSERT_TRUE(asked) << asked.error().value.dump();
  EXPECT_EQ(statistics().size(), 1u);
  // SQLite's LIKE gives 1 on a match, so this shows that the broken payload was replaced by a full
  // one under the same id.
  EXPECT_EQ(scalar("SELECT payload LIKE '{\"send_id\":%' FROM read_receipt_status_cache WHERE message_id = 'old@x'"), "1");
}

TEST_F(ReadReceipt, TheMessageIdStaysOnePathSegment) {
  seed("<a+b/\xC3\xBC@x>", 1);
  auto asked = stats("a+b/\xC3\xBC@x");
  ASSERT_TRUE(asked) << asked.error().value.dump();
  auto sent = statistics();
  ASSERT_EQ(sent.size(), 1u);
  // The brackets are added before escaping and become %3C and %3E. The plus turns into %2B, the
  // slash into %2F and the two UTF-8 bytes of the umlaut into %C3%BC, so no character of the id
  // can end the segment.
  EXPECT_EQ(sent[0].path, "/receipt/api/send/message-id/%3Ca%2Bb%2F%C3%BC%40x%3E");
  EXPECT_EQ(key_of(stats("unknown@x")), "error.platform.network.http_status");
}

TEST_F(ReadReceipt, ReportsCarryNoAuthorizationAndTheFinalStateIsCached) {
  auto seeded = seed("<rep@x>", 1);
  const std::string receipt = seeded["receipts"][0];
  auto state = call("get_read_receipt_state", {{"receiptId", receipt}});
  ASSERT_TRUE(state) << state.error().value.dump();
  EXPECT_EQ((*state)["already_reported"], false);
  EXPECT_EQ((*state)["first_reported_at"], nullptr);
  auto first = call("report_read_receipt", {{"receiptId", receipt}});
  ASSERT_TRUE(first) << first.error().value.dump();
  EXPECT_EQ((*first)["already_reported"], false);
  // The first report still says already_reported false, so it is not final and leaves no row. Only
  // the second, which says true, is stored.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM read_receipt_report_cache"), "0");
  auto second = call("report_read_receipt", {{"receiptId", receipt}});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["already_reported"], true);
  EXPECT_EQ((*second)["report_count"], 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM read_receipt_report_cache"), "1");
  for (const auto& request : requests_under("/receipt/api/read/")) EXPECT_FALSE(request.header("Authorization"));
  // Taken before the cached read, so the later comparison fails on even one extra request without
  // depending on the exact number so far.
  const auto asked = requests_under("/receipt/api/read/").size();
  auto from_cache = call("get_read_receipt_state", {{"receiptId", receipt}});
  ASSERT_TRUE(from_cache);
  EXPECT_EQ((*from_cache)["status"], "reported");
  // The cached answer gives 0 although the service has counted 2 reports. Callers can rely on
  // first_reported_at from the cache, but not on the count.
  EXPECT_EQ((*from_cache)["report_count"], 0);
  EXPECT_EQ((*from_cache)["already_reported"], true);
  EXPECT_EQ((*from_cache)["first_reported_at"], (*second)["first_reported_at"]);
  EXPECT_EQ(requests_under("/receipt/api/read/").size(), asked);
  // A report still reaches the service when the receipt is cached.
  auto third = call("report_read_receipt", {{"receiptId", receipt}});
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["report_count"], 3);
  auto odd = call("report_read_receipt", {{"receiptId", "a/b"}});
  EXPECT_FALSE(odd);
  // The report fails, but the request was made with the slash escaped, so the refusal comes from
  // the service and not from a local check of the id.
  EXPECT_EQ(requests_under("/receipt/api/read/a%2Fb").size(), 1u);
}

}  // namespace
}  // namespace brimlet::testing
