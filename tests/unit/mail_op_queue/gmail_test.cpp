// The Gmail executor on a scripted Gmail API: request shapes, the per-message fallback after a 400, rate-limit
// waits, convergence from the server's labels, and the unavailable production seam.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "mail/op_queue/drain.h"
#include "mail/op_queue/gmail_executor.h"
#include "queue_fixture.h"

namespace brimlet::mail::op_queue {
namespace {

using test::run;

// The drain accepts any type that meets this concept, so a mismatch shows up here at compile time.
static_assert(OpExecutor<GmailExecutor>);

// A Gmail API that logs what it is asked and answers from lists the test fills in. Without a
// scripted answer a modify or batch call succeeds.
struct ScriptedGmail final : GmailApi {
  std::vector<std::string> requests;
  // Each answer is used once, and both kinds of batch call take from this one queue, so the order
  // of the calls decides which gets what.
  std::deque<std::expected<void, GmailError>> batch_answers;  // batch_modify and batch_delete, in order
  // Unlike the batch answers, the last one for an id is kept and repeats, so one entry makes that
  // id fail for the rest of the test.
  std::map<std::string, std::deque<std::expected<void, GmailError>>> modify_answers;  // per id; default success
  std::map<std::string, std::vector<std::string>> labels;
  std::vector<std::vector<std::string>> reapplied;
  // The bool tells whether the messages were fully brought in line with the server. The answer
  // isn't used up and holds until a test replaces it.
  std::expected<std::pair<std::uint64_t, bool>, sync::provider::SyncError> reapply_answer{std::pair<std::uint64_t, bool>{0, true}};

  // Not logged, so the expected request lists hold no entry for opening a session.
  asio::awaitable<std::expected<GmailSession, GmailError>> client(db::pool::PoolHandle, std::string) override {
    co_return GmailSession{};
  }
  asio::awaitable<std::expected<void, GmailError>> modify(db::pool::PoolHandle, std::string, std::string id,
                                                          std::vector<std::string> add,
                                                          std::vector<std::string> remove) override {
    // Only the number of labels on each side is logged, so "+1 -1" doesn't show which labels they
    // were.
    requests.push_back("modify " + id + " +" + std::to_string(add.size()) + " -" + std::to_string(remove.size()));
    // An id with no script gets an empty queue here, which the next line turns into success.
    auto& q = modify_answers[id];
    if (q.empty()) co_return std::expected<void, GmailError>{};
    auto a = q.front();
    if (q.size() > 1) q.pop_front();
    co_return a;
  }
  asio::awaitable<std::expected<void, GmailError>> next_batch() {
    if (batch_answers.empty()) co_return std::expected<void, GmailError>{};
    auto a = batch_answers.front();
    batch_answers.pop_front();
    co_return a;
  }
  asio::awaitable<std::expected<void, GmailError>> batch_modify(db::pool::PoolHandle, std::string,
                                                                std::vector<std::string> ids,
                                                                std::vector<std::string> add,
                                                                std::vector<std::string> remove) override {
    // Logs the number of ids and the first label of each side, for instance "batchModify 3 +L1
    // -INBOX". Further labels would not show.
    requests.push_back("batchModify " + std::to_string(ids.size()) + (add.empty() ? "" : " +" + add[0]) +
                       (remove.empty() ? "" : " -" + remove[0]));
    auto a = co_await next_batch();
    co_return a;
  }
  asio::awaitable<std::expected<void, GmailError>> batch_delete(db::pool::PoolHandle, std::string,
                                                                std::vector<std::string> ids) override {
    requests.push_back("batchDelete " + std::to_string(ids.size()));
    auto a = co_await next_batch();
    co_return a;
  }
  asio::awaitable<std::expected<std::pair<std::uint64_t, bool>, sync::provider::SyncError>> reapply(
      db::pool::PoolHandle, std::string, std::vector<std::string> ids, std::optional<rt::CancellationToken>) override {
    // Kept apart from the request log, so a test can check separately which ids were refreshed
    // from the server.
    reapplied.push_back(ids);
    co_return reapply_answer;
  }
  asio::awaitable<std::expected<std::vector<std::string>, GmailError>> label_ids(db::pool::PoolHandle, std::string,
                                                                                std::string id) override {
    requests.push_back("get " + id);
    // An id without scripted labels reads as having none.
    co_return labels[id];
  }
};

// Runs the executor directly on operations built in memory, without queue rows or a drain pass.
class GmailQueue : public test::QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    executor.api = api;
    // Records the delay and returns at once, so tests can check waits of many seconds without
    // spending them.
    executor.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      waits.push_back(d);
      co_return;
    };
    // A factor of 1.0 takes the variation out of the waits, so they can be compared exactly.
    executor.stretch = [] { return 1.0; };
  }
  // Message ids are the remote ids with "m-" in front. Any kind but GmailDelete gets a label
  // payload that adds L1, removes INBOX and names target folder "f". The fixed id 7 turns up in
  // the error text checked further down.
  PendingOp op(OpKind kind, std::vector<std::string> remote_ids) {
    PendingOp p;
    p.id = 7;
    p.account_id = "gacc";
    p.op_kind = kind;
    std::vector<GmailLabelItem> items;
    for (auto& r : remote_ids) items.push_back({"m-" + r, r});
    p.payload = kind == OpKind::GmailDelete ? to_json_value(GmailDeletePayload{items}).dump()
                                            : to_json_value(GmailModifyPayload{items, {"L1"}, {"INBOX"}, "f"}).dump();
    return p;
  }
  Outcome execute(const PendingOp& p) {
    GmailSession session;
    return run(executor.execute(p, pool, session, "ginbox"));
  }
  std::shared_ptr<ScriptedGmail> api = std::make_shared<ScriptedGmail>();
  GmailExecutor executor;
  std::vector<std::chrono::milliseconds> waits;
};

