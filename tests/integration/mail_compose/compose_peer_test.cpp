// A built message delivered through the real send transport to the aiosmtpd peer: the server stores exactly the
// bytes that were built (the dot-stuffed pieces un-stuff to the original), Bcc recipients get the message through
// the envelope only, and our parser reads back the Korean subject and names, both bodies, the inline image under
// its cid and the Korean-named attachment.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "mail/compose/address.h"
#include "mail/compose/builder.h"
#include "mail/send_transport/send_transport.h"
#include "mime_parser/mail/parser.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/app_sandbox.h"
#include "support/peers_test.h"

namespace brimlet::mail::compose {
namespace {

namespace fs = std::filesystem;
using brimlet::testing::read_file;

// Two tests send mail to the SMTP peer and then inspect the files it stored. One follows a single
// message from request through builder, STARTTLS delivery and stored file back through the parser;
// the other sends three small messages over one open TLS session. Both put a marker with the
// process id into their messages, and stored_with uses it to pick out their own files. Sending is
// a coroutine, so block_on runs it on the fixture's runtime before the checks go on.
class ComposePeerTest : public brimlet::testing::MailPeersTest<> {
 protected:
  std::vector<fs::path> stored_with(const std::string& mark) const { return smtp_stored_with(mark); }
  rt::Runtime runtime{2};
};

// The standard fixes the mt19937 sequence, so a seed yields the same bytes in every run. The cast
// keeps the low 8 bits of each draw, so NUL, CR and LF can occur and would reveal text-mode
// handling.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

TEST_F(ComposePeerTest, BuiltMessageArrivesAsBuiltAndParsesBack) {
  const std::string mark = "compose-" + std::to_string(::getpid());
  auto dir = fs::temp_directory_path() / mark;
  fs::create_directories(dir);
  const std::string file_bytes = random_bytes(700'000, 7);
  const std::string file_name = "분기 보고서 (최종).pdf";
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the file
  // is complete before the builder gets its path.
  std::ofstream(dir / "report.pdf", std::ios::binary) << file_bytes;
  const std::string image = random_bytes(50'000, 9);

  ComposeRequest r;
  r.to_addr = {{"bob@example.org", "김밥 Bob"}};
  // Quotes and angle brackets inside a display name are header syntax unless escaped. Both the odd
  // name and the real address must come back unchanged.
  r.cc_addr = std::vector<AddrEntry>{{"carol@example.org", "\"Carol\" <not-an-address>"}};
  r.bcc_addr = std::vector<AddrEntry>{{"dave@example.org", "비밀 Dave"}};
  r.subject = "분기 보고서 " + mark + " — 확인 부탁드립니다";
  std::string text = "안녕하세요,\n";
  // Many lines that start with a dot, across more than one 64 KiB piece of the DATA payload.
  for (int i = 0; i < 4000; ++i) text += ".line " + std::to_string(i) + "\n";
  r.body_text = text;
  r.body_html = "<p>안녕하세요 <img src=\"cid:chart@x\"></p>";
  // The image travels inside the request as base64, while the attachment below is given as a path
  // on disk. The id is the one the HTML refers to after "cid:".
  r.inline_images = std::vector<InlineImageEntry>{
      {"chart@x", "chart.png", "image/png", smtp_client::base64(image)}};
  r.attachments = std::vector<AttachmentEntry>{{file_name, (dir / "report.pdf").string(), "application/pdf"}};

  BuildInput in;
  in.from_address = "alice@example.org";
  in.from_name = "앨리스";
  // The subject carries the marker too, but its Korean text needs an encoded header, where the
  // marker need not appear as plain text.
  in.message_id = mark + "." + generate_message_id("alice@example.org");  // found by its plain marker
  auto built = build_message(in, r);
  ASSERT_TRUE(built) << built.error();
  // Copied now because the built message is moved into the send below, and the stored file is
  // compared with these bytes.
  const std::string bytes = built->bytes;

  send_transport::RealSendTransport transport;
  send_transport::SmtpServer server{peers.smtp_host, static_cast<std::uint16_t>(peers.smtp_port), "starttls",
                                    "alice"};
  auto sent = rt::block_on(runtime.executor(),
                           transport.smtp_send(server, send_transport::SmtpAuth{send_transport::SmtpAuth::Kind::Password, "alicepw"},
                                               send_transport::smtp_message(std::move(*built))));
  ASSERT_TRUE(sent) << sent.error().message;

  auto stored = stored_with(mark);
  // Three recipients but one file: the message goes out once, with all of them in its envelope.
  ASSERT_EQ(stored.size(), 1u);
  const std::string raw = read_file(stored.front());
  EXPECT_EQ(raw, bytes);
  auto meta = nlohmann::json::parse(read_file(fs::path(stored.front()).replace_extension(".json")));
  EXPECT_EQ(meta["rcpt_tos"], nlohmann::json::array({"bob@example.org", "carol@example.org", "dave@example.org"}));
  EXPECT_EQ(raw.find("\r\nBcc:"), std::string::npos);
  // The header check above looks for a line starting with Bcc; this one also catches the address
  // under any other header.
  EXPECT_EQ(raw.find("dave@"), std::string::npos);

  auto parsed = mime_parser::mail::parse_all_with(raw);
  EXPECT_EQ(parsed.header.subject, r.subject);
  EXPECT_EQ(parsed.header.from_name, "앨리스");
  auto to = nlohmann::json::parse(parsed.header.to_addr.value_or("[]"));
  EXPECT_EQ(to[0]["name"], "김밥 Bob");
  auto cc = nlohmann::json::parse(parsed.header.cc_addr.value_or("[]"));
  ASSERT_EQ(cc.size(), 1u);
  EXPECT_EQ(cc[0]["name"], "\"Carol\" <not-an-address>");
  EXPECT_EQ(cc[0]["email"], "carol@example.org");
  std::string body = parsed.body_text.value_or("");
  // The request used bare LF line ends and mail lines end in CRLF, so the CRs are dropped before
  // comparing.
  std::erase(body, '\r');
  EXPECT_EQ(body, text);
  ASSERT_EQ(parsed.inline_images.size(), 1u);
  EXPECT_EQ(parsed.inline_images[0].content_id, "chart@x");
  EXPECT_EQ(parsed.inline_images[0].bytes, image);
  EXPECT_EQ(mime_parser::mail::extract_attachment_by_filename(raw, file_name, 0), file_bytes);
  fs::remove_all(dir);
}

TEST_F(ComposePeerTest, OneSessionCarriesSeveralMessagesUntilASendFails) {
  const std::string mark = "session-" + std::to_string(::getpid());
  send_transport::RealSendTransport transport;
  send_transport::SmtpServer server{peers.smtp_host, static_cast<std::uint16_t>(peers.smtps_port), "tls", "alice"};
  auto session = rt::block_on(
      runtime.executor(),
      transport.smtp_open_session(server, send_transport::SmtpAuth{send_transport::SmtpAuth::Kind::Password, "alicepw"}));
  ASSERT_TRUE(session) << session.error().message;
  // The number becomes part of the subject, as in "session-42-2", so each message can be looked up
  // separately afterwards.
  auto message = [&](int n, std::string to) {
    return send_transport::SmtpMessage{"alice@example.org", {std::move(to)},
                                       "Subject: " + mark + "-" + std::to_string(n) + "\r\n\r\nbody\r\n"};
  };
  auto first = rt::block_on(runtime.executor(), (*session)->send(message(1, "bob@example.org")));
  ASSERT_TRUE(first) << first.error().message;
  // The peer refuses this recipient, which gives the open session a failed send.
  auto refused = rt::block_on(runtime.executor(), (*session)->send(message(2, "reject-me@example.org")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure, smtp_client::SmtpFailure::Protocol);
  // Same recipient as the accepted first message, so this failure comes from the state of the
  // session and not from the message.
  auto after = rt::block_on(runtime.executor(), (*session)->send(message(3, "bob@example.org")));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "error.mail.send_failed: SMTP session unavailable");
  // Only the message sent before the refusal was stored; the third never reached the server's
  // store.
  EXPECT_EQ(stored_with(mark + "-1").size(), 1u);
  EXPECT_TRUE(stored_with(mark + "-2").empty());
  EXPECT_TRUE(stored_with(mark + "-3").empty());
}

}  // namespace
}  // namespace brimlet::mail::compose
