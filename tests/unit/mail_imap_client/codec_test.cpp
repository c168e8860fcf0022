// The IMAP conversation pieces that need no socket: argument encoding, response framing, greetings, XOAUTH2,
// the frame's texts and reading a SELECT answer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "imap_parser/types.h"
#include "mail/connection/connect.h"
#include "mail/imap_client/command.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/framing.h"
#include "mail/imap_client/login.h"
#include "mail/imap_client/session.h"
#include "mail/imap_client/status.h"

namespace brimlet::mail::imap_client {
namespace {

std::string wire(const CommandLine& line) {
  std::string out;
  for (const auto& chunk : line.chunks("A1")) out += chunk.text + chunk.literal;
  return out;
}

TEST(ArgumentEncoder, ChoosesAtomQuotedOrLiteralAndRefusesLineBreaks) {
  struct Case {
    std::string value;
    std::string expected;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"INBOX", "A1 SELECT INBOX\r\n"},
      {"Sent Items", "A1 SELECT \"Sent Items\"\r\n"},
      {"a\"b\\c", "A1 SELECT \"a\\\"b\\\\c\"\r\n"},
      {"", "A1 SELECT \"\"\r\n"},
      {"Work/%*", "A1 SELECT \"Work/%*\"\r\n"},
      {"Entw\xc3\xbcrfe", "A1 SELECT {9}\r\nEntw\xc3\xbcrfe\r\n"},
      {"x\r\nA2 DELETE INBOX", ""},
      {"x\nA2 DELETE INBOX", ""},
      {std::string("x\0y", 3), ""},
  };
  for (const auto& c : cases) {
    CommandLine line("SELECT");
    line.mailbox(c.value);
    if (c.expected.empty()) {
      ASSERT_TRUE(line.error().has_value()) << c.value;
      EXPECT_TRUE(line.error()->starts_with("invalid argument: "));
    } else {
      ASSERT_FALSE(line.error().has_value()) << c.value;
      EXPECT_EQ(wire(line), c.expected) << c.value;
    }
  }
}

TEST(ArgumentEncoder, LiteralsSplitTheLineAndSecretsAreNeverLogged) {
  CommandLine append("APPEND");
  append.mailbox("INBOX").raw("(\\Seen)").literal("Subject: x\r\n\r\nbody");
  const auto chunks = append.chunks("A7");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].text, "A7 APPEND INBOX (\\Seen) {18}\r\n");
  EXPECT_EQ(chunks[0].literal, "Subject: x\r\n\r\nbody");
  EXPECT_EQ(chunks[1].text, "\r\n");
  EXPECT_EQ(append.loggable(), "APPEND <5 bytes> (\\Seen) <18 bytes>");

  CommandLine login("LOGIN");
  login.astring("alice@example.com").astring("hunter2").secret();
  EXPECT_EQ(login.loggable(), "");
  EXPECT_EQ(wire(login), "A1 LOGIN alice@example.com hunter2\r\n");
}

TEST(ArgumentEncoder, UidSetsComeFromIntegersOnly) {
  const std::vector<std::uint32_t> uids = {4, 9, 12};
  CommandLine fetch("UID FETCH");
  fetch.uids(uids).raw("(FLAGS)");
  EXPECT_EQ(wire(fetch), "A1 UID FETCH 4,9,12 (FLAGS)\r\n");

  CommandLine empty("UID FETCH");
  empty.uids({});
  EXPECT_TRUE(empty.error().has_value());
  const std::vector<std::uint32_t> zero = {3, 0};
  CommandLine with_zero("UID STORE");
  with_zero.uids(zero);
  EXPECT_TRUE(with_zero.error().has_value());
}

// Feeds `stream` one byte at a time and returns the responses as framed.
std::vector<std::string> frame_bytewise(const std::string& stream) {
  ResponseFramer framer;
  std::vector<std::string> out;
  std::string pending;
  for (char c : stream) {
    pending.push_back(c);
    for (;;) {
      auto n = framer.next(pending);
      EXPECT_TRUE(n.has_value());
      if (!n || *n == 0) break;
      out.push_back(pending.substr(0, *n));
      pending.erase(0, *n);
    }
  }
  EXPECT_TRUE(pending.empty());
  return out;
}