// As the client words it: the server's delay, when it gave one, right after the status.
GmailError rate_limited(std::string marker = "") {
  // Gives "429: [retry_after=3000ms] slow down" with a marker and "429: slow down" without, where
  // the executor has to choose the wait itself.
  return GmailError::of(GmailError::Kind::rate_limited, "429: " + (marker.empty() ? "" : marker + " ") + "slow down");
}

// The number of ids, not the operation's kind, picks the modify request: one id goes to modify
// even for GmailBatchModify. Deletion uses batchDelete even for a single id.
TEST_F(GmailQueue, RequestShapesAndMappings) {
  EXPECT_EQ(execute(op(OpKind::GmailBatchModify, {"r1"})), Outcome::done());
  api->modify_answers["r1"] = {std::unexpected(GmailError::http(400, "bad"))};
  EXPECT_EQ(execute(op(OpKind::GmailBatchModify, {"r1"})), Outcome::rejected("400: bad"));  // no fallback for one id
  EXPECT_EQ(execute(op(OpKind::GmailDelete, {"r2"})), Outcome::done());
  // A message that is already gone is what a deletion wants, so not found counts as done. For a
  // label change, below, the same error is a rejection.
  api->batch_answers = {std::unexpected(GmailError::of(GmailError::Kind::not_found, "gone"))};
  EXPECT_EQ(execute(op(OpKind::GmailDelete, {"r2", "r3"})), Outcome::done());
  api->modify_answers["r4"] = {std::unexpected(GmailError::of(GmailError::Kind::not_found, "gone"))};
  EXPECT_EQ(execute(op(OpKind::GmailModify, {"r4"})).kind, Outcome::Kind::Rejected);
  // A 503 says nothing about the ids, so the operation is kept for later and the per-id fallback
  // isn't tried; the request list ends with this batch.
  api->batch_answers = {std::unexpected(GmailError::http(503, "later"))};
  EXPECT_EQ(execute(op(OpKind::GmailBatchModify, {"a", "b"})).kind, Outcome::Kind::Transport);
  EXPECT_EQ(api->requests, (std::vector<std::string>{"modify r1 +1 -1", "modify r1 +1 -1", "batchDelete 1",
                                                     "batchDelete 2", "modify r4 +1 -1", "batchModify 2 +L1 -INBOX"}));
  // With no label to add or remove there is nothing to ask for, and the operation is done without
  // a request.
  PendingOp empty = op(OpKind::GmailModify, {"r9"});
  empty.payload = to_json_value(GmailModifyPayload{{{"m", "r9"}}, {}, {}, std::nullopt}).dump();
  api->requests.clear();
  EXPECT_EQ(execute(empty), Outcome::done());
  EXPECT_TRUE(api->requests.empty());
}

