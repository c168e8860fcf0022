// The session, the frame, the login step and the STARTTLS guard against a scripted server on loopback. Time
// limits run on a ManualClock: the tests step time instead of waiting for it.
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/imap/scripted_server.h"
#include "mail/connection/connect.h"
#include "mail/imap_client/body_fetch.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/header_fetch.h"
#include "mail/imap_client/login.h"
#include "mail/imap_client/session.h"
#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace brimlet::mail::imap_client {
namespace {

using testing::ScriptedImapServer;
using namespace std::chrono_literals;

class ImapSessionTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{2};
  rt::ManualClock clock;

  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt::block_on(runtime.executor(), std::move(task));
  }

  template <typename T>
  std::future<T> start(asio::awaitable<T> task) {
    auto executor = runtime.executor();
    return std::async(std::launch::async, [executor, t = std::move(task)]() mutable {
      return rt::block_on(executor, std::move(t));
    });
  }

  // A plain session on the scripted server; its greeting lands in the unsolicited queue.
  asio::awaitable<std::optional<ImapSession>> open_plain(std::uint16_t port) {
    auto stream = co_await connection::connect_tcp("imap", "127.0.0.1", port, clock.now() + 30s,
                                                   std::make_shared<connection::StageCell>(), clock);
    if (!stream) co_return std::nullopt;
    co_return ImapSession(std::move(*stream), clock);
  }

  ImapSession session_on(ScriptedImapServer& server) {
    auto session = run(open_plain(server.port()));
    EXPECT_TRUE(session.has_value());
    return std::move(*session);
  }


  asio::awaitable<std::expected<ImapSession, std::string>> connect_starttls(std::uint16_t port) {
    ImapAuth auth = PasswordAuth{"alicepw"};  // named: GCC 12 destroys braced temporaries twice around co_await
    co_return co_await connect_with_auth_budget("127.0.0.1", port, Security::starttls, "alice", std::move(auth),
                                                kConnectBudget, clock);
  }
};

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
  ScriptedImapServer probe({"CLOSE"});
  return probe.port();
}

TEST_F(ImapSessionTest, RefusedTcpConnectNamesTheAddressAndTheLabel) {
  const auto port = closed_port();
  auto stage = std::make_shared<connection::StageCell>();
  auto result = run(connection::connect_tcp("smtp", "127.0.0.1", port, clock.now() + 30s, stage, clock));
  ASSERT_FALSE(result.has_value());
  const std::string prefix =
      "error.network.smtp_connect_failed: 127.0.0.1:" + std::to_string(port) + " stage=tcp ip=127.0.0.1: ";
  EXPECT_TRUE(result.error().starts_with(prefix)) << result.error();
  EXPECT_EQ(stage->get(), "tcp");
}

// A host cut short by the resolver at its NUL, or an empty one it reads as this machine, would connect to a server
// whose certificate is then checked against no name at all.
TEST_F(ImapSessionTest, UnusableHostsGetNeitherALookupNorAHandshake) {
  ScriptedImapServer server({"HANG"});
  const auto port = std::to_string(server.port());
  struct Case {
    std::string host;
    std::string quoted;
  };
  const Case cases[] = {{"", "\"\""}, {std::string("127.1\0x", 7), "\"127.1\\x00x\""}, {"127.0.0.1\n", "\"127.0.0.1\\n\""}};
  for (const auto& c : cases) {
    auto tcp = run(connection::connect_tcp("smtp", c.host, server.port(), clock.now() + 30s,
                                           std::make_shared<connection::StageCell>(), clock));
    ASSERT_FALSE(tcp.has_value()) << c.quoted;
    EXPECT_EQ(tcp.error(), "error.network.smtp_connect_failed: failed to lookup address " + c.quoted + ":" + port +
                               " stage=dns: invalid host name");
  }

  // The TLS layer refuses on its own too: a bad host, or a name OpenSSL will not take as the one to verify (SNI
  // ends at 255 bytes). Either way the handshake is not started.
  auto stream = run(connection::connect_tcp("imap", "127.0.0.1", server.port(), clock.now() + 30s,
                                            std::make_shared<connection::StageCell>(), clock));
  ASSERT_TRUE(stream.has_value()) << stream.error();
  for (const auto& [host, error] : {std::pair{std::string("127.1\0x", 7), "invalid host name"},
                                    std::pair{std::string(), "invalid host name"},
                                    std::pair{std::string(300, 'a') + ".test", "cannot set the expected host name"}}) {
    auto tls = run(stream->start_tls(host));
    ASSERT_FALSE(tls.has_value());
    EXPECT_EQ(tls.error(), std::string("error.network.tls_failed: ") + error);
    EXPECT_FALSE(stream->is_tls());
  }
}