TEST(ResponseFramer, FindsResponseEndsOutsideLiteralsWhateverTheChunking) {
  struct Case {
    std::vector<std::string> responses;
  };
  const std::vector<Case> cases = {
      {{"* OK hi\r\n", "A1 OK done\r\n"}},
      {{"* 1 FETCH (BODY[] {7}\r\nab\r\ncd\r\n FLAGS (\\Seen))\r\n", "A2 OK\r\n"}},
      // A literal whose last byte is CR, followed by the rest of the line.
      {{"* 2 FETCH (BODY[] {3}\r\nab\r UID 5)\r\n"}},
      {{"* 3 FETCH (BODY[1] {0}\r\n BODY[2] {2+}\r\nxy)\r\n"}},
      {{"* LIST () \"/\" {5}\r\nA}\r\nB\r\n"}},
  };
  for (const auto& c : cases) {
    std::string all;
    for (const auto& r : c.responses) all += r;
    EXPECT_EQ(frame_bytewise(all), c.responses) << all;
  }
}

TEST(ResponseFramer, RefusesOversizedLinesAndLiterals) {
  ResponseFramer long_line;
  std::string line(ResponseFramer::kMaxLine + 10, 'x');
  EXPECT_FALSE(long_line.next(line).has_value());

  ResponseFramer big_literal;
  auto refused = big_literal.next("* 1 FETCH (BODY[] {999999999999}\r\n");
  EXPECT_FALSE(refused.has_value());
}

// Each literal under its own cap still adds up: one response may hold no more than one body and its lines, and a
// narrower bound refuses the announcement itself, before a byte of the literal is awaited.
TEST(ResponseFramer, RefusesAResponseWhoseLiteralsAddUpPastItsBound) {
  const std::string literal_head = " BODY[1] {60000000}\r\n";
  ResponseFramer two_bodies;
  std::string pending = "* 1 FETCH (UID 1" + literal_head;
  EXPECT_EQ(two_bodies.next(pending).value(), 0u);
  pending += std::string(60000000, 'x') + literal_head;
  auto refused = two_bodies.next(pending);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "response too large");

  ResponseFramer narrowed;
  auto early = narrowed.next("* 1 FETCH (UID 1 BODY[HEADER] {5000}\r\n", 4096);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), "response too large");
  ResponseFramer fits;
  EXPECT_EQ(fits.next("* 1 FETCH (UID 1 BODY[HEADER] {5}\r\nhello)\r\n", 4096).value(), 43u);
}

TEST(ResponseFramer, TellsHowMuchAnOutstandingLiteralNeeds) {
  ResponseFramer framer;
  const std::string head = "* 1 FETCH (UID 4 BODY[] {100}\r\n";
  std::string pending = head + "abc";
  EXPECT_EQ(framer.next(pending).value(), 0u);
  EXPECT_EQ(framer.awaiting(), head.size() + 100) << "the whole literal, not the next read";
  pending += std::string(97, 'x');
  EXPECT_EQ(framer.next(pending).value(), 0u) << "the line after the literal has not come";
  EXPECT_EQ(framer.awaiting(), 0u);
  pending += ")\r\n";
  EXPECT_EQ(framer.next(pending).value(), pending.size());
  EXPECT_EQ(framer.awaiting(), 0u);
}

TEST(Greeting, LengthStopsAtLineEndOrAtTheCap) {
  EXPECT_EQ(greeting_length("* OK ready\r\n* extra"), 12u);
  EXPECT_EQ(greeting_length("* OK rea"), 0u);
  EXPECT_EQ(greeting_length(std::string(5000, 'x')), kGreetingMax);
  EXPECT_EQ(greeting_length(std::string(4100, 'x') + "\r\n"), kGreetingMax);
}

TEST(Greeting, ByeRefusesAndPreauthIsLoggedIn) {
  EXPECT_EQ(classify_greeting("* BYE Too many connections"), GreetingKind::bye);
  EXPECT_EQ(classify_greeting("* bye later"), GreetingKind::bye);
  EXPECT_EQ(classify_greeting("* PREAUTH welcome back"), GreetingKind::preauth);
  EXPECT_EQ(classify_greeting("* OK [CAPABILITY IMAP4rev1] ready"), GreetingKind::proceed);
  EXPECT_EQ(classify_greeting("* NO go away"), GreetingKind::proceed);
  EXPECT_EQ(classify_greeting(""), GreetingKind::proceed);
}

