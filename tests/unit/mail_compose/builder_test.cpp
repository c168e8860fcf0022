// The MIME builder: layouts, header order and forms, the envelope, and the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "fake_files.h"
#include "mail/compose/builder.h"
#include "mail/compose/parts.h"
#include "mime_parser/mail/parser.h"

namespace brimlet::mail::compose {
namespace {

using testing::FakeFiles;

// Builds messages from small variations of one sender and one request, then checks the raw bytes,
// the envelope or the exact error text. Many tests go through build, while those on refusals and
// envelopes call build_message directly to see its result. head_of cuts the body off for header
// checks, so that body text cannot satisfy them; layout and body checks also run the bytes through
// the MIME parser. Attachments come from memory except in the two tests that write a temporary
// directory and read from disk. The fixed send time keeps the Date header predictable.
BuildInput sender() {
  BuildInput in;
  in.from_address = "alice@x.test";
  in.from_name = "Alice";
  in.date = std::chrono::system_clock::from_time_t(1'800'000'000);
  return in;
}

// A valid request for tests to vary. Its body ends in a bare line feed on purpose: the built
// message carries it as \r\n, which the layout test sees again after parsing.
ComposeRequest to_bob() {
  ComposeRequest r;
  r.to_addr = {{"bob@y.test", "Bob"}};
  r.subject = "Hello";
  r.body_text = "Hi Bob\n";
  return r;
}

// EXPECT is needed instead of ASSERT, since a fatal assertion only compiles in a function
// returning void. After a failed build the empty string goes on to the caller, where a search for
// absent text would still succeed, but the test is already marked as failed. The default FakeFiles
// is a temporary that lives until the end of the calling expression, long enough for the build.
std::string build(const ComposeRequest& r, BuildInput in = sender(), const FileSource& files = FakeFiles()) {
  auto built = build_message(in, r, files);
  EXPECT_TRUE(built) << built.error();
  return built ? built->bytes : std::string();
}

// Adding 2 keeps the line break of the last header, so a search for a header with its closing \r\n
// works for that one too. For an empty string, find gives npos, npos + 2 wraps to 1, and the
// result is simply empty.
std::string head_of(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 2); }

std::vector<std::string> header_names(const std::string& raw) {
  std::vector<std::string> names;
  std::istringstream in(head_of(raw));
  std::string line;
  // Splitting at the line feed leaves a carriage return on each line, which the cut at the colon
  // drops. A line starting with a space is the folded rest of the header above it and gives no
  // name.
  while (std::getline(in, line))
    if (!line.empty() && line[0] != ' ') names.push_back(line.substr(0, line.find(':')));
  return names;
}

TEST(MimeBuilder, PlainMessageHeadersInOrderWithDateAndNoPriority) {
  auto r = to_bob();
  r.cc_addr = std::vector<AddrEntry>{{"cy@y.test", std::nullopt}};
  r.bcc_addr = std::vector<AddrEntry>{{"dee@y.test", std::nullopt}};
  // The ids come in untidy forms that the builder must tidy: repeated spaces shrink to one,
  // doubled brackets to a single pair, missing brackets are added and an empty <> disappears. So
  // "<>  c@x" ends as "<c@x>".
  r.in_reply_to = "<a@x>  <b@x>";
  r.references = "<>  c@x";
  auto in = sender();
  in.message_id = " <<id-1@x.test>> ";
  in.reply_to = "Replies <r@x.test>";
  auto built = build_message(in, r, FakeFiles());
  ASSERT_TRUE(built) << built.error();
  // Comparing the whole list checks order and completeness at once: an extra header, such as a
  // priority or Bcc line, fails here too.
  EXPECT_EQ(header_names(built->bytes),
            (std::vector<std::string>{"From", "Message-ID", "Reply-To", "To", "Cc", "Subject", "In-Reply-To",
                                      "References", "MIME-Version", "Date", "Content-Type",
                                      "Content-Transfer-Encoding"}));
  auto head = head_of(built->bytes);
  EXPECT_NE(head.find("From: \"Alice\" <alice@x.test>\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Message-ID: <id-1@x.test>\r\n"), std::string::npos);
  EXPECT_NE(head.find("In-Reply-To: <a@x> <b@x>\r\n"), std::string::npos);
  EXPECT_NE(head.find("References: <c@x>\r\n"), std::string::npos);
  // 1,800,000,000 seconds after the epoch is 08:00 UTC on this day. The expected offset is zero,
  // so the result must not depend on the time zone of the machine.
  EXPECT_NE(head.find("Date: Fri, 15 Jan 2027 08:00:00 +0000\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 7bit\r\n"),
            std::string::npos);
  EXPECT_EQ(head.find("Bcc"), std::string::npos);
  EXPECT_EQ(built->envelope.from, "alice@x.test");
  // The blind copy recipient is missing from the head but must be here, or it would get no mail.
  // The order is to, cc, bcc.
  EXPECT_EQ(built->envelope.to, (std::vector<std::string>{"bob@y.test", "cy@y.test", "dee@y.test"}));

  in.keep_bcc = true;
  EXPECT_NE(head_of(build(r, in)).find("Bcc: <dee@y.test>\r\n"), std::string::npos);
}

TEST(MimeBuilder, PriorityHeadersOnlyForHighAndLow) {
  auto r = to_bob();
  r.priority = MailPriority::high;
  auto head = head_of(build(r));
  // One search over three joined lines also proves that they stand next to each other in this
  // order.
  EXPECT_NE(head.find("X-Priority: 1\r\nX-MSMail-Priority: High\r\nImportance: high\r\n"), std::string::npos);
  r.priority = MailPriority::low;
  head = head_of(build(r));
  EXPECT_NE(head.find("X-Priority: 5\r\nX-MSMail-Priority: Low\r\nImportance: low\r\n"), std::string::npos);
  r.priority = MailPriority::normal;
  EXPECT_EQ(head_of(build(r)).find("Priority"), std::string::npos);
}

TEST(MimeBuilder, LayoutsFollowHtmlAttachmentsAndInlineImages) {
  FakeFiles files;
  files.files["/f.pdf"] = "%PDF-1.4 bytes";
  // Each row switches the three optional parts on or off and lists the multipart subtypes expected
  // from the outermost inwards. An inline image without HTML adds no part, because only HTML can
  // refer to it by cid.
  struct Case {
    bool html;
    bool attachment;
    bool image;
    std::vector<std::string> multiparts;  // in order of appearance
  } cases[] = {
      {false, false, true, {}},
      {false, true, true, {"mixed"}},
      {true, false, false, {"alternative"}},
      {true, false, true, {"alternative", "related"}},
      {true, true, true, {"mixed", "alternative", "related"}},
  };
  for (const auto& c : cases) {
    auto r = to_bob();
    if (c.html) r.body_html = "<p>Hi <img src=\"cid:img1\"></p>";
    if (c.attachment) r.attachments = std::vector<AttachmentEntry>{{"f.pdf", "/f.pdf", "application/pdf"}};
    if (c.image) r.inline_images = std::vector<InlineImageEntry>{{"img1", "i.png", "image/png", "iVBORw0KGgo="}};
    auto raw = build(r, sender(), files);
    std::vector<std::string> found;
    std::regex multipart("Content-Type: multipart/([a-z]+);");
    // A default-constructed regex iterator marks the end. Group 1 of each match is the subtype, so
    // the full house row collects mixed, alternative, related.
    for (auto it = std::sregex_iterator(raw.begin(), raw.end(), multipart); it != std::sregex_iterator(); ++it)
      found.push_back((*it)[1]);
    EXPECT_EQ(found, c.multiparts) << raw;
    // Both sides are booleans, so this checks presence when there is HTML with an image and
    // absence in the other rows.
    EXPECT_EQ(raw.find("Content-ID: <img1>") != std::string::npos, c.html && c.image) << raw;
    if (c.html && c.image) {
      EXPECT_NE(raw.find("; type=\"text/html\""), std::string::npos);
    }

    auto parsed = mime_parser::mail::parse_all_with(raw);
    EXPECT_EQ(parsed.body_text.value_or(""), "Hi Bob\r\n");
    if (c.attachment) {
      EXPECT_EQ(mime_parser::mail::extract_attachment_by_filename(raw, "f.pdf", 0), "%PDF-1.4 bytes");
    }
  }
  auto r = to_bob();
  r.body_html = "";
  EXPECT_EQ(build(r).find("multipart"), std::string::npos);  // an empty HTML body is no HTML
}

TEST(MimeBuilder, AttachmentFileNameAndTypeForms) {
  FakeFiles files;
  files.files["/d"] = "data";
  // Returns the attachment's headers from Content-Disposition up to its transfer encoding. The
  // second search starts at the first hit, so an earlier Content-Transfer-Encoding, such as that
  // of the text part, cannot end the slice.
  auto disposition = [&](std::string name, std::optional<std::string> type = std::nullopt) {
    auto r = to_bob();
    r.attachments = std::vector<AttachmentEntry>{{std::move(name), "/d", std::move(type)}};
    auto raw = build(r, sender(), files);
    auto at = raw.find("Content-Disposition: ");
    return raw.substr(at, raw.find("\r\nContent-Transfer-Encoding", at) - at);
  };
  // With no type given, the file extension decides it.
  EXPECT_EQ(disposition("report.pdf"),
            "Content-Disposition: attachment;\r\n filename=\"report.pdf\"\r\nContent-Type: application/pdf");
  // A blank name is replaced by "attachment", which has no extension, so the type falls back to
  // application/octet-stream.
  EXPECT_EQ(disposition("  "), "Content-Disposition: attachment;\r\n filename=\"attachment\"\r\n"
                               "Content-Type: application/octet-stream");
  // Quotes, backslashes, control characters and the =? that opens an encoded word cannot stand in
  // the plain quoted form. Such names are written as base64 encoded words, which also keeps the
  // line break in the last name from starting a Bcc header of its own.
  for (std::string name : {"a\"b.txt", "a\\b.txt", "x=?y.txt", "tab\there.txt", "line\r\nBcc: eve@x.test"}) {
    auto text = disposition(name);
    EXPECT_NE(text.find("filename=\"=?UTF-8?B?"), std::string::npos) << text;
    EXPECT_EQ(text.find("Bcc:"), std::string::npos);
  }
  // 34 Korean characters: words of 39, 39 and 24 bytes; "a" and 13 of them: 37 and 3 bytes.
  auto words_of = [](const std::string& text) {
    std::vector<std::size_t> sizes;
    std::regex word("=\\?UTF-8\\?B\\?([A-Za-z0-9+/=]+)\\?=");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it) {
      auto b64 = (*it)[1].str();
      // Four base64 characters carry three bytes, less one for each padding sign: 52 characters
      // with two signs give 13 * 3 - 2 = 37 bytes.
      sizes.push_back(b64.size() / 4 * 3 - std::count(b64.begin(), b64.end(), '='));
    }
    return sizes;
  };
  std::string korean;
  for (int i = 0; i < 34; ++i) korean += "가";
  // Each character takes 3 bytes in UTF-8, so 34 of them make 102 = 39 + 39 + 24.
  EXPECT_EQ(words_of(disposition(korean)), (std::vector<std::size_t>{39, 39, 24}));
  // The first 39 bytes are 13 whole characters, and the leading "a" makes 40. Filling the first
  // word to 39 would cut the last character in two, so it stops at 1 + 12 * 3 = 37 and the
  // remaining 3 bytes move to the next word.
  EXPECT_EQ(words_of(disposition("a" + korean.substr(0, 39))), (std::vector<std::size_t>{37, 3}));