TEST_F(ImapSessionTest, ByeGreetingIsRefusedInAnyLetterCase) {
  for (std::string greeting : {"* BYE Too many connections", "* bye too many connections"}) {
    ScriptedImapServer server({"S: " + greeting});
    auto result = run(connect_starttls(server.port()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "error.network.imap_connect_failed: greeting bye: " + greeting);
  }
}

TEST_F(ImapSessionTest, StarttlsNeverFallsBackToAPlaintextLogin) {
  struct Case {
    std::vector<std::string> script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready", "HANG"},
       "error.network.tls_failed: server does not offer STARTTLS"},
      {{"S: * OK ready", "C: CAPABILITY", "S: * CAPABILITY IMAP4rev1 AUTH=PLAIN", "S: $ OK done", "HANG"},
       "error.network.tls_failed: server does not offer STARTTLS"},
      {{"S: * OK [CAPABILITY IMAP4rev1 STARTTLS] ready", "C: STARTTLS", "S: $ NO not today", "HANG"},
       "error.network.tls_failed: STARTTLS refused: NO not today"},
      {{"S: * PREAUTH [CAPABILITY IMAP4rev1 STARTTLS] welcome", "HANG"},
       "error.network.tls_failed: PREAUTH greeting on a STARTTLS connection"},
  };
  for (const auto& c : cases) {
    ScriptedImapServer server(c.script);
    auto result = run(connect_starttls(server.port()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(server.mismatch(), "");
    for (const auto& line : server.received()) EXPECT_EQ(line.find("LOGIN"), std::string::npos) << line;
  }
}

// Bytes that follow the go-ahead in the same write were sent before the handshake, by whoever sits on the plain
// connection: they must end the connection, not wait to be read as if they had come over TLS. With them refused the
// client never starts the handshake (the server closes after the script; a client that tried would fail there).
TEST_F(ImapSessionTest, BytesSentWithTheStarttlsGoAheadEndTheConnectionBeforeTheHandshake) {
  for (std::string injected : {"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] injected", "A1 OK LOGIN completed"}) {
    ScriptedImapServer server({"S: * OK [CAPABILITY IMAP4rev1 STARTTLS] ready", "C: STARTTLS",
                               "S: $ OK begin TLS now\r\n" + injected, "CLOSE"});
    auto result = run(connect_starttls(server.port()));
    ASSERT_FALSE(result.has_value()) << injected;
    EXPECT_EQ(result.error(), "error.network.tls_failed: unexpected data after STARTTLS") << injected;
    EXPECT_EQ(server.mismatch(), "");
  }
}

TEST_F(ImapSessionTest, OversizedGreetingCountsItsFirstBytesAndSkipsTheRestOfItsLine) {
  ScriptedImapServer server({"S: * OK " + std::string(6000, 'x'), "C: CAPABILITY",
                             "S: * CAPABILITY IMAP4rev1", "S: $ OK done", "HANG"});
  auto result = run(connect_starttls(server.port()));
  ASSERT_FALSE(result.has_value());
  // The CAPABILITY answer was read as such, not mixed up with the tail of the greeting.
  EXPECT_EQ(result.error(), "error.network.tls_failed: server does not offer STARTTLS");
}

TEST_F(ImapSessionTest, SilentServerRunsOutTheBudgetAtTheGreeting) {
  ScriptedImapServer server({"HANG"});
  auto pending = start(connect_starttls(server.port()));
  // The budget's timer plus nothing else once the TCP attempt is connected and the greeting read is waiting.
  ASSERT_TRUE(clock.wait_for_timers(1));
  std::this_thread::sleep_for(200ms);  // let the connect reach the greeting read; no limit is waited for
  clock.advance(30s);
  auto result = pending.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "error.network.imap_connect_failed: timeout 127.0.0.1:" + std::to_string(server.port()) +
                                " stage=greeting elapsed_ms=30000");
}

TEST_F(ImapSessionTest, NoopKeepsUntaggedDataAsUnsolicited) {
  ScriptedImapServer server({"S: * OK hi", "C: NOOP", "S: * 4 EXISTS", "S: $ OK done", "HANG"});
  auto session = session_on(server);
  auto result = run(noop(session));
  ASSERT_TRUE(result.has_value()) << result.error();
  auto unsolicited = session.take_unsolicited();
  ASSERT_EQ(unsolicited.size(), 2u);  // the greeting and the EXISTS
  EXPECT_EQ(unsolicited[1].raw(), "* 4 EXISTS\r\n");
  EXPECT_TRUE(session.take_unsolicited().empty());
  EXPECT_FALSE(session.poisoned());
}

// A session dropped while every thread of its runtime is busy hangs up at once, not when a thread comes free: a
// caller that drops a hung session and opens another must not have the server meet the new one first.
TEST_F(ImapSessionTest, ADroppedSessionHangsUpAtOnceWhileItsRuntimeIsBusy) {
  ScriptedImapServer server({"S: * OK hi", "HANG"});
  std::optional<ImapSession> session = session_on(server);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<unsigned> busy{0};
  for (unsigned i = 0; i < runtime.thread_count(); ++i)
    asio::post(runtime.executor(), [released, &busy] {
      ++busy;
      released.wait();
    });
  while (busy.load() < runtime.thread_count()) std::this_thread::sleep_for(1ms);
  session.reset();
  EXPECT_TRUE(server.finished(5000)) << "the hang-up waited for a free thread";
  release.set_value();
}

TEST_F(ImapSessionTest, ALargeLiteralArrivesWholeWithTheResponsesThatShareItsReads) {
  // Over a mebibyte, so the reader hands its buffer to the response; what follows it in the same write must still
  // be read as the next responses.
  std::string body(3 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>('a' + i % 26);
  ScriptedImapServer server({"S: * OK hi", "C: UID FETCH 7 BODY.PEEK[]",
                             "S: * 1 FETCH (UID 7 BODY[] {" + std::to_string(body.size()) + "}\r\n" + body +
                                 ")\r\n* 2 EXISTS\r\nA1 OK done",
                             "HANG"});
  auto session = session_on(server);
  auto fetched = run(fetch_body(session, 7));
  ASSERT_TRUE(fetched.has_value()) << fetched.error() << " / " << server.mismatch();
  EXPECT_TRUE(*fetched == body) << "a different body of " << fetched->size() << " bytes";
  auto unsolicited = session.take_unsolicited();
  ASSERT_EQ(unsolicited.size(), 2u);  // the greeting and the EXISTS
  EXPECT_EQ(unsolicited[1].raw(), "* 2 EXISTS\r\n");
  EXPECT_FALSE(session.poisoned());
}

TEST_F(ImapSessionTest, AServerThatHangsUpInsideALargeLiteralEndsTheFetch) {
  // The literal is read in one go once announced: a close in its middle must still end the wait, not leave the
  // reader waiting for bytes that never come or hand over a cut message.
  ScriptedImapServer server({"S: * OK hi", "C: UID FETCH 7 BODY.PEEK[]",
                             "S: * 1 FETCH (UID 7 BODY[] {3000000}\r\n" + std::string(200 * 1024, 'x'), "CLOSE"});
  auto session = session_on(server);
  auto fetched = run(fetch_body(session, 7));
  ASSERT_FALSE(fetched.has_value()) << "a cut literal was taken for the message";
  EXPECT_NE(fetched.error().find("connection closed by server"), std::string::npos) << fetched.error();
}

TEST_F(ImapSessionTest, HungCommandsTimeOutWithTheirLabelAndPoisonTheSession) {
  {
    ScriptedImapServer server({"S: * OK hi", "C: NOOP", "HANG"});
    auto session = session_on(server);
    auto pending = start(noop(session));
    ASSERT_TRUE(server.received_at_least(1));
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(4s);
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    clock.advance(1s);
    auto result = pending.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "error.network.imap_timeout: noop (5s)");
    EXPECT_TRUE(poisons_session(result.error()));
    EXPECT_TRUE(session.poisoned());
  }
  {
    ScriptedImapServer server({"S: * OK hi", "C: LOGOUT", "HANG"});
    auto session = session_on(server);
    auto pending = start(logout(std::move(session)));
    ASSERT_TRUE(server.received_at_least(1));
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(30s);
    auto result = pending.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "error.network.imap_timeout: logout (30s)");
    EXPECT_TRUE(server.finished());  // the connection was closed anyway
  }
}