// A 400 refuses the whole batch without saying which id was at fault, so each id is sent alone.
// Here a and c succeed, and only "bad" is refreshed from the server. Once that completes the
// operation is done, as trying the refused id again would gain nothing.
TEST_F(GmailQueue, BatchRefusedWith400GoesPerIdAndConvergesTheRefused) {
  api->batch_answers = {std::unexpected(GmailError::http(400, "invalid id"))};
  api->modify_answers["bad"] = {std::unexpected(GmailError::http(400, "invalid id"))};
  EXPECT_EQ(execute(op(OpKind::GmailBatchModify, {"a", "bad", "c"})), Outcome::done());
  EXPECT_EQ(api->requests, (std::vector<std::string>{"batchModify 3 +L1 -INBOX", "modify a +1 -1", "modify bad +1 -1",
                                                     "modify c +1 -1"}));
  EXPECT_EQ(api->reapplied, (std::vector<std::vector<std::string>>{{"bad"}}));

  api->batch_answers = {std::unexpected(GmailError::http(400, "x"))};
  // The refresh now reports itself incomplete. The outcome becomes Transport, which keeps the
  // operation so the refresh can be tried again. The refusal of "bad" still stands from above, as
  // the last scripted answer repeats.
  api->reapply_answer = std::pair<std::uint64_t, bool>{1, false};
  auto held = execute(op(OpKind::GmailBatchModify, {"a", "bad"}));
  EXPECT_EQ(held.kind, Outcome::Kind::Transport);
  // The text says that the refresh after the per-id fallback is incomplete and the operation is
  // kept, with its id, one refusal and the target folder.
  EXPECT_EQ(held.text, "per-id 폴백 뒤 reapply 미완 — op 보존 id=7 거절 1건 target_folder=Some(\"f\")");
}

// With all ids failing, the fallback gives up after 25 in a row instead of spending a request on
// each of the 30.
TEST_F(GmailQueue, PerIdFallbackStopsAfterARunOfFailures) {
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) ids.push_back("x" + std::to_string(i));
  api->batch_answers = {std::unexpected(GmailError::http(400, "x"))};
  for (const auto& id : ids) api->modify_answers[id] = {std::unexpected(GmailError::http(400, "x"))};
  execute(op(OpKind::GmailBatchModify, ids));
  EXPECT_EQ(api->requests.size(), 1u + 25u);
  ASSERT_EQ(api->reapplied.size(), 1u);
  // The 5 ids not tried are refreshed along with the 25 refused, since the local state of all 30
  // may differ from the server's.
  EXPECT_EQ(api->reapplied[0].size(), 30u);
}

TEST_F(GmailQueue, RateLimitWaits) {
  // A delay of 3 seconds given by the server is waited out exactly, and the repeated request
  // succeeds.
  api->batch_answers = {std::unexpected(rate_limited("[retry_after=3000ms]")), std::expected<void, GmailError>{}};
  EXPECT_EQ(execute(op(OpKind::GmailDelete, {"a"})), Outcome::done());
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(3000)}));

  waits.clear();
  // 17 seconds is too long to hold up the pass, so the executor gives up at once and doesn't
  // sleep.
  api->batch_answers = {std::unexpected(rate_limited("[retry_after=17000ms]"))};
  EXPECT_EQ(execute(op(OpKind::GmailDelete, {"a"})).kind, Outcome::Kind::Transport);
  EXPECT_TRUE(waits.empty());

  // Without a delay from the server the waits double from 1 to 16 seconds, 31 in all. Six refusals
  // cover the first request and five repeats, after which the operation is left for a later pass.
  for (int i = 0; i < 6; ++i) api->batch_answers.push_back(std::unexpected(rate_limited()));
  EXPECT_EQ(execute(op(OpKind::GmailDelete, {"a"})).kind, Outcome::Kind::Transport);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2),
                                                            std::chrono::seconds(4), std::chrono::seconds(8),
                                                            std::chrono::seconds(16)}));
}

// Undoing a Gmail operation means reading the messages' real state back from the server, not
// reversing the labels locally. If the refresh fails, the result is false, and the caller must not
// take the change as undone.
TEST_F(GmailQueue, CompensationConvergesFromTheServer) {
  EXPECT_TRUE(run(executor.compensate(pool, op(OpKind::GmailDelete, {"a", "b"}))));
  EXPECT_EQ(api->reapplied.back(), (std::vector<std::string>{"a", "b"}));
  api->reapply_answer = std::unexpected(sync::provider::SyncError::connection("down"));
  EXPECT_FALSE(run(executor.compensate(pool, op(OpKind::GmailModify, {"a"}))));
  // An unreadable payload names no messages, so there is nothing to refresh. It counts as
  // compensated; otherwise such a row could not be dropped.
  PendingOp broken = op(OpKind::GmailModify, {"a"});
  broken.payload = "{";
  const auto before = api->reapplied.size();
  EXPECT_TRUE(run(executor.compensate(pool, broken)));
  EXPECT_EQ(api->reapplied.size(), before);
}