  // A given application/octet-stream says nothing about the content, so the type known for the
  // extension replaces it.
  EXPECT_NE(disposition("pic.png", "application/octet-stream; name=x").find("Content-Type: image/png"),
            std::string::npos);
  // A specific type wins over the extension, in lower case and without its parameters; ends_with
  // would fail if the charset were kept.
  EXPECT_TRUE(disposition("n.bin", "Text/Plain; charset=utf-8").ends_with("Content-Type: text/plain"));
  // Neither the malformed type nor the unknown extension helps, which leaves the generic type.
  EXPECT_NE(disposition("n.zzqq", "not a type").find("Content-Type: application/octet-stream"), std::string::npos);
}

TEST(MimeBuilder, DraftWithoutRecipientsIsAddressedToTheSender) {
  ComposeRequest r;
  auto in = sender();
  in.draft = true;
  auto built = build_message(in, r, FakeFiles());
  ASSERT_TRUE(built) << built.error();
  // The same empty request is accepted as a draft and refused as a message to send, so the draft
  // flag alone makes the difference.
  EXPECT_EQ(built->envelope.to, (std::vector<std::string>{"alice@x.test"}));
  in.draft = false;
  auto refused = build_message(in, r, FakeFiles());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("error.mail.compose_failed: ")) << refused.error();
}

