// The pure pieces of the SMTP exchange: reply framing, EHLO extensions, AUTH responses, the EHLO name, the DATA
// payload, the client's error texts and the failure classes derived from them.
#include <gtest/gtest.h>

#include "mail/smtp_client/client_error.h"
#include "mail/smtp_client/failure.h"
#include "mail/smtp_client/protocol.h"
#include "mail/smtp_client/reply.h"

namespace brimlet::mail::smtp_client {
namespace {

// The first piece stops between CR and LF, so its second line is not complete yet. The reader has
// to keep those bytes and finish the line when the LF arrives.
TEST(SmtpReply, MultiLineReplyArrivingInPiecesIsOneReply) {
  ReplyReader reader;
  reader.append("250-mail.example.org Hello\r\n250-SIZE 1000\r");
  auto partial = reader.next();
  // The result has two layers: the outer one fails on malformed input, and an empty inner one
  // means that more bytes are needed.
  ASSERT_TRUE(partial.has_value());
  EXPECT_FALSE(partial->has_value());
  reader.append("\n250 AUTH PLAIN LOGIN\r\n220 next");
  auto reply = reader.next();
  ASSERT_TRUE(reply.has_value() && reply->has_value());
  EXPECT_EQ((*reply)->code, 250);
  EXPECT_EQ((*reply)->lines, (std::vector<std::string>{"mail.example.org Hello", "SIZE 1000", "AUTH PLAIN LOGIN"}));
  // "220 next" is 8 bytes with no line end.
  EXPECT_EQ(reader.pending(), 8u);  // the start of the next reply stays buffered
}

TEST(SmtpReply, ReadsCodesAndEnhancedStatus) {
  struct Case {
    std::string bytes;
    int code;
    std::optional<std::string> enhanced;
    std::string text;
  };
  // An enhanced status counts when its class digit equals the first digit of the code, so 4.1.1
  // under 550 is left out of enhanced but stays in the text. A bare LF ends a line too, and the
  // lines of a longer reply are joined with one space, keeping the status found on the first.
  const Case cases[] = {
      {"535 5.7.8 Authentication credentials invalid\r\n", 535, "5.7.8", "5.7.8 Authentication credentials invalid"},
      {"250 2.0.0 Ok: queued as 000001\r\n", 250, "2.0.0", "2.0.0 Ok: queued as 000001"},
      {"550 4.1.1 class digit differs\r\n", 550, std::nullopt, "4.1.1 class digit differs"},
      {"221\r\n", 221, std::nullopt, ""},
      {"354 End data with <CR><LF>.<CR><LF>\n", 354, std::nullopt, "End data with <CR><LF>.<CR><LF>"},
      {"451-4.3.0 first\r\n451 second\r\n", 451, "4.3.0", "4.3.0 first second"},
  };
  for (const auto& c : cases) {
    ReplyReader reader;
    reader.append(c.bytes);
    auto reply = reader.next();
    ASSERT_TRUE(reply.has_value() && reply->has_value()) << c.bytes;
    EXPECT_EQ((*reply)->code, c.code) << c.bytes;
    EXPECT_EQ((*reply)->enhanced, c.enhanced) << c.bytes;
    EXPECT_EQ((*reply)->text(), c.text) << c.bytes;
  }
}

TEST(SmtpReply, RefusesWhatIsNotAReply) {
  // A continued reply must repeat its code, so 251 after "250-" is an error and not the start of a
  // new reply.
  for (std::string bytes : {"hello\r\n", "25\r\n", "650 no such class\r\n", "250-a\r\n251 b\r\n", "250xtext\r\n",
                            "* OK imap\r\n"}) {
    ReplyReader reader;
    reader.append(bytes);
    EXPECT_FALSE(reader.next().has_value()) << bytes;
  }
  ReplyReader endless;
  // There is no line end here, so the limit has to apply to unfinished input as well, or a server
  // could make the buffer grow without bound.
  endless.append(std::string(ReplyReader::kMaxLine + 1, 'x'));
  EXPECT_FALSE(endless.next().has_value());
  ReplyReader many;
  // The loop adds kMaxLines + 1 continuation lines and never a last one, so the reader must give
  // up by count.
  for (std::size_t i = 0; i <= ReplyReader::kMaxLines; ++i) many.append("250-x\r\n");
  EXPECT_FALSE(many.next().has_value());
}

Reply ehlo_reply(std::vector<std::string> lines) { return Reply{250, std::move(lines), std::nullopt}; }

TEST(SmtpExtensions, ReadsKeywordsAndMechanisms) {
  // Keywords and mechanisms match in either case and mechanisms are stored in capitals. The older
  // "AUTH=" spelling adds to the same set instead of replacing it.
  auto ext = Extensions::from_ehlo(
      ehlo_reply({"mx.example", "STARTTLS", "8bitmime", "SMTPUTF8", "AUTH plain LOGIN", "AUTH=XOAUTH2", "SIZE 100"}));
  EXPECT_TRUE(ext.starttls);
  EXPECT_TRUE(ext.eight_bit_mime);
  EXPECT_TRUE(ext.smtputf8);
  EXPECT_EQ(ext.auth, (std::set<std::string>{"PLAIN", "LOGIN", "XOAUTH2"}));

  // The first EHLO line holds the server's name and greeting, so words in it must not turn on
  // extensions.
  auto greeting_only = Extensions::from_ehlo(ehlo_reply({"mx.example STARTTLS AUTH PLAIN"}));
  EXPECT_FALSE(greeting_only.starttls);
  EXPECT_TRUE(greeting_only.auth.empty());
}

TEST(SmtpExtensions, MechanismChoice) {
  struct Case {
    SmtpAuth::Kind kind;
    std::set<std::string> offered;
    std::optional<std::string_view> chosen;
  };
  using K = SmtpAuth::Kind;
  // With a password PLAIN wins over LOGIN. An empty choice means the server offers nothing that
  // fits the kind of secret held, and a token is not sent through PLAIN or LOGIN in its place.
  const Case cases[] = {
      {K::Password, {"PLAIN", "LOGIN"}, "PLAIN"},  {K::Password, {"LOGIN"}, "LOGIN"},
      {K::Password, {"XOAUTH2", "CRAM-MD5"}, {}},  {K::OAuth2, {"PLAIN", "LOGIN"}, {}},
      {K::OAuth2, {"PLAIN", "XOAUTH2"}, "XOAUTH2"},
  };
  for (const auto& c : cases) {
    Extensions ext;
    ext.auth = c.offered;
    EXPECT_EQ(choose_mechanism(c.kind, ext), c.chosen);
  }
}

TEST(SmtpAuthResponses, PlainAndXoauth2Encodings) {
  // The length must be given because the string starts with a NUL: 1 + 5 + 1 + 7 = 14 bytes.
  EXPECT_EQ(plain_initial_response("alice", "alicepw"), base64(std::string("\0alice\0alicepw", 14)));
  EXPECT_EQ(base64(std::string("\0alice\0alicepw", 14)), "AGFsaWNlAGFsaWNlcHc=");
  // The literal is split after \x01 because the "a" of auth is a hex digit and would be read as
  // part of the escape.
  EXPECT_EQ(xoauth2_initial_response("a@b.c", "tok"), base64("user=a@b.c\x01" "auth=Bearer tok\x01\x01"));
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("ab"), "YWI=");
}

TEST(SmtpEhloName, LocalAddressThenUserDomainThenLoopbackLiteral) {
  struct Case {
    std::optional<LocalAddress> local;
    std::string user;
    std::string wire;
    bool fallback;
  };
  const LocalAddress loopback{"127.0.0.1", false};
  const Case cases[] = {
      {loopback, "alice", "[127.0.0.1]", true},
      {loopback, "alice@mail.example.org", "mail.example.org", false},
      {loopback, "a@b@ example.org ", "example.org", false},
      {loopback, "alice@localhost", "[127.0.0.1]", true},
      {loopback, "alice@exa mple.org", "[127.0.0.1]", true},
      {loopback, "alice@exa\rmple.org", "[127.0.0.1]", true},
      {loopback, "alice@", "[127.0.0.1]", true},
      {LocalAddress{"::1", true}, "alice@example.org", "example.org", false},
      {LocalAddress{"0.0.0.0", false}, "alice", "[127.0.0.1]", true},
      {LocalAddress{"192.168.1.20", false}, "alice@example.org", "[192.168.1.20]", false},
      {LocalAddress{"2001:db8::5", true}, "alice", "[IPv6:2001:db8::5]", false},
      {std::nullopt, "alice@example.org", "example.org", false},
  };
  for (const auto& c : cases) {
    auto name = choose_ehlo_name(c.local, c.user);
    EXPECT_EQ(name.wire, c.wire) << c.user;
    EXPECT_EQ(name.fallback, c.fallback) << c.user;
  }
}

TEST(SmtpData, LineEndsAndDotStuffing) {
  struct Case {
    std::string message;
    std::string payload;
  };
  // Lone CR and lone LF both become CRLF, and a last line without a break gets one, so that the
  // closing dot stands on its own line. A dot at a line start is doubled, so "." becomes ".." and
  // cannot end the message early, while the dot in "mid.dle" stays single.
  const Case cases[] = {
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"a\nb", "a\r\nb\r\n.\r\n"},
      {"a\rb\r\n", "a\r\nb\r\n.\r\n"},
      {".hidden\r\n..two\r\n.\r\nend", "..hidden\r\n...two\r\n..\r\nend\r\n.\r\n"},
      {"x\n.\n", "x\r\n..\r\n.\r\n"},
      {"", ".\r\n"},
      {"mid.dle\r\n", "mid.dle\r\n.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_payload(c.message), c.payload) << c.message;
}

TEST(SmtpData, PiecesJoinToTheWholePayloadWhereverTheyAreCut) {
  // Cuts fall inside CRLF pairs, before dots at line starts and at the very end.
  std::string message;
  // "x\r" is followed by "\n..y\n", so the two join into one CRLF that must not become two breaks.
  // The last round, i = 199, adds "x\r", which leaves a lone CR at the very end.
  for (int i = 0; i < 200; ++i) message += (i % 3 == 0 ? ".line\r\n" : i % 3 == 1 ? "x\r" : "\n..y\n");
  const std::string whole = data_payload(message);
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u, 1000u}) {
    DataStuffer stuffer(message, chunk);
    std::string joined;
    std::size_t pieces = 0;
    // An empty piece marks the end, so the stuffer must not return one while payload remains.
    for (auto piece = stuffer.next(); !piece.empty(); piece = stuffer.next(), ++pieces) {
      EXPECT_LE(piece.size(), chunk + 2 + 5);  // a piece may finish its last line break and the marker
      joined += piece;
    }
    EXPECT_EQ(joined, whole) << chunk;
    EXPECT_GE(pieces, whole.size() / (chunk + 7));
  }
}

