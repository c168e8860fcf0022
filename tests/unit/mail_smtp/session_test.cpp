// The SMTP session over a scripted server: the opening in both security modes, mechanism choice, refusals and
// their classes, the opening and submission time limits on a manual clock, and submission with its envelope
// checks, dot-stuffing and the session's state after a failure.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <future>

#include "mail/connection/connect.h"
#include "mail/smtp_client/session.h"
#include "rt/runtime.h"
#include "scripted_stream.h"

namespace brimlet::mail::smtp_client {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedStream;
using Script = std::vector<std::string>;

// The client greets with the local address that env() gives the stream by default. The list has no
// "TLS" entry, so it fits the plain-text start of a STARTTLS opening; for implicit TLS a "TLS"
// entry goes in front of it.
const Script kGreetingAndEhlo = {"S: 220 mx.test ESMTP", "C: EHLO [127.0.0.1]"};

// Both arguments are taken by value, so the coroutine frame owns them after start() has returned.
// If the task throws, set_value is skipped, the detached spawn drops the exception, and get() on
// the future throws broken_promise once the last owner of the promise is gone.
template <typename T>
asio::awaitable<void> fulfil(asio::awaitable<T> task, std::shared_ptr<std::promise<T>> promise) {
  promise->set_value(co_await std::move(task));
}

// Starts `task` on the runtime; the future holds its result (asio's use_future needs default-constructible ones).
template <typename T>
std::future<T> start(rt::Runtime& runtime, asio::awaitable<T> task) {
  // The promise is shared because the coroutine outlives this call and must still have somewhere
  // to put its result.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // Nothing needs to wait on the spawn itself, since fulfil() hands the result over through the
  // promise.
  asio::co_spawn(runtime.executor(), fulfil(std::move(task), promise), asio::detached);
  return future;
}

// The elements of an initializer_list are const, so the parts are copied; shared scripts such as
// kReadyTls stay intact for the next test.
Script concat(std::initializer_list<Script> parts) {
  Script out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The test body runs on the gtest thread while the session and the scripted stream run on the
// runtime. Results cross over through futures, and the stream's state is looked at under its own
// mutex while the session may still be running.
class SmtpSessionTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{1};
  rt::ManualClock clock;
  // Belongs to the stream of the latest env() call and is replaced by the next one, so check it
  // before opening again. It is shared so that the transcript and script can still be read after
  // the session has destroyed its stream. It stays null in a test that never calls env().
  std::shared_ptr<ScriptedStream::State> server;
  // Counts calls of the connector from env(). It is raised on the runtime and read by tests after
  // a future has been waited for, which orders the two.
  int connects = 0;

  // Builds the environment for one opening: the manual clock plus a connector that ignores host,
  // port and deadline and hands out the scripted stream. Each environment serves a single
  // connection, because the connector moves the stream out and a second call would return a null
  // pointer.
  OpenEnvironment env(Script script, std::optional<LocalAddress> local = LocalAddress{"127.0.0.1", false}) {
    // A lambda that captured a unique_ptr directly could not be copied. The shared_ptr around it
    // keeps the connector copyable and still lets the coroutine move the stream out.
    auto stream = std::make_shared<std::unique_ptr<SmtpStream>>(
        std::make_unique<ScriptedStream>(runtime.executor(), std::move(script), local));
    // The state must be taken here, while the stream is still in place; after the connector has
    // run, *stream is empty.
    server = static_cast<ScriptedStream&>(**stream).state();
    OpenEnvironment e;
    e.clock = &clock;
    e.connect = [this, stream](std::string, std::uint16_t, rt::Clock::time_point,
                               std::shared_ptr<connection::StageCell> stage,
                               rt::Clock&) -> asio::awaitable<std::expected<std::unique_ptr<SmtpStream>, std::string>> {
      ++connects;
      stage->set("tcp");
      co_return std::move(*stream);
    };
    return e;
  }

  // Returns at once, so a test can move the clock while the opening is under way. The two
  // durations are the limit for the whole opening, 30 s, and the limit for one submission, 300 s;
  // the timeout tests advance the clock by exactly these amounts.
  std::future<SmtpSession::Opened> start_open(Script script, std::string security = "starttls",
                                              std::string user = "alice",
                                              SmtpAuth auth = {SmtpAuth::Kind::Password, "alicepw"}) {
    return start(runtime, SmtpSession::open_with_timeouts("mx.test", 587, std::move(security), std::move(user),
                                                          std::move(auth), 30s, 300s, env(std::move(script))));
  }

  // Blocks until the opening has ended. Nothing moves the manual clock meanwhile, so a script with
  // a "HANG" step has to go through start_open() instead.
  SmtpSession::Opened open(Script script, std::string security = "starttls", std::string user = "alice",
                           SmtpAuth auth = {SmtpAuth::Kind::Password, "alicepw"}) {
    return start_open(std::move(script), std::move(security), std::move(user), std::move(auth)).get();
  }

  // Waits for the result before returning, so the session and the message outlive the coroutine
  // that works on them.
  std::expected<void, SmtpSendError> send(SmtpSession& session, const SmtpMessage& message) {
    return start(runtime, session.send(message)).get();
  }

  // Checks both directions: an empty mismatch means the client sent nothing unexpected, and an
  // empty script means it did not stop early. It takes the state's lock itself, so tests call it
  // outside their own locked scopes.
  void expect_script_done() {
    std::lock_guard lock(server->mutex);
    EXPECT_EQ(server->mismatch, "");
    EXPECT_TRUE(server->script.empty()) << "left: " << (server->script.empty() ? "" : server->script.front());
  }
};

// The second EHLO is required, since capabilities learned in plain text are void after the
// handshake. The server then lists LOGIN before PLAIN and the client still uses PLAIN, so the
// client's own preference decides and not the order of the offer. 8BITMIME appears only in this
// second reply.
const Script kStartTlsOpening = {
    "S: 220 mx.test ESMTP",
    "C: EHLO [127.0.0.1]",
    "S: 250-mx.test",
    "S: 250-STARTTLS",
    "S: 250 AUTH PLAIN LOGIN",  // offered before TLS: must not count after it
    "C: STARTTLS",
    "S: 220 2.0.0 Ready to start TLS",
    "TLS",
    "C: EHLO [127.0.0.1]",
    "S: 250-mx.test",
    "S: 250-8BITMIME",
    "S: 250 AUTH LOGIN PLAIN",
    "C: AUTH PLAIN AGFsaWNlAGFsaWNlcHc=",
    "S: 235 2.7.0 Authentication successful",
};

TEST_F(SmtpSessionTest, StartTlsOpeningThenTwoMessagesOnOneConnection) {
  // The text uses bare line feeds and ends in a lone dot without a newline. On the wire every line
  // gets its own ending, ".leading dot" becomes "..leading dot", and the last "." becomes "..", so
  // that it can't be taken for the end of the message; the real terminator "." follows it.
  auto message_one = SmtpMessage{"alice@example.org", {"bob@example.org", "carol@example.org"},
                                 "Subject: one\n\n.leading dot\nline\n."};
  auto script = concat({kStartTlsOpening,
                        {"C: MAIL FROM:<alice@example.org>", "S: 250 OK", "C: RCPT TO:<bob@example.org>",
                         "S: 250 OK", "C: RCPT TO:<carol@example.org>", "S: 250 OK", "C: DATA",
                         "S: 354 go ahead", "C: Subject: one", "C: ", "C: ..leading dot", "C: line", "C: ..",
                         "C: .", "S: 250 2.0.0 queued",
                         // The second message is 8-bit: the server announced 8BITMIME after TLS.
                         "C: MAIL FROM:<alice@example.org> BODY=8BITMIME", "S: 250 OK",
                         "C: RCPT TO:<bob@example.org>", "S: 250 OK", "C: DATA", "S: 354 go ahead",
                         "C: caf\xc3\xa9", "C: .", "S: 250 queued"}});
  // The opening consumes the script up to the 235 reply. The rest stays in the stream for the two
  // sends below.
  auto session = open(script);
  ASSERT_TRUE(session.has_value()) << session.error().error.message;
  // The address is the one the connected stream reports, not the mx.test:587 that start_open()
  // asked for.
  EXPECT_EQ(session->peer(), "127.0.0.1:2525");
  ASSERT_TRUE(send(*session, message_one).has_value());
  auto second = send(*session, SmtpMessage{"alice@example.org", {"bob@example.org"}, "caf\xc3\xa9"});
  ASSERT_TRUE(second.has_value()) << second.error().message;
  // One connector call for two messages proves that the second send reused the connection; the
  // script also has no second greeting or login between them.
  EXPECT_EQ(connects, 1);
  expect_script_done();
}

// With "tls" the handshake comes before the greeting, and there is one EHLO only. A password falls
// back to AUTH LOGIN when PLAIN is not offered, and an OAuth2 token picks XOAUTH2 even though
// PLAIN is on offer as well.
TEST_F(SmtpSessionTest, ImplicitTlsAndMechanismChoice) {
  struct Case {
    std::string auth_line;
    SmtpAuth auth;
    Script exchange;
  };
  const Case cases[] = {
      {"250 AUTH LOGIN",
       {SmtpAuth::Kind::Password, "alicepw"},
       {"C: AUTH LOGIN", "S: 334 VXNlcm5hbWU6", "C: YWxpY2U=", "S: 334 UGFzc3dvcmQ6", "C: YWxpY2Vwdw==",
        "S: 235 ok"}},
      {"250 AUTH XOAUTH2 PLAIN",
       {SmtpAuth::Kind::OAuth2, "tok"},
       {"C: AUTH XOAUTH2 " + xoauth2_initial_response("alice", "tok"), "S: 235 ok"}},
  };
  for (const auto& c : cases) {
    auto script = concat({{"TLS"}, kGreetingAndEhlo, {"S: 250-mx.test", "S: " + c.auth_line}, c.exchange});
    auto session = open(script, "tls", "alice", c.auth);
    // The streamed text is evaluated only when the check fails, so session.error() is not touched
    // on a successful opening.
    EXPECT_TRUE(session.has_value()) << c.auth_line << ": " << session.error().error.message;
    expect_script_done();
  }
}

// Each case runs a fresh opening and checks four things together: the text, the failure class, the
// reply code, and how the connection was left. Refused credentials are classed Auth, other
// refusals Protocol, a failed handshake Unreachable, and broken or unexpected exchanges Transport.
TEST_F(SmtpSessionTest, OpeningFailuresCarryTheirClassAndReplyCode) {
  struct Case {
    std::string name;
    Script script;
    SmtpAuth auth;
    std::string message;
    SmtpFailure failure;
    // Set only when a server refusal ended the opening, as with 535, 550 or 554. A stray 334, a
    // malformed line or a closed connection has no code, even if the message text quotes a number.
    std::optional<std::uint16_t> code;
    // It is also true where the client itself gives up on a working connection, as with no usable
    // mechanism or a garbage greeting. It is false when the handshake failed or the server had
    // already closed, as there is nobody left to say goodbye to.
    bool quit;  // a refused command is followed by QUIT
  };
  const SmtpAuth password{SmtpAuth::Kind::Password, "alicepw"};
  const Script tls_ehlo = {"TLS", "S: 220 mx", "C: EHLO [127.0.0.1]", "S: 250-mx", "S: 250 AUTH PLAIN LOGIN"};
  // Offers LOGIN alone, because the client would choose PLAIN if both were listed. It stops at the
  // second challenge so that each case can add the password line and its own answer.
  const Script tls_login = {"TLS",          "S: 220 mx",           "C: EHLO [127.0.0.1]", "S: 250-mx",
                            "S: 250 AUTH LOGIN", "C: AUTH LOGIN", "S: 334 VXNlcm5hbWU6", "C: YWxpY2U=",
                            "S: 334 UGFzc3dvcmQ6"};
  // The class of a login failure does not hang on 535 alone: a 550 that carries 5.7.8 is Auth too.
  // In the XOAUTH2 case the server's 334 is an error report, and the client must answer it with an
  // empty line before the final 535 arrives; that 535 is what the caller gets to see.
  const Case cases[] = {
      {"wrong password",
       concat({tls_ehlo, {"C: AUTH PLAIN AGFsaWNlAGFsaWNlcHc=", "S: 535 5.7.8 Authentication credentials invalid"}}),
       password, "error.network.smtp_connect_failed: permanent error (535): 5.7.8 Authentication credentials invalid",
       SmtpFailure::Auth, 535, true},
      {"550 naming 5.7.8",
       concat({tls_ehlo, {"C: AUTH PLAIN AGFsaWNlAGFsaWNlcHc=", "S: 550 5.7.8 nope"}}), password,
       "error.network.smtp_connect_failed: permanent error (550): 5.7.8 nope", SmtpFailure::Auth, 550, true},
      // AUTH LOGIN: the answer to the password decides, not the two challenges before it.
      {"AUTH LOGIN password refused",
       concat({tls_login, {"C: YWxpY2Vwdw==", "S: 535 5.7.8 Authentication credentials invalid"}}), password,
       "error.network.smtp_connect_failed: permanent error (535): 5.7.8 Authentication credentials invalid",
       SmtpFailure::Auth, 535, true},
      {"AUTH LOGIN password answered with another challenge",
       concat({tls_login, {"C: YWxpY2Vwdw==", "S: 334 UGFzc3dvcmQ6"}}), password,
       // The step is named, never the line: that line is the password.
       "error.network.smtp_connect_failed: response error: unexpected reply 334 to AUTH LOGIN: UGFzc3dvcmQ6",
       SmtpFailure::Transport, std::nullopt, true},
      {"554 greeting", {"TLS", "S: 554 no service here"}, password,
       "error.network.smtp_connect_failed: permanent error (554): no service here", SmtpFailure::Protocol, 554, true},
      {"oauth without XOAUTH2", tls_ehlo, SmtpAuth{SmtpAuth::Kind::OAuth2, "tok"},
       "error.network.smtp_connect_failed: internal client error: No compatible authentication mechanism was found",
       SmtpFailure::Transport, std::nullopt, true},
      {"XOAUTH2 error challenge",
       {"TLS", "S: 220 mx", "C: EHLO [127.0.0.1]", "S: 250-mx", "S: 250 AUTH XOAUTH2",
        "C: AUTH XOAUTH2 " + xoauth2_initial_response("alice", "tok"), "S: 334 eyJzdGF0dXMiOiI0MDEifQ==", "C: ",
        "S: 535 5.7.8 Username and Password not accepted"},
       SmtpAuth{SmtpAuth::Kind::OAuth2, "tok"},
       "error.network.smtp_connect_failed: permanent error (535): 5.7.8 Username and Password not accepted",
       SmtpFailure::Auth, 535, true},
      {"certificate refused", {"TLS-FAIL certificate verify failed"}, password,
       "error.network.smtp_connect_failed: Connection error: certificate verify failed", SmtpFailure::Unreachable,
       std::nullopt, false},
      {"server closes after greeting", {"TLS", "S: 220 mx", "C: EHLO [127.0.0.1]"}, password,
       "error.network.smtp_connect_failed: network error: unexpected end of file", SmtpFailure::Transport,
       std::nullopt, false},
      {"garbage greeting", {"TLS", "S: * OK IMAP4rev1 ready"}, password,
       "error.network.smtp_connect_failed: response error: invalid reply line \"* OK IMAP4rev1 ready\"",
       SmtpFailure::Transport, std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto opened = open(c.script, "tls", "alice", c.auth);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().error.message, c.message) << c.name;
    EXPECT_EQ(opened.error().error.failure, c.failure) << c.name;
    EXPECT_EQ(opened.error().reply_code, c.code) << c.name;
    std::lock_guard lock(server->mutex);
    // Looks at the end of the transcript, so QUIT has to be the last thing sent and not merely
    // present somewhere.
    EXPECT_EQ(server->transcript.ends_with("QUIT\r\n"), c.quit) << c.name;
    // Whatever the reason for the failure, the stream must end up closed; a failed opening returns
    // no session that could close it later.
    EXPECT_TRUE(server->closed) << c.name;
  }
}

// Four openings that fail at different points of the upgrade. In each of them the login must never
// start, because it would send the password over a connection without TLS.
TEST_F(SmtpSessionTest, StartTlsIsNeverSkipped) {
  // Not offered: no AUTH goes out in plain text.
  auto missing = open(concat({kGreetingAndEhlo, {"S: 250-mx", "S: 250 AUTH PLAIN"}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error.message,
            "error.network.smtp_connect_failed: internal client error: STARTTLS is not supported on this server");
  EXPECT_EQ(missing.error().error.failure, SmtpFailure::Transport);
  // Comparing the whole transcript shows more than the lack of AUTH: the client does not even try
  // STARTTLS when the server has not listed it.
  EXPECT_EQ(server->transcript, "EHLO [127.0.0.1]\r\nQUIT\r\n");

  // Refused.
  auto refused = open(concat({kGreetingAndEhlo, {"S: 250-mx", "S: 250 STARTTLS", "C: STARTTLS",
                                                 "S: 454 4.7.0 TLS not available"}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(server->transcript.find("AUTH"), std::string::npos);

  // Bytes smuggled in behind the 220, arriving in the same read: had the client kept them past the handshake,
  // they would have answered the EHLO it sends over TLS (here with a mechanism the real server does not offer).
  // The client stops before the handshake and says why.
  auto injected = open(concat({kGreetingAndEhlo,
                               {"S: 250-mx", "S: 250 STARTTLS", "C: STARTTLS", "S: 220 go", "S: 250-evil", "S: 250 AUTH PLAIN",
                                "TLS", "C: EHLO [127.0.0.1]", "S: 250-mx", "S: 250 AUTH LOGIN"}}));
  ASSERT_FALSE(injected.has_value());
  EXPECT_EQ(injected.error().error.message,
            "error.network.smtp_connect_failed: response error: unexpected data after the STARTTLS reply");
  {
    std::lock_guard lock(server->mutex);
    EXPECT_EQ(server->transcript, "EHLO [127.0.0.1]\r\nSTARTTLS\r\nQUIT\r\n");
    // A fatal check, because front() on an empty script would be undefined behaviour.
    ASSERT_FALSE(server->script.empty());
    EXPECT_EQ(server->script.front(), "TLS");  // no handshake was started
  }

  // A handshake failure after STARTTLS is a connection error.
  auto bad_cert = open(concat({kGreetingAndEhlo, {"S: 250-mx", "S: 250 STARTTLS", "C: STARTTLS", "S: 220 go",
                                                  "TLS-FAIL self-signed certificate"}}));
  ASSERT_FALSE(bad_cert.has_value());
  EXPECT_EQ(bad_cert.error().error.message,
            "error.network.smtp_connect_failed: Connection error: self-signed certificate");
  // Unlike the missing offer above, which is Transport, a failed handshake counts as Unreachable,
  // the same class that a refused certificate gets under implicit TLS.
  EXPECT_EQ(bad_cert.error().error.failure, SmtpFailure::Unreachable);
}

// The value is matched exactly: "tls" works elsewhere in these tests, while "TLS" and the empty
// string are refused. The check comes before the connector is called, which is why an empty script
// is enough.
TEST_F(SmtpSessionTest, UnsupportedSecurityMakesNoConnection) {
  for (std::string security : {"ssl", "", "TLS", "none"}) {
    auto opened = open({}, security);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().error.message, "error.network.smtp_connect_failed: unsupported security");
    EXPECT_EQ(opened.error().error.failure, SmtpFailure::Unreachable);
  }
  // The counter is not reset between rounds, so zero here covers all four values.
  EXPECT_EQ(connects, 0);
}

// The connector's text already carries the error prefix, the host and the stage. The session must
// hand it on as it is; a second prefix would break the comparison.
TEST_F(SmtpSessionTest, ConnectorErrorsPassUnchanged) {
  // Built by hand because the connector from env() always succeeds. No scripted stream exists in
  // this test, so `server` is null and expect_script_done() can't be used.
  OpenEnvironment e;
  e.clock = &clock;
  e.connect = [](std::string, std::uint16_t, rt::Clock::time_point, std::shared_ptr<connection::StageCell>,
                 rt::Clock&) -> asio::awaitable<std::expected<std::unique_ptr<SmtpStream>, std::string>> {
    co_return std::unexpected(std::string("error.network.smtp_connect_failed: mx.test:587 stage=tcp ip=127.0.0.1: "
                                          "Connection refused"));
  };
  SmtpAuth auth{SmtpAuth::Kind::Password, "pw"};
  auto opened = start(runtime, SmtpSession::open_with_timeouts("mx.test", 587, "tls", "alice", auth, 30s, 300s, e)).get();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().error.message,
            "error.network.smtp_connect_failed: mx.test:587 stage=tcp ip=127.0.0.1: Connection refused");
  EXPECT_EQ(opened.error().error.failure, SmtpFailure::Unreachable);
}

// One 30 s limit spans the whole opening, and the message names the step that was running when it
// passed. Waiting for the reply to STARTTLS already counts as "starttls_tls_ehlo", and waiting for
// the answer to the credentials as "auth".
TEST_F(SmtpSessionTest, OpeningLimitNamesTheStageThatHung) {
  struct Case {
    std::string security;
    Script script;
    std::string stage;
  };
  const Case cases[] = {
      {"tls", {"TLS", "HANG"}, "greeting_ehlo"},
      {"starttls",
       concat({kGreetingAndEhlo, {"S: 250-mx", "S: 250 STARTTLS", "C: STARTTLS", "HANG"}}),
       "starttls_tls_ehlo"},
      {"tls",
       {"TLS", "S: 220 mx", "C: EHLO [127.0.0.1]", "S: 250-mx", "S: 250 AUTH PLAIN",
        "C: AUTH PLAIN AGFsaWNlAGFsaWNlcHc=", "HANG"},
       "auth"},
  };
  for (const auto& c : cases) {
    auto pending = start_open(c.script, c.security);
    // The clock may move only once the limit's timer exists. If it moved earlier, the deadline
    // would be counted from the later time, and 29 s plus 1 s would not reach it.
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(29s);
    // Real time, not manual time: it gives the runtime a chance to finish too early if the limit
    // were shorter than 30 s, and to work through the script up to the step that hangs.
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout) << c.stage;
    // 29 s plus 1 s is exactly 30 s, so the limit takes effect on reaching the deadline and not
    // only after passing it.
    clock.advance(1s);
    auto opened = pending.get();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().error.message, "error.network.smtp_connect_failed: timeout mx.test:587 stage=" + c.stage);
    EXPECT_EQ(opened.error().error.failure, SmtpFailure::Unreachable);
    EXPECT_FALSE(opened.error().reply_code);
  }
}

// A finished opening over implicit TLS for the submission tests. The server announces neither
// 8BITMIME nor SMTPUTF8, which the envelope checks further down depend on.
const Script kReadyTls = {"TLS", "S: 220 mx", "C: EHLO [127.0.0.1]", "S: 250-mx", "S: 250 AUTH PLAIN",
                          "C: AUTH PLAIN AGFsaWNlAGFsaWNlcHc=", "S: 235 ok"};

TEST_F(SmtpSessionTest, RefusedRecipientFailsTheSendAndRetiresTheConnection) {
  auto session = open(concat({kReadyTls,
                              {"C: MAIL FROM:<a@x.org>", "S: 250 OK", "C: RCPT TO:<b@x.org>", "S: 250 OK",
                               "C: RCPT TO:<reject@x.org>", "S: 550 5.1.1 Mailbox unavailable"}}),
                      "tls");
  ASSERT_TRUE(session.has_value());
  auto message = SmtpMessage{"a@x.org", {"b@x.org", "reject@x.org", "c@x.org"}, "Subject: s\r\n\r\nhi\r\n"};
  auto failed = send(*session, message);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "error.mail.send_failed: permanent error (550): 5.1.1 Mailbox unavailable");
  EXPECT_EQ(failed.error().failure, SmtpFailure::Protocol);
  // QUIT directly after the refused RCPT shows that the client neither went on to the third
  // recipient nor kept the connection for later use.
  EXPECT_TRUE(server->transcript.ends_with("RCPT TO:<reject@x.org>\r\nQUIT\r\n"));

  // The session object still exists but has given up its connection, so this call fails locally.
  // The class changes from Protocol to Transport, because this time no server reply is behind the
  // error.
  auto again = send(*session, message);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "error.mail.send_failed: SMTP session unavailable");
  EXPECT_EQ(again.error().failure, SmtpFailure::Transport);
}