class GmailFlags : public GmailQueue {
 protected:
  // Writes the same read and flagged values to the message and its membership, and sets the dirty
  // mark that makes the membership due for a push.
  void add_gmail_message(const std::string& id, const std::string& remote, int read, int flagged) {
    test::exec(pool, "INSERT INTO messages (id, account_id, remote_id, thread_id, is_read, is_flagged, created_at, "
                     "updated_at) VALUES ('" + id + "', 'gacc', '" + remote + "', 't', " + std::to_string(read) + ", " +
                     std::to_string(flagged) + ", '2024-01-01', '2024-01-01')");
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, remote_id, is_read, is_flagged, flags_dirty) "
                     "VALUES ('" + id + "', 'ginbox', '" + remote + "', " + std::to_string(read) + ", " +
                     std::to_string(flagged) + ", 1)");
  }
  std::expected<std::uint64_t, Outcome> push() {
    return run(executor.flags_sync(pool, "gacc", rt::CancellationToken{}));
  }
};

TEST_F(GmailFlags, NothingDirtySendsNothing) {
  // Comparing with the plain number also fails if the push returned an error.
  EXPECT_EQ(push(), std::uint64_t{0});
  EXPECT_TRUE(api->requests.empty());
}

TEST_F(GmailFlags, RefusedFlagsSettleFromTheServersLabels) {
  add_gmail_message("a", "ra", 1, 0);
  add_gmail_message("b", "rb", 1, 0);
  // The answers go out in request order: the refusal to the UNREAD batch and the success to the
  // STARRED one. Both batches are sent before the fallback for the first begins.
  api->batch_answers = {std::unexpected(GmailError::http(400, "x")), std::expected<void, GmailError>{}};
  api->modify_answers["rb"] = {std::unexpected(GmailError::http(400, "bad id"))};
  // The server still has b unread and starred, the opposite of what was pushed.
  api->labels["rb"] = {"UNREAD", "STARRED"};
  auto settled = push();
  ASSERT_TRUE(settled);
  // b counts as settled too, since taking over the server's labels also resolves its mark.
  EXPECT_EQ(*settled, 2u);
  EXPECT_EQ(api->requests, (std::vector<std::string>{"batchModify 2 -UNREAD", "batchModify 2 -STARRED",
                                                     "modify ra +0 -1", "modify rb +0 -1", "get rb"}));
  // "01" is unread and flagged: the server's labels have replaced the local read state.
  EXPECT_EQ(q("SELECT is_read || is_flagged FROM messages WHERE id = 'b'"), "01");
  // The last digit is the dirty mark. It must be cleared, or each later pass would push the
  // refused flags again.
  EXPECT_EQ(q("SELECT is_read || is_flagged || flags_dirty FROM message_bridge WHERE message_id = 'b'"), "010");
  EXPECT_EQ(q("SELECT flags_dirty FROM message_bridge WHERE message_id = 'a'"), "0");
}

TEST_F(GmailFlags, UnavailableClientStopsWithoutSettling) {
  add_gmail_message("a", "ra", 1, 0);
  // Uses the executor's own production setup in place of the scripted API.
  GmailExecutor production = GmailExecutor::real();
  auto result = run(production.flags_sync(pool, "gacc", rt::CancellationToken{}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Outcome::Kind::Transport);
  // The mark survives the failed push, so the change isn't lost and can go out later.
  EXPECT_EQ(q("SELECT flags_dirty FROM message_bridge WHERE message_id = 'a'"), "1");

  enqueue("gacc", NewOp::gmail_labels("ginbox", OpKind::GmailModify, {{{"a", "ra"}}, {"STARRED"}, {}, std::nullopt}));
  auto report = run(drain_with(production, pool, "gacc", rt::CancellationToken{}));
  EXPECT_TRUE(report.transport_stop);
  // Only transport_stop is set: the pass ended at the flag push, before the queued label change
  // was touched.
  EXPECT_EQ(report, (DrainReport{0, 0, 0, 0, 0, true, false, false}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_pending_ops WHERE account_id = 'gacc'"), 1);
}

}  // namespace
}  // namespace brimlet::mail::op_queue