TEST(MimeBuilder, Refusals) {
  FakeFiles files;
  files.files["/big"] = std::string(10, 'x');
  // One byte over the limit of 25 * 1,048,576 = 26,214,400. Only the reported size is large, so
  // the refusal must come from the measurement and the test needs no big buffer. Rounded to one
  // decimal, total and limit both read 25.0 MB in the error.
  files.measured["/big"] = 26'214'401;
  files.files["/changed"] = "grown since it was measured";
  // The content is 27 bytes long, so FakeFiles::read finds a size other than the 4 it is told to
  // expect and reports a change.
  files.measured["/changed"] = 4;
  struct Case {
    // Takes both inputs by reference, so a row can spoil either the request or the sender. Rows
    // ignore the one they do not need.
    std::function<void(ComposeRequest&, BuildInput&)> change;
    std::string error;
  } cases[] = {
      {[](auto& r, auto&) { r.to_addr = {{"nobody", std::nullopt}}; },
       "error.mail.compose_failed: addr nobody Missing domain or user"},
      {[](auto& r, auto&) { r.cc_addr = std::vector<AddrEntry>{{"a@b@c.test", std::nullopt}}; },
       "error.mail.compose_failed: addr a@b@c.test Invalid email user"},
      {[](auto& r, auto&) { r.to_addr = {{"a@bad domain", std::nullopt}}; },
       "error.mail.compose_failed: addr a@bad domain Invalid email domain"},
      {[](auto& r, auto&) { r.to_addr = {{"a\r\nBcc: e@x.test@y.test", std::nullopt}}; },
       "error.mail.compose_failed: addr a\r\nBcc: e@x.test@y.test Invalid email user"},
      {[](auto&, auto& in) { in.from_address = "me"; }, "error.mail.compose_failed: from_addr Missing domain or user"},
      {[](auto&, auto& in) { in.message_id = "id\r\nBcc: e@x.test"; },
       "error.mail.compose_failed: message-id contains a control character"},
      {[](auto& r, auto&) { r.in_reply_to = "<a\x01@x>"; },
       "error.mail.compose_failed: in-reply-to contains a control character"},
      {[](auto& r, auto&) {
         // Without an HTML body the image would be left out of the message, so the HTML is there
         // to bring its id into play.
         r.body_html = "<p>x</p>";
         r.inline_images = std::vector<InlineImageEntry>{{"c\r\nX: y", "i.png", "image/png", "aGk="}};
       },
       "error.mail.compose_failed: content-id contains a control character"},
      {[](auto& r, auto&) {
         r.body_html = "<p>x</p>";
         // Three characters are no whole group of four; "aGk=" would decode.
         r.inline_images = std::vector<InlineImageEntry>{{"c", "i.png", "image/png", "aGk"}};
       },
       "error.mail.attachment_failed: inline base64 Invalid input length"},
      {[](auto& r, auto&) { r.attachments = std::vector<AttachmentEntry>{{"big.bin", "/big", {}}}; },
       "error.mail.attachment_failed: size_exceeded total=25.0 MB limit=25.0 MB"},
      {[](auto& r, auto&) { r.attachments = std::vector<AttachmentEntry>{{"gone.txt", "/gone", {}}}; },
       "error.mail.attachment_failed: gone.txt No such file or directory (os error 2)"},
      {[](auto& r, auto&) { r.attachments = std::vector<AttachmentEntry>{{"c.txt", "/changed", {}}}; },
       "error.mail.attachment_failed: c.txt file changed while the message was built"},
  };
  for (const auto& c : cases) {
    // Fresh inputs for each row keep one row's change from causing the next row's error.
    auto r = to_bob();
    auto in = sender();
    c.change(r, in);
    auto built = build_message(in, r, files);
    // Must be fatal, because error() may not be read from a result that holds a value.
    ASSERT_FALSE(built) << c.error;
    EXPECT_EQ(built.error(), c.error);
  }
}