TEST_F(ImapSessionTest, UnparsableResponsePoisonsTheSession) {
  ScriptedImapServer server({"S: * OK hi", "C: NOOP", "S: )(garbage", "S: $ OK done", "HANG"});
  auto session = session_on(server);
  auto result = run(noop(session));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("during parsing of"), std::string::npos) << result.error();
  EXPECT_TRUE(poisons_session(result.error()));
  EXPECT_TRUE(session.poisoned());
}

// An untagged response that was framed whole but does not parse leaves the stream in step: it is skipped and
// the session goes on; only the command whose data it was fails, and that failure does not poison the session.
TEST_F(ImapSessionTest, UnreadableUntaggedResponsesAreSkippedUnlessTheCommandNeedsThem) {
  {
    ScriptedImapServer server({"S: * OK hi", "C: NOOP", "S: * STATUS INBOX (MESSAGES x)", "S: * 3 EXISTS",
                               "S: * 2 FETCH (UID ", "S: $ OK done", "C: NOOP", "S: $ OK again", "HANG"});
    auto session = session_on(server);
    auto first = run(noop(session));
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_FALSE(session.poisoned());
    auto second = run(noop(session));
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_FALSE(session.poisoned());
    EXPECT_TRUE(server.mismatch().empty()) << server.mismatch();
  }
  {
    ScriptedImapServer server({"S: * OK hi", "C: UID FETCH 1:* (UID RFC822.SIZE)",
                               "S: * 1 FETCH (UID 7 RFC822.SIZE 10)", "S: * 2 FETCH (UID 8 RFC822.SIZE x)",
                               "S: * SEARCH x", "S: $ OK done", "C: NOOP", "S: $ OK still here", "HANG"});
    auto session = session_on(server);
    auto sizes = run(fetch_sizes(session, "1:*"));
    ASSERT_FALSE(sizes.has_value());
    EXPECT_NE(sizes.error().find("unreadable FETCH response"), std::string::npos) << sizes.error();
    EXPECT_FALSE(poisons_session(sizes.error())) << sizes.error();
    EXPECT_FALSE(session.poisoned());
    auto after = run(noop(session));
    ASSERT_TRUE(after.has_value()) << after.error();
  }
  {
    // A tagged completion that does not parse is not skipped: nothing tells the command how it ended.
    ScriptedImapServer server({"S: * OK hi", "C: NOOP", "S: $ MAYBE done", "HANG"});
    auto session = session_on(server);
    auto result = run(noop(session));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(poisons_session(result.error())) << result.error();
    EXPECT_TRUE(session.poisoned());
  }
}

