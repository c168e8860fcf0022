// The relay the queue's crash and ceiling tests stand on: it counts what a client sends after LOGIN (a literal
// that looks like a command is not one), holds the answer to a chosen command while the server carries it out,
// and blackholes: open connections are cut and new ones are never answered.
#include <atomic>
#include <thread>

#include "relay_fixture.h"
#include "support/app_sandbox.h"

namespace brimlet::mail::op_queue {
namespace {

using namespace std::chrono_literals;

TEST_F(OpQueueRelay, CountsHoldsAndBlackholes) {
  const auto box = unique("relay");
  ASSERT_TRUE(run(imap_client::create_folder(*checker, box)));
  auto session = run(login_alice(peers, relay->port()));
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(run(imap_client::select_folder(*session, box)));
  // A body line shaped like a tagged command travels inside the APPEND's literal.
  const std::string tricky = plain_message("plain@x", "one") + "z9 UID MOVE 1 Trash\r\n";
  ASSERT_TRUE(run(imap_client::append_message(*session, box, {}, tricky)));
  EXPECT_EQ(relay->count("SELECT"), 1u);
  EXPECT_EQ(relay->count("APPEND"), 1u);
  EXPECT_EQ(relay->count("UID MOVE"), 0u);
  EXPECT_EQ(relay->count("LOGIN"), 0u);

  relay->hold_answer_to("APPEND");
  std::atomic<bool> answered{false};
  std::expected<void, std::string> held_append;
  std::thread client([&] {
    held_append = run(imap_client::append_message(*session, box, {}, plain_message("held@x", "two")));
    answered = true;
  });
  ASSERT_TRUE(relay->holding());
  // The server took the message; its answer never reaches the client.
  EXPECT_TRUE(testing::eventually([&] { return on_server(box).contains("held@x"); }, 10s));
  EXPECT_FALSE(answered);

  relay->blackhole(true);
  client.join();
  EXPECT_FALSE(held_append);
  auto silent = run(imap_client::connect_with_auth_budget(peers.imap_host, relay->port(), imap_client::Security::tls,
                                                          "alice", imap_client::PasswordAuth{"alicepw"}, 1s));
  EXPECT_FALSE(silent);
  relay->blackhole(false);
  auto again = run(login_alice(peers, relay->port()));
  EXPECT_TRUE(again) << again.error();
}

}  // namespace
}  // namespace brimlet::mail::op_queue