TEST(MimeBuilder, ReplyToThatIsNoMailboxIsSkipped) {
  auto in = sender();
  // An unusable reply address drops the header and lets the build go on, unlike an unusable sender
  // address, which refuses the message. build itself checks that the message was made.
  in.reply_to = "just some words";
  EXPECT_EQ(head_of(build(to_bob(), in)).find("Reply-To"), std::string::npos);
  in.reply_to = "  ";
  EXPECT_EQ(head_of(build(to_bob(), in)).find("Reply-To"), std::string::npos);
}

TEST(MimeBuilder, OnlyRegularFilesAreAttachedFromDisk) {
  // The process id keeps runs at the same time apart; mkfifo fails if the path already exists.
  auto dir = std::filesystem::temp_directory_path() / ("compose-files-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto fifo = dir / "pipe";
  // Opening a pipe for reading normally waits until someone opens it for writing. Nobody does
  // here, so the builder has to refuse by file type or this test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto regular = dir / "r.txt";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the build reads it.
  std::ofstream(regular) << "file bytes";
  auto r = to_bob();
  r.attachments = std::vector<AttachmentEntry>{{"pipe", fifo.string(), {}}};
  // Without a third argument the build takes its files from disk.
  auto built = build_message(sender(), r);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "error.mail.attachment_failed: pipe not a regular file");
  r.attachments = std::vector<AttachmentEntry>{{"r.txt", regular.string(), {}}};
  built = build_message(sender(), r);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(mime_parser::mail::extract_attachment_by_ordinal(built->bytes, 1), "file bytes");
  // The file holds 10 bytes and 3 are expected. Called directly, the source gives the bare reason;
  // the error key and file name in front of it come from the builder.
  EXPECT_EQ(disk_files().read(regular.string(), 3).error(), "file changed while the message was built");
  std::filesystem::remove_all(dir);
}