TEST_F(ImapSessionTest, LoginQuotesOrSendsLiteralsAndTakesTheNewCapabilities) {
  ScriptedImapServer server({"S: * OK hi", "C: LOGIN {5}", "S: + go ahead", "R: j\xc3\xbcrg \"p w\\\"d\"",
                             "S: $ OK [CAPABILITY IMAP4rev1 IDLE] logged in", "HANG"});
  auto session = session_on(server);
  session.set_capabilities({"STARTTLS"});
  auto result = run(authenticate(session, "j\xc3\xbcrg", PasswordAuth{"p w\"d"}));
  ASSERT_TRUE(result.has_value()) << result.error() << " / " << server.mismatch();
  EXPECT_TRUE(session.has_capability("idle"));
  EXPECT_FALSE(session.has_capability("STARTTLS"));
}

TEST_F(ImapSessionTest, RefusedLoginsCarryTheServerAnswer) {
  {
    ScriptedImapServer server({"S: * OK hi", "C: LOGIN alice wrong",
                               "S: $ NO [AUTHENTICATIONFAILED] Authentication failed.", "HANG"});
    auto session = session_on(server);
    auto result = run(authenticate(session, "alice", PasswordAuth{"wrong"}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "error.network.imap_connect_failed: NO [AUTHENTICATIONFAILED] Authentication failed.");
  }
  {
    // The error challenge is answered with an empty line, so the refusal arrives.
    ScriptedImapServer server({"S: * OK hi", "C: AUTHENTICATE XOAUTH2", "S: + ",
                               "R: dXNlcj1hQGIuYwFhdXRoPUJlYXJlciB0b2sBAQ==", "S: + eyJzdGF0dXMiOiI0MDEifQ==",
                               "R: ", "S: $ NO [AUTHENTICATIONFAILED] Invalid credentials", "HANG"});
    auto session = session_on(server);
    auto result = run(authenticate(session, "a@b.c", XOAuth2Auth{"a@b.c", "tok"}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "error.network.imap_connect_failed: NO [AUTHENTICATIONFAILED] Invalid credentials");
    EXPECT_EQ(server.mismatch(), "");
  }
  {
    // A server at its connection limit says so in a goodbye and closes: the reason stays in the failure.
    ScriptedImapServer server({"S: * OK hi", "C: LOGIN alice pw",
                               "S: * BYE Maximum number of connections from user+IP exceeded", "CLOSE"});
    auto session = session_on(server);
    auto result = run(authenticate(session, "alice", PasswordAuth{"pw"}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "error.network.imap_connect_failed: connection closed by server: * BYE Maximum number "
                              "of connections from user+IP exceeded");
  }
}

TEST_F(ImapSessionTest, CondstoreSelectRefusedFallsBackToPlainSelect) {
  ScriptedImapServer server({"S: * OK hi", "C: SELECT INBOX (CONDSTORE)", "S: $ BAD unknown parameter",
                             "C: SELECT INBOX", "S: * 5 EXISTS", "S: * OK [UIDVALIDITY 9] ok",
                             "S: $ OK [READ-WRITE] done", "HANG"});
  auto session = session_on(server);
  auto result = run(select_folder_with_condstore_fallback(session, "INBOX", true, nullptr));
  ASSERT_TRUE(result.has_value()) << result.error() << " / " << server.mismatch();
  EXPECT_FALSE(result->second);
  EXPECT_EQ(result->first.exists, 5u);
  EXPECT_EQ(result->first.uid_validity, 9u);
  EXPECT_FALSE(result->first.uid_next.has_value());
}

// The session remembers what its last SELECT opened for as long as that can be trusted: commands that keep the
// selection keep it, an untagged UIDVALIDITY that differs from it (whenever it arrives) or any command that may
// change the selection forgets it, and a refused SELECT leaves nothing selected.
TEST_F(ImapSessionTest, TheSelectionIsKeptOnlyWhileNothingCanHaveChangedIt) {
  const std::vector<std::string> selected = {"S: * OK hi", "C: SELECT INBOX", "S: * OK [UIDVALIDITY 9] ok",
                                             "S: $ OK [READ-WRITE] done"};
  struct Case {
    const char* what;
    std::vector<std::string> then;  // the script after the SELECT
    std::string command;            // what the client sends next ("" for nothing)
    bool kept;
  } cases[] = {
      {"a fetch", {"C: UID FETCH 4 (FLAGS)", "S: * 1 FETCH (UID 4 FLAGS ())", "S: $ OK done"}, "UID FETCH", true},
      {"the same UIDVALIDITY again", {"C: NOOP", "S: * OK [UIDVALIDITY 9] same", "S: $ OK done"}, "NOOP", true},
      {"another UIDVALIDITY with a fetch",
       {"C: UID FETCH 4 (FLAGS)", "S: * OK [UIDVALIDITY 10] reset", "S: * 1 FETCH (UID 4 FLAGS ())", "S: $ OK done"},
       "UID FETCH", false},
      {"another UIDVALIDITY while idle", {"S: * OK [UIDVALIDITY 10] reset"}, "", false},
      {"a CLOSE", {"C: CLOSE", "S: $ OK done"}, "CLOSE", false},
      {"a refused SELECT", {"C: SELECT Gone", "S: $ NO no such mailbox"}, "SELECT Gone", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto script = selected;
    script.insert(script.end(), c.then.begin(), c.then.end());
    script.push_back("HANG");
    ScriptedImapServer server(script);
    auto session = session_on(server);
    auto status = run(select_folder(session, "INBOX"));
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(session.selection());
    EXPECT_EQ(session.selection()->mailbox, "INBOX");
    EXPECT_EQ(session.selection()->uid_validity, 9u);
    if (c.command == "UID FETCH") {
      CommandLine fetch("UID FETCH");
      std::uint32_t uid[] = {4};
      fetch.uids(uid).raw("(FLAGS)");
      ASSERT_TRUE(run(session.run(std::move(fetch))));
    } else if (c.command == "NOOP") {
      ASSERT_TRUE(run(noop(session)));
    } else if (c.command == "CLOSE") {
      ASSERT_TRUE(run(session.run(CommandLine("CLOSE"))));
    } else if (c.command == "SELECT Gone") {
      EXPECT_FALSE(run(select_folder(session, "Gone")));
    } else {
      ASSERT_TRUE(server.received_at_least(1));
      std::this_thread::sleep_for(50ms);  // the unsolicited line reaches the session's reader
      (void)session.take_unsolicited();
    }
    EXPECT_EQ(session.selection().has_value(), c.kept);
    EXPECT_EQ(server.mismatch(), "");
  }
}

// The pool's NOOP and the SELECT share one round trip: the server here answers nothing until it has both lines, so
// a client that waited for the NOOP's answer first would never get one.
TEST_F(ImapSessionTest, NoopAndSelectGoOutTogetherAndEachTakesItsOwnAnswers) {
  ScriptedImapServer server({"S: * OK hi", "C: NOOP", "C: SELECT INBOX",
                             "S: * 4 EXISTS\r\nA1 OK noop done\r\n* 7 EXISTS\r\n* OK [UIDVALIDITY 9] ok\r\n"
                             "A2 OK [READ-WRITE] done",
                             "HANG"});
  auto session = session_on(server);
  auto pending = start(noop_then_select(session, "INBOX"));
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto both = pending.get();
  ASSERT_TRUE(both.noop) << both.noop.error();
  ASSERT_TRUE(both.select) << both.select.error();
  EXPECT_EQ(both.select->exists, 7u);
  EXPECT_EQ(both.select->uid_validity, 9u);
  ASSERT_TRUE(session.selection());
  EXPECT_EQ(session.selection()->uid_validity, 9u);
  auto unsolicited = session.take_unsolicited();
  ASSERT_EQ(unsolicited.size(), 2u);  // the greeting and the NOOP's EXISTS, none of the SELECT's
  EXPECT_EQ(unsolicited[1].raw(), "* 4 EXISTS\r\n");
  EXPECT_EQ(server.mismatch(), "");
}

TEST_F(ImapSessionTest, EachOfTwoPipelinedCommandsGetsItsOwnOutcome) {
  struct Case {
    const char* what;
    std::vector<std::string> answers;  // after both command lines
    std::string noop;                  // "" when it succeeds
    std::string select;                // "" when it succeeds
  } cases[] = {
      {"a refused NOOP", {"S: A1 NO busy\r\nA2 OK [READ-WRITE] done"}, "error.network.imap_connect_failed: noop NO busy",
       ""},
      {"a refused SELECT", {"S: A1 OK noop\r\nA2 NO no such mailbox"}, "",
       "error.mail.folder_list_failed: NO no such mailbox"},
      {"completions in the other order", {"S: A2 OK [READ-WRITE] done\r\nA1 OK noop"}, "", ""},
      {"the server hangs up between them", {"S: A1 OK noop", "CLOSE"}, "",
       "error.mail.folder_list_failed: connection closed by server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> script = {"S: * OK hi", "C: NOOP", "C: SELECT INBOX"};
    script.insert(script.end(), c.answers.begin(), c.answers.end());
    script.push_back("HANG");
    ScriptedImapServer server(script);
    auto session = session_on(server);
    auto pending = start(noop_then_select(session, "INBOX"));
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto both = pending.get();
    EXPECT_EQ(both.noop ? "" : both.noop.error(), c.noop);
    EXPECT_EQ(both.select ? "" : both.select.error(), c.select);
    EXPECT_EQ(server.mismatch(), "");
  }

  // A NOOP that never answers fails both on its 5 s limit, and the session is poisoned.
  ScriptedImapServer hung({"S: * OK hi", "C: NOOP", "C: SELECT INBOX", "HANG"});
  auto session = session_on(hung);
  auto pending = start(noop_then_select(session, "INBOX"));
  ASSERT_TRUE(hung.received_at_least(2));
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(5s);
  auto both = pending.get();
  ASSERT_FALSE(both.noop);
  EXPECT_EQ(both.noop.error(), "error.network.imap_timeout: noop (5s)");
  ASSERT_FALSE(both.select);
  EXPECT_TRUE(poisons_session(both.select.error()));
  EXPECT_TRUE(session.poisoned());
}

// A mailbox name that needs a literal waits for the server's go-ahead, so nothing can be sent behind the NOOP: the
// two go one after the other.
TEST_F(ImapSessionTest, ASelectWithALiteralWaitsForTheNoopsAnswer) {
  ScriptedImapServer server({"S: * OK hi", "C: NOOP", "S: $ OK noop", "A: SELECT", "S: $ OK [READ-WRITE] done",
                             "HANG"});
  auto session = session_on(server);
  auto both = run(noop_then_select(session, "Bo\xC3\xAEte"));
  ASSERT_TRUE(both.noop) << both.noop.error();
  ASSERT_TRUE(both.select) << both.select.error();
  EXPECT_EQ(server.literals(), std::vector<std::string>{"Bo\xC3\xAEte"});
  EXPECT_EQ(server.mismatch(), "");
}

TEST_F(ImapSessionTest, CondstoreSelectWithoutFallbackWhenCancelledOrTimedOut) {
  {
    ScriptedImapServer server({"S: * OK hi", "C: SELECT INBOX (CONDSTORE)", "S: $ NO nope", "HANG"});
    auto session = session_on(server);
    rt::CancellationToken token;
    token.cancel();
    auto result = run(select_folder_with_condstore_fallback(session, "INBOX", true, &token));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "sync.cancelled: account stopped");
    EXPECT_EQ(server.received().size(), 1u);
  }
  {
    ScriptedImapServer server({"S: * OK hi", "C: SELECT INBOX (CONDSTORE)", "HANG"});
    auto session = session_on(server);
    auto pending = start(select_folder_with_condstore_fallback(session, "INBOX", true, nullptr));
    ASSERT_TRUE(server.received_at_least(1));
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(120s);
    auto result = pending.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "error.network.imap_timeout: select_folder_condstore (120s)");
    EXPECT_TRUE(server.finished());
    EXPECT_EQ(server.received().size(), 1u);  // no plain SELECT on the poisoned session
  }
}

TEST_F(ImapSessionTest, MailboxNamesCannotInjectCommands) {
  ScriptedImapServer server({"S: * OK hi", "HANG"});
  auto session = session_on(server);
  auto result = run(select_folder(session, "x\r\nA9 DELETE INBOX"));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("invalid argument"), std::string::npos);
  EXPECT_TRUE(server.received().empty());
}

TEST_F(ImapSessionTest, CapabilityCacheAsksOncePerDayAndNeverCachesFailures) {
  ScriptedImapServer server({"S: * OK hi", "C: CAPABILITY", "S: $ NO not now", "C: CAPABILITY",
                             "S: * CAPABILITY IMAP4rev1 IDLE CONDSTORE", "S: $ OK done", "C: CAPABILITY",
                             "S: * CAPABILITY IMAP4rev1 QRESYNC", "S: $ OK done", "HANG"});
  auto session = session_on(server);
  const std::string account = "caps-test-account";
  imap_caps::forget(account);
  auto first = run(resolve_caps(session, account));
  EXPECT_FALSE(first.condstore);
  EXPECT_FALSE(first.idle);
  auto second = run(resolve_caps(session, account));
  EXPECT_TRUE(second.condstore);
  EXPECT_TRUE(second.idle);
  auto cached = run(resolve_caps(session, account));
  EXPECT_TRUE(cached.condstore);
  EXPECT_EQ(server.received().size(), 2u);
  clock.advance(86'401s);
  auto refreshed = run(resolve_caps(session, account));
  EXPECT_FALSE(refreshed.condstore);  // QRESYNC does not imply CONDSTORE here
  EXPECT_FALSE(refreshed.idle);
  EXPECT_EQ(server.received().size(), 3u);
  imap_caps::forget(account);
  imap_caps::forget(account);  // forgetting twice is harmless
}

// Header fetches read their responses one at a time as they arrive. A fetch the server refuses part-way (after
// some FETCH data) is retried without BODYSTRUCTURE, and only the retry's records count; untagged data other than
// FETCH still reaches the unsolicited queue.
TEST_F(ImapSessionTest, RefusedHeaderFetchIsRetriedWithoutStructureAndKeepsOnlyTheRetrysRecords) {
  const std::string structure = R"(BODYSTRUCTURE ("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 3 1 NIL NIL NIL NIL))";
  auto fetch = [&](int uid, bool with_structure) {
    return "S: * " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " FLAGS (\\Seen) RFC822.SIZE 10 " +
           (with_structure ? structure + " " : std::string()) + "BODY[HEADER] {12}";
  };
  struct Case {
    const char* name;
    std::string first_command;
    std::string retry_command;
    bool list_fetch;
  };
  const std::vector<Case> cases = {
      {"without preview", "UID FETCH 1:* " + header_fetch_query(true), "UID FETCH 1:* " + header_fetch_query(false),
       false},
      {"list fetch", "UID FETCH 1:* " + list_fetch_query(true), "UID FETCH 1:* " + list_fetch_query(false), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedImapServer server({"S: * OK hi", "C: " + c.first_command, fetch(1, true), "S: Subject: a", "S: )",
                               "S: $ NO BODYSTRUCTURE refused", "C: " + c.retry_command, fetch(1, false),
                               "S: Subject: a", "S: )", "S: * 3 EXISTS", fetch(2, false), "S: Subject: b", "S: )",
                               "S: $ OK done", "HANG"});
    auto session = session_on(server);
    auto records = c.list_fetch ? run(fetch_headers(session, "1:*", nullptr))
                                : run(fetch_headers_without_preview(session, "1:*", nullptr));
    ASSERT_TRUE(records.has_value()) << records.error() << " / " << server.mismatch();
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].uid, 1u);
    EXPECT_EQ((*records)[1].uid, 2u);
    EXPECT_EQ((*records)[1].header, "Subject: b\r\n");
    EXPECT_EQ((*records)[0].flags, std::vector<std::string>{"Seen"});
    EXPECT_FALSE((*records)[0].list_meta.has_value());  // the structure of the refused attempt is forgotten
    auto unsolicited = session.take_unsolicited();
    EXPECT_TRUE(std::any_of(unsolicited.begin(), unsolicited.end(), [](const ImapResponse& r) {
      return std::holds_alternative<imap_parser::Response::MailboxData>(r->value);
    }));
  }
}

}  // namespace
}  // namespace brimlet::mail::imap_client