// These messages are refused by the client itself, before any of the transaction is sent, hence
// the class Transport.
TEST_F(SmtpSessionTest, EnvelopeAndEightBitChecksFailBeforeMailFrom) {
  struct Case {
    SmtpMessage message;
    std::string error;
  };
  // Non-ASCII text in the body needs 8BITMIME, and in an address SMTPUTF8; the two are reported
  // separately. In the third case the line break inside the recipient would end the RCPT command
  // and start a second one, so the address is refused whole and not cleaned up.
  const Case cases[] = {
      {{"a@x.org", {"b@x.org"}, "Subject: caf\xc3\xa9\r\n\r\n"},
       "error.mail.send_failed: internal client error: Message contains non-ascii chars but server does not "
       "support 8BITMIME"},
      {{"\xec\x9d\xb4@x.org", {"b@x.org"}, "ascii"},
       "error.mail.send_failed: internal client error: Envelope contains non-ascii chars but server does not "
       "support SMTPUTF8"},
      {{"a@x.org", {"b@x.org>\r\nRCPT TO:<evil@x.org"}, "ascii"},
       "error.mail.send_failed: internal client error: Invalid envelope address"},
      {{"a@x.org", {}, "ascii"}, "error.mail.send_failed: internal client error: Envelope has no recipients"},
  };
  for (const auto& c : cases) {
    // Every case gets its own session and transcript, so that a failed send can't influence the
    // next case.
    auto session = open(kReadyTls, "tls");
    ASSERT_TRUE(session.has_value());
    auto failed = send(*session, c.message);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, c.error);
    EXPECT_EQ(failed.error().failure, SmtpFailure::Transport);
    EXPECT_EQ(server->transcript.find("MAIL FROM"), std::string::npos);
  }
}