// A file on disk is encoded while it is read, piece by piece; the pieces must join into exactly the encoding of
// the whole file, and a file that no longer has the size it was measured at fails the build.
TEST(MimeBuilder, DiskFileIsEncodedInPiecesAsOneWhole) {
  auto dir = std::filesystem::temp_directory_path() / ("compose-pieces-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // 700,001 leaves a remainder of 2 when divided by 3, so the encoding ends in one padding sign.
  // Padding anywhere earlier would betray a piece that was encoded on its own.
  std::string bytes(700'001, '\0');  // several pieces, the last one short and not whole lines
  // The low byte of i * 7919 alone repeats every 256 bytes. Mixing in i >> 8 stretches that to
  // 65,536, so lost or misplaced bytes are more likely to show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) ^ (i >> 8));
  const auto path = dir / "r.bin";
  std::ofstream(path, std::ios::binary) << bytes;

  auto r = to_bob();
  r.attachments = std::vector<AttachmentEntry>{{"r.bin", path.string(), {}}};
  auto built = build_message(sender(), r);
  ASSERT_TRUE(built) << built.error();
  std::string whole;
  append_base64_lines(bytes, whole);
  // The blank line before and the boundary after pin both ends of the encoded text, so a stray
  // line break where two pieces meet, or at the end, would make the search fail.
  EXPECT_NE(built->bytes.find("\r\n\r\n" + whole + "\r\n--"), std::string::npos);
  EXPECT_EQ(mime_parser::mail::extract_attachment_by_ordinal(built->bytes, 1), bytes);

  // Reports one byte less than the disk does, 700,000 for 700,001, and forwards the reads
  // unchanged. To the builder this looks like a file that grew by a byte after it was measured.
  class Mismeasured final : public FileSource {
   public:
    std::expected<std::uint64_t, std::string> size(const std::string& p) const override {
      return disk_files().size(p).value() - 1;
    }
    std::expected<std::string, std::string> read(const std::string& p, std::uint64_t n) const override {
      return disk_files().read(p, n);
    }
    // FakeFiles manages without this override, so FileSource has a version of its own. Forwarding
    // to the disk source keeps the real piecewise read under test.
    std::expected<void, std::string> read_pieces(const std::string& p, std::uint64_t n, std::size_t piece,
                                                 const std::function<void(std::string_view)>& sink) const override {
      return disk_files().read_pieces(p, n, piece, sink);
    }
  } grown;
  auto refused = build_message(sender(), r, grown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error.mail.attachment_failed: r.bin file changed while the message was built");
  std::filesystem::remove_all(dir);
}

TEST(MimeBuilder, TransferEncodingsOfTextBodies) {
  // Counting from mark to mark, a distance of 75 still passes and 76 does not. In the third row
  // the feed is at 75 and the end at 150, in the fourth at 151. Beyond line length, a few accented
  // letters give quoted-printable and mostly Korean text gives base64.
  struct Case {
    std::string text;
    const char* encoding;
  } cases[] = {
      {"short ascii\nlines\n", "7bit"},
      {std::string(76, 'a'), "quoted-printable"},
      // Marks are the start, each line feed and the end: the line after a feed holds at most 74 bytes.
      {std::string(75, 'a') + "\n" + std::string(74, 'b'), "7bit"},
      {std::string(75, 'a') + "\n" + std::string(75, 'b'), "quoted-printable"},
      {"caf\xc3\xa9 au lait, s'il vous pla\xc3\xaet", "quoted-printable"},
      {"안녕하세요 반갑습니다", "base64"},
  };
  for (const auto& c : cases) {
    auto r = to_bob();
    r.body_text = c.text;
    auto raw = build(r);
    EXPECT_NE(raw.find(std::string("Content-Transfer-Encoding: ") + c.encoding), std::string::npos) << raw;
    auto parsed = mime_parser::mail::parse_all_with(raw);
    auto text = parsed.body_text.value_or("");
    // The wire form ends lines with \r\n while the table uses plain line feeds.
    std::erase(text, '\r');
    // A message's last line may gain a line break on the wire.
    auto expected = c.text;
    // Allows for the added break only when the parsed text has one and the row does not, so a lost
    // break still fails.
    if (text.ends_with('\n') && !expected.ends_with('\n')) expected += '\n';
    EXPECT_EQ(text, expected);
  }
}

TEST(MimeBuilder, EveryLineIsShortAndNoBareLineBreaks) {
  FakeFiles files;
  // Each input strains another writer: an attachment of control bytes, a subject with words far
  // too long to fold at spaces, many recipients with encoded names, and a body with an overlong
  // line, mixed line breaks and a trailing space.
  files.files["/d"] = std::string(5000, '\x7f');
  auto r = to_bob();
  r.subject = std::string(300, 'w') + " 긴 제목 " + std::string(90, 'x');
  r.to_addr.clear();
  for (int i = 0; i < 12; ++i) r.to_addr.push_back({"person" + std::to_string(i) + "@y.test", "이름 " + std::to_string(i)});
  r.body_text = std::string(500, 'q') + "\r\n" + "x \n";
  r.attachments = std::vector<AttachmentEntry>{{std::string(120, 'f') + ".bin", "/d", {}}};
  auto raw = build(r, sender(), files);
  std::size_t start = 0;
  while (start < raw.size()) {
    auto end = raw.find("\r\n", start);
    // Also requires the message to end in \r\n, since a last line without it would find no further
    // break.
    ASSERT_NE(end, std::string::npos);
    auto line = raw.substr(start, end - start);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
    // The one line allowed past 78 is the quoted plain file name, which the disposition form fixes.
    if (line.find("filename=") == std::string::npos) {
      EXPECT_LE(line.size(), 78u) << line;
    }
    start = end + 2;
  }
}

}  // namespace
}  // namespace brimlet::mail::compose
