// Lean plan decisions and the synthesised message, from BODYSTRUCTURE texts as a server sends them.
#include <gtest/gtest.h>

#include "imap_parser/parser.h"
#include "mail/lean_fetch/lean_fetch.h"

namespace brimlet::mail::lean_fetch {
namespace {

// Keeps the parsed structure together with the text store its views point into.
struct Structure {
  // Declared before parsed because members are initialised in declaration order: the parser reads
  // this member, and the views it returns need the text to exist first and to stay where it is.
  std::string text;
  imap_parser::Outcome<imap_parser::BodyStructure> parsed;
  explicit Structure(std::string t) : text(std::move(t)), parsed(imap_parser::parse_body_structure(text)) {
    // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a constructor. A
    // text that does not parse fails the test, but the test body still runs on whatever value the
    // outcome holds.
    EXPECT_EQ(parsed.kind, imap_parser::OutcomeKind::complete) << text;
  }
  const imap_parser::BodyStructure& get() const { return parsed.value; }
};

// Gives a 7BIT text part of 10 octets and one line, with no disposition, so it serves as the
// ordinary part that a plan downloads.
std::string text_part(std::string_view subtype) {
  return "(\"TEXT\" \"" + std::string(subtype) + "\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 10 1 NIL NIL NIL)";
}

// A basic part with the given encoding, size, disposition ("NIL" or a type) and Content-ID ("NIL" or quoted).
std::string basic_part(std::string_view type, std::string_view subtype, std::string_view encoding,
                       std::uint32_t octets, std::string_view disposition = "attachment",
                       std::string_view id = "NIL") {
  // NIL has to stay a bare atom. Any other disposition becomes a parenthesised pair of its type
  // and an empty parameter list, for example ("attachment" NIL).
  std::string disp = disposition == "NIL" ? "NIL" : "(\"" + std::string(disposition) + "\" NIL)";
  return "(\"" + std::string(type) + "\" \"" + std::string(subtype) + "\" NIL " + std::string(id) + " NIL \"" +
         std::string(encoding) + "\" " + std::to_string(octets) + " NIL " + disp + " NIL)";
}

// Children are joined without separators, as IMAP writes them. The params text goes in verbatim,
// so a caller passes either NIL or a complete parenthesised list.
std::string multipart(const std::vector<std::string>& parts, std::string_view subtype, std::string_view params) {
  std::string out = "(";
  for (const auto& p : parts) out += p;
  return out + " \"" + std::string(subtype) + "\" " + std::string(params) + " NIL NIL)";
}

// The boundary is placed between quotes as it is, so a boundary that contains a double quote must
// arrive already escaped with a backslash.
std::string mixed(const std::vector<std::string>& parts, std::string_view boundary = "B1") {
  return multipart(parts, "MIXED", "(\"BOUNDARY\" \"" + std::string(boundary) + "\")");
}

// The example message: alternative text/plain + text/html, then a 300,000-octet base64 PDF.
std::string example_structure() {
  return mixed({multipart({text_part("PLAIN"), text_part("HTML")}, "ALTERNATIVE", "(\"BOUNDARY\" \"B2\")"),
                basic_part("APPLICATION", "PDF", "BASE64", 300000)});
}

TEST(LeanPlan, ExampleMessagePathsAndCounters) {
  Structure s(example_structure());
  auto p = plan(s.get());
  ASSERT_TRUE(p);
  // Each part below the root needs its MIME header, the left-out PDF included, in document order.
  // The root is absent because the message header already describes it.
  EXPECT_EQ(p->mime_paths, (std::vector<SectionPath>{{1}, {1, 1}, {1, 2}, {2}}));
  // Content is fetched only for downloaded leaves: 1 is a multipart whose body is rebuilt from its
  // children, and 2 is left out.
  EXPECT_EQ(p->body_paths, (std::vector<SectionPath>{{1, 1}, {1, 2}}));
  // Counts the encoded octets from the structure, not the decoded estimate checked below.
  EXPECT_EQ(p->skipped_octets, 300000u);
  EXPECT_EQ(p->placeholder_count, 1u);
  const auto& root = std::get<LeanNode::Multipart>(p->root.form);
  EXPECT_FALSE(root.path);
  EXPECT_EQ(root.boundary, "B1");
  const auto& pdf = std::get<LeanNode::Placeholder>(root.children.at(1).form);
  // 300,000 * 19 / 26 is 219,230.77, which integer division cuts to 219,230. The synthesis test
  // expects that same number in the placeholder header.
  EXPECT_EQ(pdf.size, 300000u * 19 / 26);
}

TEST(LeanPlan, RefusedStructures) {
  const std::string big = basic_part("APPLICATION", "PDF", "BASE64", 300000);
  struct Case {
    const char* name;
    std::string structure;
  };
  // Wherever a case is about a boundary or a nested message, it also carries the large PDF, so the
  // refusal cannot come from having too little to leave out. The last two cases test exactly that
  // amount: 65,535 + 65,536 is 131,071 octets, one less than the pair accepted in the next test.
  const std::vector<Case> cases = {
      {"single part", basic_part("APPLICATION", "PDF", "BASE64", 300000)},
      {"attached message",
       mixed({big, "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 100 (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) " +
                       text_part("PLAIN") + " 5 NIL NIL NIL NIL)"})},
      {"no boundary parameter", multipart({text_part("PLAIN"), big}, "MIXED", "NIL")},
      {"boundary of 71 characters", mixed({text_part("PLAIN"), big}, std::string(71, 'b'))},
      {"boundary ending in a space", mixed({text_part("PLAIN"), big}, "abc ")},
      {"boundary with a semicolon", mixed({text_part("PLAIN"), big}, "a;b")},
      {"boundary with a double quote", mixed({text_part("PLAIN"), big}, "a\\\"b")},
      {"nested multipart without boundary",
       mixed({multipart({text_part("PLAIN")}, "ALTERNATIVE", "(\"CHARSET\" \"x\")"), big})},
      {"nothing left out", mixed({text_part("PLAIN"), text_part("HTML")})},
      {"65,535 + 65,536 octets left out",
       mixed({basic_part("IMAGE", "PNG", "BASE64", 65535), basic_part("IMAGE", "PNG", "BASE64", 65536)})},
  };
  for (const auto& c : cases) {
    Structure s(c.structure);
    EXPECT_FALSE(plan(s.get())) << c.name;
  }
}

TEST(LeanPlan, AcceptedBoundariesAndThreshold) {
  const std::string big = basic_part("APPLICATION", "PDF", "BASE64", 300000);
  // 70 characters is the longest boundary accepted; the refused case has 71. The temporary
  // Structure lives until the end of the full expression, so the parsed views stay valid while
  // plan runs.
  EXPECT_TRUE(plan(Structure(mixed({text_part("PLAIN"), big}, std::string(70, 'b'))).get()));
  // A space inside the boundary is allowed; only the trailing one is refused above.
  EXPECT_TRUE(plan(Structure(mixed({text_part("PLAIN"), big}, "a'()+_,-./:=? z")).get()));
  // The parameter name is matched without regard to letter case.
  EXPECT_TRUE(plan(Structure(multipart({text_part("PLAIN"), big}, "MIXED", "(\"BoUnDaRy\" \"x\")")).get()));
  auto two = plan(Structure(mixed({basic_part("IMAGE", "PNG", "BASE64", 65536),
                                   basic_part("IMAGE", "PNG", "BASE64", 65536)})).get());
  ASSERT_TRUE(two);
  // Two parts of 65,536 octets add up to 131,072, which is enough for a plan.
  EXPECT_EQ(two->skipped_octets, 131072u);
  EXPECT_EQ(two->placeholder_count, 2u);
}

TEST(LeanPlan, PartsThatAreAlwaysDownloaded) {
  // Each of these sits beside one large left-out attachment and must be fetched whole.
  struct Case {
    const char* name;
    std::string part;
  };
  // Apart from the zero-octet case, each part is larger than the PDF beside it, so size alone
  // would leave it out. What keeps it is the one property its name states.
  const std::vector<Case> cases = {
      {"content id", basic_part("IMAGE", "PNG", "BASE64", 500000, "attachment", "\"<img1>\"")},
      {"inline disposition", basic_part("IMAGE", "PNG", "BASE64", 500000, "inline")},
      {"no disposition", basic_part("IMAGE", "PNG", "BASE64", 500000, "NIL")},
      {"quoted-printable", basic_part("APPLICATION", "OCTET-STREAM", "QUOTED-PRINTABLE", 500000)},
      {"zero octets", basic_part("APPLICATION", "OCTET-STREAM", "BASE64", 0)},
      {"application/ics", basic_part("application", "ICS", "BASE64", 500000)},
      {"text attachment", "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"BASE64\" 500000 10 NIL (\"ATTACHMENT\" NIL) NIL)"},
  };
  for (const auto& c : cases) {
    // The part under test comes first and so has path 1, while the PDF has path 2. The PDF alone
    // is enough to make a plan, so body_paths shows only the decision about the tested part.
    Structure s(mixed({c.part, basic_part("APPLICATION", "PDF", "BASE64", 300000)}));
    auto p = plan(s.get());
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->body_paths, (std::vector<SectionPath>{{1}})) << c.name;
    EXPECT_EQ(p->placeholder_count, 1u) << c.name;
  }
}

TEST(LeanPlan, DecodedSizeEstimate) {
  // The ratio 19/26 equals 57/78: a base64 line of 76 characters plus CR LF takes 78 octets and
  // carries 57 bytes.
  EXPECT_EQ(base64_decoded_estimate(260), 190u);
  EXPECT_EQ(base64_decoded_estimate(26), 19u);
  EXPECT_EQ(base64_decoded_estimate(1), 0u);
  // The product with 19 does not fit in 32 bits, so the estimate has to multiply in 64 bits even
  // for a 32-bit octet count.
  EXPECT_EQ(base64_decoded_estimate(0xFFFFFFFFull), 0xFFFFFFFFull * 19 / 26);
}

TEST(LeanSynthesis, ExampleMessageLineByLine) {
  Structure s(example_structure());
  auto p = plan(s.get());
  ASSERT_TRUE(p);
  // The headers end differently on purpose: two CR LF, a single one for 1.2 and three for 2. The
  // result must still have exactly one empty line after each header.
  PieceMap mime = {{{1}, "Content-Type: multipart/alternative; boundary=B2\r\n\r\n"},
                   {{1, 1}, "Content-Type: text/plain\r\n\r\n"},
                   {{1, 2}, "Content-Type: text/html\r\n"},
                   {{2}, "Content-Type: application/pdf\r\nContent-Disposition: attachment\r\n\r\n\r\n"}};
  // There is no entry for path 2, because a placeholder needs its MIME header but no content.
  PieceMap content = {{{1, 1}, "plain text\r\n"}, {{1, 2}, "<p>html</p>"}};
  auto out = synthesize("Subject: x\r\nContent-Type: multipart/mixed; boundary=B1\r\n\r\n", p->root, mime, content);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "Subject: x\r\nContent-Type: multipart/mixed; boundary=B1\r\n\r\n"
            "--B1\r\n"
            "Content-Type: multipart/alternative; boundary=B2\r\n\r\n"
            "--B2\r\n"
            "Content-Type: text/plain\r\n\r\n"
            "plain text\r\n"  // already ends in CR LF: no second one
            "--B2\r\n"
            "Content-Type: text/html\r\n\r\n"
            "<p>html</p>\r\n"  // CR LF added before the delimiter
            "--B2--\r\n"
            "--B1\r\n"
            "Content-Type: application/pdf\r\nContent-Disposition: attachment\r\n"
            "X-ZV-Placeholder-Size: 219230\r\n\r\n"
            "--B1--\r\n");
}

