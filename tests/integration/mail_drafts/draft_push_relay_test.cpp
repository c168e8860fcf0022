// Draft pushes against Dovecot with a relay in front of it that counts the APPENDs and can hold the server's
// answer to one while the server has already stored the message: an edit that lands during the APPEND, five
// minutes of autosaves on the injected clock, and the exit handshake waiting for a push that is still running.
#include <atomic>
#include <thread>

#include "app_exit/prepare.h"
#include "app_exit/seams.h"
#include "drafts_dovecot_fixture.h"
#include "rt/clock.h"
#include "support/app_sandbox.h"
#include "support/imap_relay.h"

namespace brimlet::mail::outbox {
namespace {

using namespace std::chrono_literals;

class DraftsRelay : public DraftsDovecot {
 protected:
  int push_port() override {
    relay.emplace(peers.dir + "/tls", static_cast<std::uint16_t>(peers.imap_port));
    return relay->port();
  }

  void TearDown() override {
    if (!IsSkipped()) {
      // Nothing may stay parked on the relay or on the test clock once the test is over.
      relay->release_held();
      EXPECT_TRUE(testing::eventually([] { return draft_push_in_flight() == 0; }));
    }
    draft_push_book().set_clock(rt::system_clock());
    app_exit::seams().clock = &rt::system_clock();
    DraftsDovecot::TearDown();
  }

  // The pushes' bookkeeping and the exit's limits on the test clock.
  void use_test_clock() {
    draft_push_book().set_clock(clock);
    app_exit::seams().clock = &clock;
    install_draft_push_exit_seams();
  }

  std::string row(const std::string& id, const std::string& column) {
    return q("SELECT COALESCE(" + column + ", 'NULL') FROM messages WHERE id = '" + id + "'");
  }
  std::string bridge_uid(const std::string& id) {
    return q("SELECT COALESCE(uid, 'NULL') FROM message_bridge WHERE message_id = '" + id + "'");
  }
  std::optional<std::string> token_of(std::uint32_t uid) {
    auto field = run(imap_client::fetch_header_field(*checker, "X-Brimlet-Draft-Push", uid));
    if (!field || !*field) return std::nullopt;
    return parse_push_token_header(**field);
  }
  std::string body_of(std::uint32_t uid) {
    auto body = run(imap_client::fetch_body(*checker, uid));
    EXPECT_TRUE(body) << body.error();
    return body.value_or("");
  }
  bool heard(const std::string& piece) {
    auto seen = DraftsDovecot::heard();
    return std::any_of(seen.begin(), seen.end(), [&](const std::string& e) { return e.find(piece) != std::string::npos; });
  }

  std::optional<testing::ImapRelay> relay;
  rt::ManualClock clock;
};

TEST_F(DraftsRelay, AnEditDuringTheAppendLeavesOneCopyWithTheLatestContent) {
  const auto drafts = unique("Drafts");
  server_folder("drafts", drafts, "drafts");
  relay->hold_answer_to("APPEND");
  auto saved = run(commands::compose::save_draft(*state, account, request("편집 중", "first words"), std::nullopt));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const std::string id = *saved;
  ASSERT_TRUE(relay->holding());
  ASSERT_TRUE(eventually([&] { return uids(drafts).size() == 1; }));
  const auto first_copy = uids(drafts).front();

  // The user keeps typing while the server's answer is on its way.
  auto edited = run(commands::compose::autosave_draft(*state, account, request("편집 중", "latest words"), id));
  ASSERT_TRUE(edited.has_value()) << edited.error();
  ASSERT_EQ(edited->message_id, id);

  // The next push's APPEND is held too, so the state between the two pushes can be seen.
  relay->hold_answer_to("APPEND");
  relay->release_held();
  ASSERT_TRUE(relay->holding());
  ASSERT_TRUE(eventually([&] { return uids(drafts).size() == 2; }));
  // The first push found its copy but lost the reflect: the row is still a local draft bound to no copy, and the
  // attempt record of the old content was never written over the new content.
  EXPECT_EQ(row(id, "sync_status"), "draft");
  EXPECT_EQ(bridge_uid(id), "NULL");
  EXPECT_EQ(row(id, "imap_push_attempt"), "NULL");
  EXPECT_TRUE(eventually([&] { return heard(R"("message_id":")" + id + R"(","ok":true,"phase":"finished")"); }));
  const auto both = uids(drafts);
  const auto first_token = token_of(first_copy);
  ASSERT_TRUE(first_token.has_value());
  const auto second_copy = both.back() == first_copy ? both.front() : both.back();
  const auto second_token = token_of(second_copy);
  ASSERT_TRUE(second_token.has_value());
  EXPECT_NE(*first_token, *second_token);

  relay->release_held();
  ASSERT_TRUE(eventually([&] { return row(id, "sync_status") == "synced"; }));
  // The stale copy of the first push goes once the row is bound to the new one.
  ASSERT_TRUE(eventually([&] { return uids(drafts).size() == 1; }));
  const auto left = uids(drafts);
  EXPECT_EQ(left, std::vector<std::uint32_t>{second_copy});
  EXPECT_EQ(bridge_uid(id), std::to_string(second_copy));
  EXPECT_EQ(row(id, "imap_push_attempt"), "NULL");
  EXPECT_EQ(token_of(second_copy), second_token);
  const auto body = body_of(second_copy);
  EXPECT_NE(body.find("latest words"), std::string::npos);
  EXPECT_EQ(body.find("first words"), std::string::npos);
  EXPECT_EQ(q("SELECT total FROM folders WHERE id = 'drafts'"), "1");
  EXPECT_EQ(relay->count("APPEND"), 2u);
}

TEST_F(DraftsRelay, FiveMinutesOfAutosavesEveryTwoSecondsMakeAtMostElevenAppends) {
  use_test_clock();
  const auto drafts = unique("Drafts");
  server_folder("drafts", drafts, "drafts");
  const auto file = *data_root::get() / "attachments" / (unique("big") + ".bin");
  std::filesystem::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary);
    const std::string chunk(1024, 'a');
    for (int i = 0; i < 5 * 1024; ++i) out << chunk;
  }
  auto draft = [&](int k) {
    auto r = request("자동 저장", "edit number " + std::to_string(k) + " end");
    r.attachments = std::vector<compose::AttachmentEntry>{{"big.bin", file.string(), "application/octet-stream"}};
    return r;
  };
  // Advancing the clock only once the scheduled push has either finished or is asleep keeps each push at the
  // instant of the test clock it belongs to.
  auto settle = [&](const std::string& id) {
    return testing::eventually([&] {
      return draft_push_in_flight() == 0 && (!draft_push_book().auto_push_pending(id) || clock.pending_timers() >= 1);
    }, 60s);
  };