TEST(XOAuth2, InitialResponseAndEmptyAnswerToTheErrorChallenge) {
  EXPECT_EQ(xoauth2_initial_response("a@b.c", "tok"), "dXNlcj1hQGIuYwFhdXRoPUJlYXJlciB0b2sBAQ==");
  auto responder = xoauth2_responder("a@b.c", "tok");
  imap_parser::Response::Continuation challenge;
  EXPECT_EQ(responder(challenge, 0), "dXNlcj1hQGIuYwFhdXRoPUJlYXJlciB0b2sBAQ==");
  EXPECT_EQ(responder(challenge, 1), "");
  EXPECT_EQ(responder(challenge, 2), "");
}

TEST(CommandFrame, TextsAndThePoisoningRule) {
  EXPECT_EQ(timeout_text("logout", std::chrono::seconds(30)), "error.network.imap_timeout: logout (30s)");
  const std::vector<std::pair<std::string, bool>> cases = {
      {"error.network.imap_timeout: noop (5s)", true},
      {"error.mail.fetch_failed: during parsing of list BODYSTRUCTURE", true},
      {"error.mail.folder_list_failed: NO [NONEXISTENT] Unknown Mailbox", false},
      {"ERROR.NETWORK.IMAP_TIMEOUT", false},
      {"", false},
  };
  for (const auto& [text, poisons] : cases) EXPECT_EQ(poisons_session(text), poisons) << text;

  EXPECT_TRUE(check_cancel(nullptr).has_value());
  rt::CancellationToken token;
  EXPECT_TRUE(check_cancel(&token).has_value());
  token.cancel();
  EXPECT_EQ(check_cancel(&token).error(), "sync.cancelled: account stopped");

  EXPECT_EQ(connection::timeout_error("smtp", "mx.example", 587, "tcp", std::chrono::nanoseconds(15'000'999'999)),
            "error.network.smtp_connect_failed: timeout mx.example:587 stage=tcp elapsed_ms=15000");
}

ImapResponse parsed(const std::string& line) {
  auto response = ImapResponse::parse(line);
  EXPECT_TRUE(response.has_value()) << line;
  return std::move(*response);
}

TEST(SelectAnswer, NumbersFromUntaggedDataAndCodes) {
  CommandReply reply;
  reply.untagged.push_back(parsed("* FLAGS (\\Seen \\Deleted)\r\n"));
  reply.untagged.push_back(parsed("* 12 EXISTS\r\n"));
  reply.untagged.push_back(parsed("* OK [UIDVALIDITY 3857529045] UIDs valid\r\n"));
  reply.tagged = parsed("A1 OK [READ-WRITE] SELECT completed\r\n");
  auto status = mailbox_status_from(reply);
  EXPECT_EQ(status.exists, 12u);
  EXPECT_EQ(status.uid_validity, 3857529045u);
  EXPECT_FALSE(status.uid_next.has_value());
  EXPECT_FALSE(status.highest_modseq.has_value());

  reply.untagged.push_back(parsed("* OK [UIDNEXT 4392] Predicted next UID\r\n"));
  reply.untagged.push_back(parsed("* OK [HIGHESTMODSEQ 90060115205545359] Highest\r\n"));
  status = mailbox_status_from(reply);
  EXPECT_EQ(status.uid_next, 4392u);
  EXPECT_EQ(status.highest_modseq, 90060115205545359ull);
}

TEST(Responses, CapabilitiesAreUpperCasedAndUnparsableTextPoisons) {
  auto caps = capabilities_in(parsed("* CAPABILITY IMAP4rev1 condstore IDLE AUTH=plain\r\n").get());
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(*caps, (std::vector<std::string>{"IMAP4REV1", "CONDSTORE", "IDLE", "AUTH=PLAIN"}));
  auto in_code = capabilities_in(parsed("A1 OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n").get());
  ASSERT_TRUE(in_code.has_value());
  EXPECT_EQ(in_code->back(), "STARTTLS");

  auto broken = ImapResponse::parse(")(garbage\r\n");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(poisons_session(broken.error())) << broken.error();
}

}  // namespace
}  // namespace brimlet::mail::imap_client
