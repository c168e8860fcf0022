// The structure walk: body lists, inline decisions, transfer decoding and recovery from malformed input.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "mime_parser/core/builder.h"
#include "parse_kept.h"

namespace brimlet::mime_parser {
namespace {

using Ids = std::vector<std::size_t>;

// The parsed message holds views into its input: the inputs are kept for the whole test program.
using test_parsing::parse;

// Joins the given parts into a multipart with boundary XX. Each part string brings its own header
// block and blank line. The container itself becomes part 0, so the tests find the first given
// part at index 1, the second at 2. With `close` false the text stops after the last part, as in a
// truncated message.
std::string multipart(std::string_view subtype, std::initializer_list<std::string_view> parts,
                      bool close = true) {
  std::string s = "Content-Type: multipart/" + std::string(subtype) + "; boundary=\"XX\"\r\n\r\npreamble\r\n";
  for (auto p : parts) {
    s += "--XX\r\n";
    s += p;
    // This line break belongs to the delimiter that follows, so "plain" reads back without it.
    // With no delimiter after the last part it counts as content: "truncated" then reads back as
    // "truncated\r\n".
    s += "\r\n";
  }
  if (close) s += "--XX--\r\nepilogue\r\n";
  return s;
}

// One part is listed in both body lists by its index; no second part is made up for the missing
// HTML.
TEST(MimeStructure, SinglePartWithoutContentTypeIsBothBodies) {
  auto m = parse("Subject: s\r\n\r\nhi");
  // An ASSERT rather than an EXPECT, because the lines below index into `parts` and must not run
  // when the count is wrong.
  ASSERT_EQ(m.parts.size(), 1u);
  EXPECT_EQ(m.parts[0].body.kind, PartType::Kind::Text);
  EXPECT_EQ(m.parts[0].contents(), "hi");
  // `Ids{0}` is a list of one element, the index 0, not an empty vector of size zero: braces pick
  // the initializer-list constructor.
  EXPECT_EQ(m.text_body_parts, Ids{0});
  EXPECT_EQ(m.html_body_parts, Ids{0});
  EXPECT_TRUE(m.attachment_parts.empty());
}

TEST(MimeStructure, AlternativeSplitsTextAndHtml) {
  auto m = parse(multipart("alternative", {"Content-Type: text/plain\r\n\r\nplain",
                                           "Content-Type: text/html\r\n\r\n<p>html</p>"}));
  EXPECT_EQ(m.text_body_parts, Ids{1});
  EXPECT_EQ(m.html_body_parts, Ids{2});
  EXPECT_TRUE(m.attachment_parts.empty());
  EXPECT_EQ(m.parts[1].contents(), "plain");
  // The extra parentheses around `Ids{1, 2}` keep the preprocessor from splitting the macro
  // argument at the comma.
  EXPECT_EQ(m.parts[0].body.children, (Ids{1, 2}));
}

TEST(MimeStructure, AlternativeWithOnlyHtmlAlsoFeedsTheTextBody) {
  auto m = parse(multipart("alternative", {"Content-Type: text/html\r\n\r\nonly <b>html</b>"}));
  EXPECT_EQ(m.html_body_parts, Ids{1});
  EXPECT_EQ(m.text_body_parts, Ids{1});
  // The argument of `body_text` counts entries of the text list, not parts: entry 0 is part 1
  // here. That part is HTML, so its text is derived by dropping the tags, "only <b>html</b>"
  // giving "only html".
  EXPECT_EQ(m.body_text(0)->view(), "only html");
}

// The position in a multipart/related decides: the first child is the body, and the image after it
// is listed as an attachment alone although it carries no name and no disposition. The unnamed
// image in a multipart/mixed below is treated differently.
TEST(MimeStructure, RelatedImageAfterTheFirstChildIsAnAttachment) {
  auto m = parse(multipart("related", {"Content-Type: text/html\r\n\r\n<img src=cid:x>",
                                       "Content-Type: image/png\r\nContent-ID: <x>\r\n\r\nPNG"}));
  EXPECT_EQ(m.parts[2].body.kind, PartType::Kind::Bytes);
  EXPECT_EQ(m.attachment_parts, Ids{2});
  EXPECT_EQ(m.html_body_parts, Ids{1});
}

// A name moves a text part after the first from the body lists to the attachments. Its kind stays
// Text either way, so code that wants the bodies has to go by the lists and not by the kind.
TEST(MimeStructure, NamedTextInMixedIsAnAttachmentUnnamedIsABody) {
  auto named = parse(multipart("mixed", {"Content-Type: text/plain\r\n\r\nfirst",
                                         "Content-Type: text/plain; name=\"a.txt\"\r\n\r\nsecond"}));
  EXPECT_EQ(named.parts[2].body.kind, PartType::Kind::Text);
  EXPECT_EQ(named.attachment_parts, Ids{2});
  auto unnamed = parse(multipart("mixed", {"Content-Type: text/plain\r\n\r\nfirst",
                                           "Content-Type: text/plain\r\n\r\nsecond"}));
  EXPECT_EQ(unnamed.text_body_parts, (Ids{1, 2}));
  EXPECT_EQ(unnamed.html_body_parts, (Ids{1, 2}));
}

// The text child says it is an attachment, yet as one of the alternatives it must still be picked
// as the text body, or the plain version would be lost to the reader.
TEST(MimeStructure, AlternativeIgnoresTheDisposition) {
  auto m = parse(multipart("alternative", {"Content-Type: text/plain\r\nContent-Disposition: attachment\r\n\r\nt",
                                           "Content-Type: text/html\r\n\r\nh"}));
  EXPECT_EQ(m.text_body_parts, Ids{1});
}

// The lists are not disjoint: the image, part 2, stands in both body lists at its place after the
// text and in the attachment list as well. Counting bodies and attachments together would count it
// twice.
TEST(MimeStructure, UnnamedImageInMixedIsShownInline) {
  auto m = parse(multipart("mixed", {"Content-Type: text/plain\r\n\r\nx", "Content-Type: image/gif\r\n\r\nGIF"}));
  EXPECT_EQ(m.parts[2].body.kind, PartType::Kind::InlineBytes);
  EXPECT_EQ(m.text_body_parts, (Ids{1, 2}));
  EXPECT_EQ(m.html_body_parts, (Ids{1, 2}));
  EXPECT_EQ(m.attachment_parts, Ids{2});
}

// The attached message is one part of the outer message and holds a `Message` of its own, whose
// parts are numbered from 0 again. Its text is therefore absent from the outer text list, which
// names part 1 alone.
TEST(MimeStructure, MessageRfc822IsParsedInPlace) {
  auto m = parse(multipart("mixed", {"Content-Type: text/plain\r\n\r\nouter",
                                     "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\n"
                                     "Content-Type: text/plain\r\n\r\ninner body"}));
  ASSERT_EQ(m.parts.size(), 3u);
  ASSERT_EQ(m.parts[2].body.kind, PartType::Kind::NestedMessage);
  const Message& inner = *m.parts[2].body.message;
  EXPECT_EQ(inner.subject().value(), "inner");
  EXPECT_EQ(inner.parts[0].contents(), "inner body");
  EXPECT_EQ(m.attachment_parts, Ids{2});
  EXPECT_EQ(m.text_body_parts, Ids{1});
}

// Encodes three bytes at a time into four characters, then wraps the result at 76 characters with
// a line break after each line, the last included. Callers rely on that final break: one puts a
// delimiter right behind it, another cuts exactly two characters off. Empty input gives an empty
// string with no line break.
std::string base64(std::string_view in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as an addition because the size is unsigned: `in.size() - 2` would wrap around for
  // inputs shorter than two bytes and the loop would read past the end.
  while (i + 2 < in.size()) {
    // The casts matter where `char` is signed: a byte such as 0xE9 would otherwise extend its sign
    // into the high bits, and `v >> 18` would index far outside the 64 characters.
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
    i += 3;
  }
  // One byte left over fills two characters and takes two padding signs; two bytes fill three and
  // take one. For "hi" `v` is 0x686900, which splits into 26, 6 and 36, giving "aGk=".
  if (in.size() - i == 1) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  std::string wrapped;
  // 76 is a multiple of four, so a line break from here never splits a group of four characters.
  // The round-trip test wraps again at other widths to get that case.
  for (std::size_t p = 0; p < out.size(); p += 76) wrapped += out.substr(p, 76) + "\r\n";
  return wrapped;
}

TEST(MimeStructure, ChainOfMessagesInPlaceEndsAtTheOuterDelimiter) {
  // A message attached inside an attached message: both end at the outer multipart's closing delimiter.
  auto m = parse("Content-Type: multipart/mixed; boundary=a\r\n\r\n--a\r\nContent-Type: message/rfc822\r\n\r\n"
                 "Subject: middle\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\ninner text\r\n"
                 "--a--\r\n");
  ASSERT_EQ(m.parts.size(), 2u);
  ASSERT_EQ(m.parts[1].body.kind, PartType::Kind::NestedMessage);
  const Message& middle = *m.parts[1].body.message;
  EXPECT_EQ(middle.subject().value(), "middle");
  ASSERT_EQ(middle.parts[0].body.kind, PartType::Kind::NestedMessage);
  const Message& inner = *middle.parts[0].body.message;
  EXPECT_EQ(inner.subject().value(), "inner");
  EXPECT_EQ(inner.parts[0].contents(), "inner text");
  // The message nested in part 1 adds nothing to this list; its parts belong to the `Message` that
  // holds them.
  EXPECT_EQ(m.parts[0].body.children, Ids{1});
}

TEST(MimeStructure, EncodedMessagesNestOnlyToTheDepthBudget) {
  // Four levels of base64 message/rfc822 below the top: the fourth is left as bytes.
  std::string msg = "Subject: level5\r\n\r\ninnermost";
  // Builds from the inside out: each pass wraps the text so far, so the last pass leaves level1
  // outermost. The encoded text ends with a line break, which puts the closing delimiter at the
  // start of a line.
  for (int level = 4; level >= 1; --level) {
    msg = "Subject: level" + std::to_string(level) +
          "\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: message/rfc822\r\n"
          "Content-Transfer-Encoding: base64\r\n\r\n" +
          base64(msg) + "--b--\r\n";
  }
  auto m = parse(msg);
  const Message* cur = &m;
  for (int level = 1; level <= 3; ++level) {
    ASSERT_EQ(cur->subject().value(), "level" + std::to_string(level));
    // Part 0 of each level is its multipart, part 1 the encoded message.
    const MessagePart& p = cur->parts[1];
    ASSERT_EQ(p.body.kind, PartType::Kind::NestedMessage) << level;
    // The decoded text of a nested message does not occur in the input, so there is nothing there
    // to view: the message must own its bytes. Messages parsed in place have no such need.
    EXPECT_TRUE(p.body.message->raw_bytes.is_owned());
    cur = p.body.message.get();
  }
  // The loop has stepped through three decoded messages, so `cur` is level4. The message attached
  // to it, level5, is kept as bytes, and the failure flag tells it from a normal attachment.
  EXPECT_EQ(cur->subject().value(), "level4");
  EXPECT_EQ(cur->parts[1].body.kind, PartType::Kind::Bytes);
  EXPECT_TRUE(cur->parts[1].decode_failed);
}

// The encoding name matches in any case, but an unknown one such as "base-64" is not guessed at:
// the body stays as it came, "aGk=", and the part reports no encoding.
TEST(MimeStructure, TransferEncodingNames) {
  auto b64 = parse("Content-Transfer-Encoding: BASE64\r\n\r\naGk=");
  EXPECT_EQ(b64.parts[0].contents(), "hi");
  EXPECT_EQ(b64.parts[0].transfer_encoding, TransferEncoding::Base64);
  auto other = parse("Content-Transfer-Encoding: base-64\r\n\r\naGk=");
  EXPECT_EQ(other.parts[0].contents(), "aGk=");
  EXPECT_EQ(other.parts[0].transfer_encoding, TransferEncoding::None);
}

// Base64 bodies of every length and line width, inside a multipart and at the input's end, decode to the bytes
// that were encoded (the wide paths take sixteen, eight and four characters at once; each must hand over at any
// offset); a byte outside the alphabet inside a run is skipped.
TEST(MimeStructure, Base64BodiesRoundTrip) {
  // A fixed seed makes the payloads the same on each run, so a failing length and width can be
  // repeated. The unsigned arithmetic wraps by definition, and the byte is taken from the higher
  // bits, which vary better than the lowest ones.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<char>(seed >> 16);
  };
  // The lengths sit around the group sizes: 12 bytes make 16 characters, 48 make 64 and 57 fill
  // one 76-character line, so their neighbours leave one or two bytes for the narrower steps and
  // the padding.
  for (std::size_t len : {0u, 1u, 2u, 3u, 11u, 12u, 13u, 15u, 16u, 17u, 47u, 48u, 57u, 58u, 200u, 1000u, 4099u}) {
    // Width 7 puts line breaks inside groups of four. Width 100000 keeps the longest body, 4099
    // bytes or 5468 characters, on a single line.
    for (std::size_t width : {76u, 64u, 16u, 7u, 100000u}) {
      std::string payload;
      for (std::size_t i = 0; i < len; ++i) payload += next();
      std::string encoded;
      {
        std::string flat = base64(payload);
        std::string joined;
        for (char ch : flat)
          if (ch != '\r' && ch != '\n') joined += ch;
        for (std::size_t p = 0; p < joined.size(); p += width) encoded += joined.substr(p, width) + "\r\n";
      }
      const std::string head = "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
      auto alone = parse(head + encoded);
      EXPECT_EQ(alone.parts[0].contents(), payload) << len << "/" << width;
      auto inside = parse(multipart("mixed", {"Content-Type: text/plain\r\n\r\nx", head + encoded}));
      ASSERT_EQ(inside.parts.size(), 3u) << len << "/" << width;
      EXPECT_EQ(inside.parts[2].contents(), payload) << len << "/" << width;
    }
  }
  // A body that ends with the input, no line break after it, in a buffer of exactly its size: the wide paths
  // stop at its last byte (a sanitized build sees a read past it).
  for (std::size_t len : {6u, 12u, 24u, 30u}) {
    // Lengths divisible by three need no padding, so the last byte of the buffer is a data
    // character: 6, 12, 24 and 30 bytes give 8, 16, 32 and 40 characters.
    const std::string payload(len, 'q');
    std::string flat = "Content-Transfer-Encoding: base64\r\n\r\n" + base64(payload);
    flat.resize(flat.size() - 2);  // without the final line break
    // A `std::string` keeps a terminator behind its last character, so reading one byte too far
    // would go unnoticed there; behind this array nothing belongs to the buffer.
    const auto exact = std::make_unique<char[]>(flat.size());
    std::memcpy(exact.get(), flat.data(), flat.size());
    // Called directly because the `parse` helper would move the input into a string. The message
    // views `exact`, which is declared first and so outlives it.
    auto m = MessageParser::default_().parse(std::string_view(exact.get(), flat.size()));
    ASSERT_TRUE(m) << len;
    EXPECT_EQ(m->parts[0].contents(), payload) << len;
  }
  // One stray byte in the middle of a long run.
  const std::string payload(300, 'z');
  std::string encoded = base64(payload);
  // Offset 37 is one character into a group (9 * 4 + 1) and well inside the first line, so
  // decoding has to pick up the group again after the skipped byte.
  encoded.insert(37, "*");
  auto damaged = parse("Content-Transfer-Encoding: base64\r\n\r\n" + encoded);
  // Skipping the byte loses no data, yet the part is still flagged: the flag says that the
  // encoding was damaged, not that the contents are unusable.
  EXPECT_EQ(damaged.parts[0].contents(), payload);
  EXPECT_TRUE(damaged.parts[0].decode_failed);
}

TEST(MimeStructure, QuotedPrintableDecoding) {
  // One body covers four rules: "=" at a line end joins the lines, "=3D" is an equals sign, plain
  // blanks at a line end are dropped, and a blank written as "=20" survives there. The last line
  // break stays, since no delimiter follows it.
  auto m = parse("Content-Transfer-Encoding: quoted-printable\r\n\r\nsoft=\r\nbreak =3D x  \r\nnext=20\r\n");
  EXPECT_EQ(m.parts[0].contents(), "softbreak = x\r\nnext \r\n");
}

// Damaged transfer encodings and truncated multiparts: the reader still gets the text as the message body,
// never an empty message with a nameless attachment.
TEST(MimeStructure, DamagedBodiesStayTheBody) {
  struct Case {
    const char* what;
    std::string raw;
    std::string text;      // the single plain-text body part
    // True where something had to be skipped or kept undecoded. Missing base64 padding and a lone
    // "=" at the input's end lose nothing and leave it false.
    bool decode_failed;
  };
  const std::string qp = "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  const std::string b64 = "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  // Two traces: in "a==41" the first "=" starts no valid escape and is kept, then "=41" decodes to
  // "A", giving "a=A". In the base64 case "*", "!" and "-" are skipped, and "aGVsbG8g" plus
  // "d29ybGQ=" give "hello world".
  const std::vector<Case> cases = {
      {"qp: =ZZ kept", multipart("mixed", {qp + "bad =ZZ escape =41"}), "bad =ZZ escape A", true},
      {"qp: stray = before a blank", multipart("mixed", {qp + "1 = 2=3D3"}), "1 = 2=3", true},
      {"qp: half escape at a line end", multipart("mixed", {qp + "x=4\r\ny"}), "x=4\r\ny", true},
      {"qp: == kept", multipart("mixed", {qp + "a==41"}), "a=A", true},
      {"qp: half escape at the input end", qp + "tail=4", "tail=4", true},
      {"qp: = at the input end is a soft break", qp + "tail=", "tail", false},
      {"b64: bytes outside the alphabet skipped", multipart("mixed", {b64 + "aGVs*bG8g\r\nd2!9y-bGQ="}),
       "hello world", true},
      {"b64: missing padding", multipart("mixed", {b64 + "aGVsbG8"}), "hello", false},
      {"b64: missing padding at the input end", b64 + "aGk", "hi", false},
      {"missing closing delimiter", multipart("mixed", {"Content-Type: text/plain\r\n\r\ntruncated"}, false),
       "truncated\r\n", false},
      {"missing closing delimiter, qp", multipart("mixed", {qp + "cut=20off"}, false), "cut off\r\n", false},
      {"delimiter inside a line is content",
       multipart("mixed", {"Content-Type: text/plain\r\n\r\nsee --XX here\r\nand x--XX too"}),
       "see --XX here\r\nand x--XX too", false},
      {"a longer boundary is content", multipart("mixed", {"Content-Type: text/plain\r\n\r\nline\r\n--XXY not ours"}),
       "line\r\n--XXY not ours", false},
  };
  for (const auto& c : cases) {
    auto m = parse(c.raw);
    ASSERT_EQ(m.text_body_parts.size(), 1u) << c.what;
    // The body is looked up through the list because its index varies: 0 for the bare inputs, 1
    // inside a multipart.
    const MessagePart& p = m.parts[m.text_body_parts[0]];
    EXPECT_EQ(p.body.kind, PartType::Kind::Text) << c.what;
    EXPECT_EQ(p.contents(), c.text) << c.what;
    EXPECT_EQ(p.decode_failed, c.decode_failed) << c.what;
    EXPECT_EQ(m.html_body_parts, m.text_body_parts) << c.what;
    EXPECT_TRUE(m.attachment_parts.empty()) << c.what;
    EXPECT_EQ(m.body_text(0).value_or(Text("")).view(), c.text) << c.what;
  }
}

TEST(MimeStructure, MissingClosingDelimiterEndsTheLastPartAtTheInputEnd) {
  std::string raw = multipart("alternative",
                              {"Content-Type: text/plain\r\n\r\nfirst", "Content-Type: text/html\r\n\r\n<b>"},
                              false);
  // Without a delimiter nothing marks where the last part stops, so both this text and the line
  // break before it become part of the HTML.
  raw += "trailing";
  auto m = parse(raw);
  const MessagePart& last = m.parts.back();
  EXPECT_EQ(last.body.kind, PartType::Kind::Html);
  EXPECT_EQ(last.contents(), "<b>\r\ntrailing");
  EXPECT_EQ(last.body_end, raw.size());
  EXPECT_EQ(m.text_body_parts, Ids{1});
  EXPECT_EQ(m.html_body_parts, Ids{2});
  EXPECT_TRUE(m.attachment_parts.empty());
  // The container was never closed either, so it ends together with its last child.
  EXPECT_EQ(m.parts[0].body_end, raw.size());
  EXPECT_EQ(m.parts[0].body.children, (Ids{1, 2}));
}

// Parts are numbered in the order they appear: 0 the outer container, 1 the inner one, 2 its text,
// 3 the PDF. Meeting the outer delimiter has to close both the text and the inner container;
// otherwise the PDF would become a child of part 1.
TEST(MimeStructure, InnerContainerWithoutItsClosingDelimiterEndsAtTheOuterOne) {
  const std::string raw =
      "Content-Type: multipart/mixed; boundary=A\r\n\r\n"
      "--A\r\nContent-Type: multipart/alternative; boundary=B\r\n\r\n"
      "--B\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\ninner=20text\r\n"
      "--A\r\nContent-Type: application/pdf; name=x.pdf\r\n\r\nPDF\r\n"
      "--A--\r\n";
  auto m = parse(raw);
  ASSERT_EQ(m.parts.size(), 4u);
  EXPECT_EQ(m.parts[0].body.children, (Ids{1, 3}));
  EXPECT_EQ(m.parts[1].body.children, (Ids{2}));
  // The inner container ends before the line break that precedes the outer delimiter, which is why
  // the searched string starts with it.
  EXPECT_EQ(m.parts[1].body_end, raw.find("\r\n--A\r\nContent-Type: application"));
  EXPECT_EQ(m.parts[2].contents(), "inner text");
  EXPECT_EQ(m.text_body_parts, Ids{2});
  EXPECT_EQ(m.parts[3].attachment_name().value_or(""), "x.pdf");
  EXPECT_EQ(m.parts[3].contents(), "PDF");
  EXPECT_EQ(m.attachment_parts, Ids{3});
}

// The header block ends at the first line that is neither a field nor a continuation; that line starts the body.
TEST(MimeStructure, HeaderBlockEndsAtTheFirstLineThatIsNotAField) {
  struct Case {
    const char* what;
    std::string raw;
    std::size_t part;
    std::string body;
    bool has_content_type;
  };
  // In the first case the Content-Type line comes after the line that ended the header, so it is
  // body text and the part stays plain text. In the last case the field comes before that line and
  // still counts, leaving "hello" as the body.
  const std::vector<Case> cases = {
      {"no colon, no blank line after", "Subject: a\r\nno colon here\r\nContent-Type: text/html\r\n<b>x</b>", 0,
       "no colon here\r\nContent-Type: text/html\r\n<b>x</b>", false},
      {"blank inside a name", "Subject: a\r\nDear Sir: hello\r\nContent-Type: image/png\r\n", 0,
       "Dear Sir: hello\r\nContent-Type: image/png\r\n", false},
      {"8-bit byte in a name", "Subject: a\r\nGr\xC3\xBC\xC3\x9F: x\r\n", 0, "Gr\xC3\xBC\xC3\x9F: x\r\n", false},
      {"part without a blank line", multipart("mixed", {"hello there\r\nsecond line"}), 1,
       "hello there\r\nsecond line", false},
      {"part header then text", multipart("mixed", {"Content-Type: text/plain\r\nhello"}), 1, "hello", true},
  };
  for (const auto& c : cases) {
    auto m = parse(c.raw);
    ASSERT_GT(m.parts.size(), c.part) << c.what;
    const MessagePart& p = m.parts[c.part];
    EXPECT_EQ(p.contents(), c.body) << c.what;
    EXPECT_EQ(p.header_value(HeaderNameId::ContentType) != nullptr, c.has_content_type) << c.what;
    EXPECT_EQ(p.body.kind, PartType::Kind::Text) << c.what;
    EXPECT_FALSE(m.text_body_parts.empty()) << c.what;
  }
  // Between fields of a block that goes on to its blank line, such a line is dropped (a list or a parameter
  // wrapped without the blank of a fold), so the fields after it still describe the body.
  auto resumed = parse("Subject: a\r\nno colon here\r\nContent-Type: text/html\r\n\r\n<b>x</b>");
  // This input differs from the first case above by the blank line after Content-Type: with it the
  // block goes on, without it the body had already begun at "no colon here".
  EXPECT_EQ(resumed.parts[0].contents(), "<b>x</b>");
  EXPECT_EQ(resumed.parts[0].body.kind, PartType::Kind::Html);
  EXPECT_EQ(resumed.subject().value(), "a");
  // An mbox envelope line before the first field is skipped, not taken for the body.
  auto mbox = parse("From a@b.c Mon Jan  1 00:00:00 2024\r\nSubject: s\r\n\r\nbody");
  EXPECT_EQ(mbox.subject().value(), "s");
  EXPECT_EQ(mbox.parts[0].contents(), "body");
}

TEST(MimeStructure, EpilogueProducesNoPart) {
  auto m = parse(multipart("mixed", {"Content-Type: text/plain\r\n\r\none"}));
  EXPECT_EQ(m.parts.size(), 2u);
  EXPECT_EQ(m.parts[1].contents(), "one");
}

TEST(MimeStructure, HeaderOnlyInputs) {
  auto cut = parse("Subject: no blank line\r\nFrom: a@b.c\r\n");
  ASSERT_EQ(cut.parts.size(), 1u);
  // The input ends before a blank line, so no body was ever seen. The part exists with empty
  // contents, and the flag tells this from a message whose body is really empty.
  EXPECT_TRUE(cut.parts[0].decode_failed);
  EXPECT_EQ(cut.parts[0].contents(), "");
  EXPECT_EQ(cut.subject().value(), "no blank line");

  // The argument is a string literal, which lives for the whole program, so views into it stay
  // valid without the helper. The body is left unread, and the one part is flagged for it.
  auto only = MessageParser::default_().parse_headers("Subject: s\r\n\r\nbody");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->parts.size(), 1u);
  EXPECT_TRUE(only->parts[0].decode_failed);
  EXPECT_EQ(only->parts[0].body.kind, PartType::Kind::Text);