TEST(SmtpEnvelope, AddressesThatWouldBreakTheCommandLineAreRefused) {
  EXPECT_TRUE(envelope_address_ok("alice@example.org"));
  EXPECT_TRUE(envelope_address_ok("\xec\x9d\xb4@example.org"));
  // A CR LF would start a second command, and an angle bracket would close or reopen the address
  // early. The vector of std::string keeps the NUL inside "a\0b", which a plain char pointer would
  // cut off.
  for (const std::string& bad : std::vector<std::string>{"a@b\r\nRCPT TO:<x@y>", "a>@b", "<a@b", std::string("a\0b", 3), "a\tb"})
    EXPECT_FALSE(envelope_address_ok(bad)) << bad;
  EXPECT_FALSE(has_non_ascii("plain text"));
  EXPECT_TRUE(has_non_ascii("caf\xc3\xa9"));
}

TEST(SmtpClientError, TextsAndOpeningErrors) {
  using K = ClientError::Kind;
  // The first digit of the code picks the wording, 4 for transient and 5 for permanent, and an
  // empty detail also drops the colon.
  EXPECT_EQ(ClientError::reply(451, "4.3.0 Try again later").text(), "transient error (451): 4.3.0 Try again later");
  EXPECT_EQ(ClientError::reply(550, "").text(), "permanent error (550)");
  EXPECT_EQ(ClientError::of(K::internal, "STARTTLS is not supported on this server").text(),
            "internal client error: STARTTLS is not supported on this server");
  EXPECT_EQ(ClientError::of(K::shut_down, "").text(), "transport has been shut down");

  // Both messages carry the same key, so a caller has to tell a refused login from an unreachable
  // server by failure and reply_code. The code is empty when no reply caused the error.
  auto auth = connection_error(ClientError::reply(535, "5.7.8 Authentication credentials invalid"));
  EXPECT_EQ(auth.error.message,
            "error.network.smtp_connect_failed: permanent error (535): 5.7.8 Authentication credentials invalid");
  EXPECT_EQ(auth.error.failure, SmtpFailure::Auth);
  EXPECT_EQ(auth.reply_code, 535);
  auto tls = connection_error(ClientError::of(K::connection, "certificate verify failed"));
  EXPECT_EQ(tls.error.message, "error.network.smtp_connect_failed: Connection error: certificate verify failed");
  EXPECT_EQ(tls.error.failure, SmtpFailure::Unreachable);
  EXPECT_FALSE(tls.reply_code);
}