TEST(LeanSynthesis, MissingPiecesYieldNothing) {
  Structure s(example_structure());
  auto p = plan(s.get());
  ASSERT_TRUE(p);
  // The texts are arbitrary, since only the presence of each path matters here.
  PieceMap mime = {{{1}, "a"}, {{1, 1}, "b"}, {{1, 2}, "c"}, {{2}, "d"}};
  PieceMap content = {{{1, 1}, "x"}, {{1, 2}, "y"}};
  // The complete maps must succeed first; otherwise the failures below would prove nothing about
  // the erased entry.
  EXPECT_TRUE(synthesize("H: v", p->root, mime, content));
  for (const SectionPath& path : p->mime_paths) {
    PieceMap fewer = mime;
    fewer.erase(path);
    EXPECT_FALSE(synthesize("H: v", p->root, fewer, content)) << path_text(path);
  }
  for (const SectionPath& path : p->body_paths) {
    PieceMap fewer = content;
    fewer.erase(path);
    EXPECT_FALSE(synthesize("H: v", p->root, mime, fewer)) << path_text(path);
  }
}

TEST(LeanSynthesis, EmptyNestedMultipartAndTrim) {
  // Built by hand: root R without a path holds one multipart N at path 1, which has no children. N
  // therefore writes only its closing delimiter.
  LeanNode root{LeanNode::Multipart{"R", {LeanNode{LeanNode::Multipart{"N", {}, SectionPath{1}}}}, std::nullopt}};
  auto out = synthesize("H: v\r\n", root, {{{1}, "Content-Type: multipart/mixed; boundary=N"}}, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "H: v\r\n\r\n--R\r\nContent-Type: multipart/mixed; boundary=N\r\n\r\n--N--\r\n--R--\r\n");
  // Any run of CR and LF at the end is removed, in whatever order; line breaks inside the text
  // stay.
  EXPECT_EQ(trim_trailing_crlf("a\r\n\n\r\r\n"), "a");
  EXPECT_EQ(trim_trailing_crlf("\r\n\n"), "");
  EXPECT_EQ(trim_trailing_crlf("a\r\nb"), "a\r\nb");
}

}  // namespace
}  // namespace brimlet::mail::lean_fetch