  // Empty input yields no message at all. The helper cannot be used for this, as it expects a
  // result.
  EXPECT_FALSE(MessageParser::default_().parse(""));
}

// The declared boundary never occurs, so no child can be found. The container turns into a text
// part and the reader still sees the content.
TEST(MimeStructure, MultipartWithoutItsBoundaryIsOneTextPart) {
  auto m = parse("Content-Type: multipart/mixed; boundary=nothere\r\n\r\njust text");
  ASSERT_EQ(m.parts.size(), 1u);
  EXPECT_EQ(m.parts[0].body.kind, PartType::Kind::Text);
  EXPECT_EQ(m.parts[0].contents(), "just text");
}

TEST(MimeStructure, CharsetOfTextBodies) {
  auto latin = parse("Content-Type: text/plain; charset=iso-8859-1\r\n\r\ncaf\xE9");
  EXPECT_EQ(latin.parts[0].contents(), "caf\xC3\xA9");
  auto utf8 = parse("Content-Type: text/plain; charset=utf-8\r\n\r\ncaf\xC3\xA9");
  EXPECT_EQ(utf8.parts[0].contents(), "caf\xC3\xA9");
  // Text that is already UTF-8 is viewed in the input without a copy. The Latin-1 body above has
  // to be converted, its byte 0xE9 becoming two.
  EXPECT_FALSE(utf8.parts[0].body.data.is_owned());
}

