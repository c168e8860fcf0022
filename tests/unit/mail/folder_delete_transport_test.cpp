// The deletion transport over an IMAP session, against a scripted server: the DELETE line's quoting, refusals,
// the error texts, and the poisoned mark after a time-out or an unreadable LIST answer. Time runs on a
// ManualClock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "fakes/imap/scripted_server.h"
#include "mail/connection/connect.h"
#include "mail/folder_delete/session_transport.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace brimlet::mail::folder_delete {
namespace {

using brimlet::testing::ScriptedImapServer;
using namespace std::chrono_literals;

// Checks the bytes of the command without a server. Paths arrive in wire form, so the encoded name
// &ycDGtA- passes through unchanged. Quotes and backslashes each gain a backslash, and a path
// holding CR, LF or NUL is refused because it could not stay within one quoted string.
TEST(DeleteCommand, QuotesPrintablePathsAndRefusesLineBreaks) {
  struct Case {
    std::string path;
    std::vector<std::string> wire;  // the chunks' texts for tag A1; empty when refused
  };
  // The last path is built with an explicit length, as a plain literal would end at its NUL and be
  // accepted as "a".
  const Case cases[] = {
      {"Projects", {"A1 DELETE \"Projects\"\r\n"}},
      {"Projects/2024 Q1", {"A1 DELETE \"Projects/2024 Q1\"\r\n"}},
      {"a\"b\\c", {"A1 DELETE \"a\\\"b\\\\c\"\r\n"}},
      {"&ycDGtA-", {"A1 DELETE \"&ycDGtA-\"\r\n"}},
      // 8-bit bytes cannot go in a quoted string: a literal carries them.
      {"Caf\xc3\xa9", {"A1 DELETE {5}\r\n", "\r\n"}},
      {"a\r\nb", {}},
      {"a\nb", {}},
      {std::string("a\0b", 3), {}},
  };
  for (const auto& c : cases) {
    auto command = delete_command(c.path);
    if (c.wire.empty()) {
      ASSERT_FALSE(command) << c.path;
      EXPECT_TRUE(command.error().starts_with("invalid argument: ")) << command.error();
      continue;
    }
    ASSERT_TRUE(command) << c.path;
    std::vector<std::string> texts;
    // Compares only the text part of each chunk; the literal's bytes are not in it. For the 8-bit
    // path the first text announces {5}, three ASCII bytes plus two for the accented letter, and
    // the second text merely ends the line.
    for (const auto& chunk : command->chunks("A1")) texts.push_back(chunk.text);
    EXPECT_EQ(texts, c.wire) << c.path;
  }
}

class SessionTransportTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the task finishes, so it does not suit a task that waits for the
  // clock to be advanced by the same thread.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt::block_on(runtime.executor(), std::move(task));
  }

  // The 30 second connect limit is counted on the manual clock, so a slow machine cannot trip it.
  asio::awaitable<std::optional<imap_client::ImapSession>> open(std::uint16_t port) {
    auto stream = co_await connection::connect_tcp("imap", "127.0.0.1", port, clock.now() + 30s,
                                                   std::make_shared<connection::StageCell>(), clock);
    if (!stream) co_return std::nullopt;
    co_return imap_client::ImapSession(std::move(*stream), clock);
  }

  imap_client::ImapSession session_on(ScriptedImapServer& server) {
    auto session = run(open(server.port()));
    EXPECT_TRUE(session.has_value());
    return std::move(*session);
  }


  rt::Runtime runtime{2};
  // Stands still until a test calls advance, which makes the time-out boundary exact.
  rt::ManualClock clock;
};

TEST_F(SessionTransportTest, RefusalsAreKeyedAndLeaveTheSessionUsable) {
  // Only two commands are scripted. The path with quotes must arrive escaped, and a third command
  // line would raise the received count checked at the end.
  ScriptedImapServer server({"S: * OK hi", "C: DELETE \"Pro \\\"x\\\"\"", "S: $ NO [NONEXISTENT] No such mailbox",
                             "C: DELETE \"Projects\"", "S: $ OK Delete completed", "HANG"});
  auto session = session_on(server);
  SessionTransport transport(session);

  auto refused = run(transport.delete_folder("Pro \"x\""));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error.mail.folder_delete_failed: NO [NONEXISTENT] No such mailbox");
  // Refused while the command is being built, yet it carries the same key as a server refusal, so
  // callers handle one kind of error.
  auto broken = run(transport.delete_folder("Pro\r\nx"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("error.mail.folder_delete_failed: invalid argument: ")) << broken.error();
  EXPECT_FALSE(transport.poisoned());

  // Succeeds on the same session, which shows that neither failure left it out of step.
  auto deleted = run(transport.delete_folder("Projects"));
  EXPECT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(server.mismatch(), "");
  EXPECT_EQ(server.received().size(), 2u) << "the refused path was never sent";
}

TEST_F(SessionTransportTest, TimeOutPoisonsTheTransportAnUnreadableListDoesNot) {
  {
    ScriptedImapServer server({"S: * OK hi", "C: DELETE \"Projects\"", "HANG"});
    auto session = session_on(server);
    SessionTransport transport(session);
    auto executor = runtime.executor();
    // The deletion blocks until its time-out, so it needs a thread of its own while this one moves
    // the clock.
    auto pending = std::async(std::launch::async, [&] { return rt::block_on(executor, transport.delete_folder("Projects")); });
    // Both waits are needed before the clock moves: the command has to be on the wire and its
    // timer registered. Advancing earlier would let the timer start from the later time, and the
    // two steps below would no longer reach its deadline.
    ASSERT_TRUE(server.received_at_least(1));
    ASSERT_TRUE(clock.wait_for_timers(1));
    // 119 seconds must leave the call pending; the one second that follows makes 120 and ends it.
    // The 50 ms wait between them is real time.
    clock.advance(119s);
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    clock.advance(1s);
    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "error.network.imap_timeout: delete_folder (120s)");
    // The answer to the abandoned DELETE could still arrive and be taken for the reply to a later
    // command.
    EXPECT_TRUE(transport.poisoned());
  }
  {
    ScriptedImapServer server({"S: * OK hi", "C: LIST \"\" *", "S: * LIST )(garbage", "S: $ OK done", "HANG"});
    auto session = session_on(server);
    SessionTransport transport(session);
    auto listed = run(transport.list());
    ASSERT_FALSE(listed);
    // The LIST line was framed whole, so the stream is in step: the listing fails, the session stays usable.
    EXPECT_NE(listed.error().find("unreadable LIST response"), std::string::npos) << listed.error();
    EXPECT_FALSE(transport.poisoned());
  }
  {
    // An orderly NO is a complete answer, so the listing fails under its own key and the session
    // remains in step.
    ScriptedImapServer server({"S: * OK hi", "C: LIST \"\" *", "S: $ NO not now", "HANG"});
    auto session = session_on(server);
    SessionTransport transport(session);
    auto listed = run(transport.list());
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().starts_with("error.mail.folder_list_failed: ")) << listed.error();
    EXPECT_FALSE(transport.poisoned());
  }
}

}  // namespace
}  // namespace brimlet::mail::folder_delete