  std::optional<std::string> id;
  for (int k = 0; k < 150; ++k) {
    auto saved = run(commands::compose::autosave_draft(*state, account, draft(k), id));
    ASSERT_TRUE(saved.has_value()) << saved.error();
    ASSERT_FALSE(saved->auto_upload_skipped);
    id = saved->message_id;
    ASSERT_TRUE(settle(*id)) << "autosave " << k;
    clock.advance(2s);
    ASSERT_TRUE(settle(*id)) << "after autosave " << k;
  }

  // One push at the start and one per 30 s of the 300 s.
  EXPECT_LE(relay->count("APPEND"), 11u);
  EXPECT_GE(relay->count("APPEND"), 10u);
  EXPECT_EQ(row(*id, "sync_status"), "synced");
  const auto left = uids(drafts);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(bridge_uid(*id), std::to_string(left.front()));
  const auto last = body_of(left.front());
  EXPECT_NE(last.find("edit number 149 end"), std::string::npos);
  // The file went along (base64 makes it a third larger).
  EXPECT_GT(last.size(), 5u * 1024 * 1024 * 4 / 3);
}

// A save whose push is held at the relay, then prepare_app_exit on its own thread against the test clock.
class DraftsRelayExit : public DraftsRelay {
 protected:
  void TearDown() override {
    if (relay) relay->release_held();
    if (exit_thread.joinable()) exit_thread.join();
    DraftsRelay::TearDown();
  }

  // The draft's id, once the exit's wait has run `waited` of its limit with the push still held.
  std::string held_push_then_exit(const std::string& body, rt::Clock::duration waited) {
    use_test_clock();
    drafts = unique("Drafts");
    server_folder("drafts", drafts, "drafts");
    relay->hold_answer_to("APPEND");
    auto saved = run(commands::compose::save_draft(*state, account, request("종료 전", body), std::nullopt));
    EXPECT_TRUE(saved.has_value()) << saved.error();
    EXPECT_TRUE(relay->holding());
    exit_thread = std::thread([this] {
      exit_result = run(app_exit::prepare_app_exit(app, pool));
      exit_done = true;
    });
    // The wait's poll and its limit are armed before any time passes.
    EXPECT_TRUE(clock.wait_for_timers(2));
    clock.advance(waited);
    EXPECT_TRUE(clock.wait_for_timers(2));
    EXPECT_FALSE(exit_done);
    return saved.value_or("");
  }

  // Whether the exit answered (real time bounded), and with success.
  bool exit_answered() {
    if (!testing::eventually([&] { return exit_done.load(); })) return false;
    exit_thread.join();
    EXPECT_TRUE(exit_result.has_value()) << exit_result.error().message;
    return true;
  }

  std::string drafts;
  std::atomic<bool> exit_done{false};
  std::expected<app_exit::PrepareResult, error::IpcError> exit_result =
      std::unexpected(error::IpcError::internal("not run"));
  std::thread exit_thread;
};

TEST_F(DraftsRelayExit, ExitWaitsForARunningPushUntilItEnds) {
  const auto id = held_push_then_exit("keep me", 4s);
  ASSERT_FALSE(id.empty());

  relay->release_held();
  ASSERT_TRUE(testing::eventually([] { return draft_push_in_flight() == 0; }));
  // The next poll sees nothing in flight, well before the limit.
  clock.advance(20ms);
  ASSERT_TRUE(exit_answered());
  // By the time the exit answered the copy was on the server and bound to the row.
  EXPECT_EQ(row(id, "sync_status"), "synced");
  const auto left = uids(drafts);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(bridge_uid(id), std::to_string(left.front()));
  EXPECT_TRUE(token_of(left.front()).has_value());
}

TEST_F(DraftsRelayExit, ExitGivesUpOnAPushThatNeverEndsAfterFiveSeconds) {
  const auto id = held_push_then_exit("stuck", 4900ms);
  ASSERT_FALSE(id.empty());
  clock.advance(100ms);
  ASSERT_TRUE(exit_answered());
  // The exit went on while the push still waits for the server's answer.
  EXPECT_EQ(draft_push_in_flight(), 1u);
  EXPECT_EQ(row(id, "sync_status"), "draft");

  // Let through at last, the push still completes.
  relay->release_held();
  ASSERT_TRUE(eventually([&] { return row(id, "sync_status") == "synced"; }));
  EXPECT_EQ(uids(drafts).size(), 1u);
}

}  // namespace
}  // namespace brimlet::mail::outbox