TEST(MimeStructure, CapsBoundNestingAndPartCount) {
  // Far deeper nesting than any real message: parsed without recursion and within the caps.
  std::string deep;
  const int levels = 3000;
  for (int i = 0; i < levels; ++i) {
    // Each level has a boundary of its own and is never closed, so all of them are still open when
    // the leaf is reached.
    deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) +
            "\r\n";
  }
  deep += "Content-Type: text/plain\r\n\r\nleaf\r\n";
  auto m = parse(deep);
  EXPECT_LE(m.parts.size(), kMaxNesting + 2);

  std::string many = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  // The blank line right after the delimiter means an empty header block, so each part is just
  // "x".
  for (int i = 0; i < 12000; ++i) many += "--b\r\n\r\nx\r\n";
  many += "--b--\r\n";
  auto wide = parse(many);
  // The container counts towards the cap too, so it holds one child fewer than `kMaxParts`.
  EXPECT_EQ(wide.parts.size(), kMaxParts);

  std::string nested_messages;
  for (int i = 0; i < 3000; ++i) nested_messages += "Content-Type: message/rfc822\r\n\r\n";
  nested_messages += "Subject: deepest\r\n\r\nx";
  // Here the levels are messages directly inside messages, with no multipart between them. The
  // check asks just that the parse finishes and yields a part.
  auto n = parse(nested_messages);
  EXPECT_FALSE(n.parts.empty());
}

}  // namespace
}  // namespace brimlet::mime_parser