TEST(SmtpFailureClass, Classification) {
  struct Case {
    std::optional<std::uint16_t> code;
    std::string text;
    bool tls;
    SmtpFailure expected;
  };
  using F = SmtpFailure;
  // Some codes mean Auth whatever the text says. For others, wording about credentials decides in
  // either case, so 550 is Auth with "AuthenticationFailed" but Protocol with "5.1.1 Mailbox
  // unavailable". Without a code, a connection error or the tls flag gives Unreachable, and the
  // rest is Transport.
  const Case cases[] = {
      {std::nullopt, "Connection error: handshake", false, F::Unreachable},
      {std::nullopt, "tls error: bad record mac", true, F::Unreachable},
      {std::nullopt, "network error: connection reset", false, F::Transport},
      {std::nullopt, "internal client error: No compatible authentication mechanism was found", false, F::Transport},
      {432, "x", false, F::Auth}, {454, "x", false, F::Auth}, {530, "x", false, F::Auth},
      {534, "x", false, F::Auth}, {535, "x", false, F::Auth}, {538, "x", false, F::Auth},
      {550, "permanent error (550): 5.7.8 Error: authentication failed", false, F::Auth},
      {550, "permanent error (550): AuthenticationFailed", false, F::Auth},
      {500, "permanent error (500): Invalid Credentials", false, F::Auth},
      {400, "transient error (400): invalid_grant", false, F::Auth},
      {550, "permanent error (550): XOAUTH2 rejected", false, F::Auth},
      {550, "permanent error (550): 5.1.1 Mailbox unavailable", false, F::Protocol},
      {554, "permanent error (554): go away", false, F::Protocol},
      {451, "transient error (451): 4.3.0 Try again later", false, F::Protocol},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_smtp_failure(c.code, c.text, c.tls), c.expected) << c.text;
  EXPECT_EQ(failure_name(F::Unreachable), "Unreachable");
}

}  // namespace
}  // namespace brimlet::mail::smtp_client