// The timer is set when the send starts and is not renewed by replies: MAIL FROM has been
// answered, the answer to RCPT never comes, and the failure falls at 300 s counted from the start.
TEST_F(SmtpSessionTest, SubmissionLimitIsOneDeadlineForTheWholeMessage) {
  auto session =
      open(concat({kReadyTls, {"C: MAIL FROM:<a@x.org>", "S: 250 OK", "C: RCPT TO:<b@x.org>", "HANG"}}), "tls");
  ASSERT_TRUE(session.has_value());
  auto message = SmtpMessage{"a@x.org", {"b@x.org"}, "hi"};
  auto pending = start(runtime, session->send(message));
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(299s);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  auto failed = pending.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "error.mail.send_failed: timeout stage=submit");
  EXPECT_EQ(failed.error().failure, SmtpFailure::Transport);
  EXPECT_FALSE(failed.error().outcome_unknown) << "nothing of the message had gone out";
  // A timeout retires the session too. The late answer to RCPT might still arrive and would then
  // be taken for the reply to a later command.
  EXPECT_EQ(send(*session, message).error().message, "error.mail.send_failed: SMTP session unavailable");
}

// The server may hold a message once its final dot is out and no refusal has come back; before that, or after
// a refusal, the failure is an ordinary one that may be sent again.
TEST_F(SmtpSessionTest, OutcomeIsUnknownOnlyBetweenTheFinalDotAndTheServersAnswer) {
  // Ends with the 354, so whatever a case appends happens while the message text is being sent or
  // afterwards.
  const Script kEnvelope = {"C: MAIL FROM:<a@x.org>", "S: 250 OK", "C: RCPT TO:<b@x.org>", "S: 250 OK", "C: DATA",
                            "S: 354 go ahead"};
  struct Case {
    const char* name;
    Script after_opening;
    // Left empty where the exact wording is not pinned down; the check below then looks at
    // outcome_unknown alone.
    std::string message;
    bool outcome_unknown;
  };
  // "BODY" takes the message up to its final dot, so a case with it has passed the point of doubt
  // and one without it has not. A 451 after "BODY" is a clear refusal and settles the matter,
  // while a 354 or an unreadable line neither accepts nor refuses, so the outcome stays unknown. A
  // script that simply runs out acts as the server closing.
  const std::vector<Case> cases = {
      {"closed after reading the whole message", concat({kEnvelope, {"BODY"}}),
       "error.mail.send_failed: network error: unexpected end of file", true},
      {"dropped after reading the whole message", concat({kEnvelope, {"BODY", "DROP"}}),
       "error.mail.send_failed: network error: connection reset by peer", true},
      {"answered with something that is no reply", concat({kEnvelope, {"BODY", "S: queued as 17"}}), "", true},
      {"answered the end of data with an intermediate reply", concat({kEnvelope, {"BODY", "S: 354 go ahead"}}),
       "error.mail.send_failed: response error: unexpected reply 354 to end of data: go ahead", true},
      {"refused the message at its end", concat({kEnvelope, {"BODY", "S: 451 4.3.0 try later"}}),
       "error.mail.send_failed: transient error (451): 4.3.0 try later", false},
      {"dropped while the message was being written", concat({kEnvelope, {"DROP"}}),
       "error.mail.send_failed: network error: connection reset by peer", false},
      {"closed during RCPT", {"C: MAIL FROM:<a@x.org>", "S: 250 OK", "C: RCPT TO:<b@x.org>"},
       "error.mail.send_failed: network error: unexpected end of file", false},
      {"closed after DATA", {"C: MAIL FROM:<a@x.org>", "S: 250 OK", "C: RCPT TO:<b@x.org>", "S: 250 OK", "C: DATA"},
       "error.mail.send_failed: network error: unexpected end of file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = open(concat({kReadyTls, c.after_opening}), "tls");
    ASSERT_TRUE(session.has_value());
    const auto message = SmtpMessage{"a@x.org", {"b@x.org"}, "Subject: s\r\n\r\nhi\r\n"};
    auto failed = send(*session, message);
    ASSERT_FALSE(failed.has_value());
    if (!c.message.empty()) {
      EXPECT_EQ(failed.error().message, c.message);
    }
    EXPECT_EQ(failed.error().outcome_unknown, c.outcome_unknown);
    expect_script_done();
  }
}

TEST_F(SmtpSessionTest, SubmissionLimitPassingWhileTheAnswerIsAwaitedLeavesTheOutcomeUnknown) {
  auto session = open(concat({kReadyTls, {"C: MAIL FROM:<a@x.org>", "S: 250 OK", "C: RCPT TO:<b@x.org>", "S: 250 OK",
                                          "C: DATA", "S: 354 go ahead", "BODY", "HANG"}}),
                      "tls");
  ASSERT_TRUE(session.has_value());
  auto message = SmtpMessage{"a@x.org", {"b@x.org"}, "hi"};
  auto pending = start(runtime, session->send(message));
  // The submission timer is set at the start of the send, so its presence says nothing about how
  // far the exchange has come; the loop below finds that out.
  ASSERT_TRUE(clock.wait_for_timers(1));
  // The limit must pass while the answer to the final dot is awaited, not earlier in the exchange: wait until the
  // client has sent the whole message and the server has gone silent.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls the shared state and drops the lock before sleeping, so that the stream can go on with
  // its script. The 10 s are real time and only keep a broken client from blocking the test for
  // good.
  for (;;) {
    {
      std::lock_guard lock(server->mutex);
      // Both conditions are needed: an empty script says that all steps were taken, and `hang`
      // that the stream has really reached its silent state.
      if (server->script.empty() && server->hang) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the client never reached the answer to its final dot";
    std::this_thread::sleep_for(1ms);
  }
  clock.advance(300s);
  auto failed = pending.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "error.mail.send_failed: timeout stage=submit");
  // The text equals that of the timeout during RCPT, where the flag is false. Only outcome_unknown
  // tells a caller whether sending again could deliver the message twice.
  EXPECT_TRUE(failed.error().outcome_unknown);
  expect_script_done();
}

}  // namespace
}  // namespace brimlet::mail::smtp_client
