// BODYSTRUCTURE trees, their extension data and the nesting limit.
#include <gtest/gtest.h>

#include "helpers.h"

namespace brimlet::imap_parser {
namespace {

using testing::kind;

// Turns a parse into one comparable string: the tree's text form, or the failure marker with its
// position or missing byte count. Input left over after a complete parse shows as " +n", so an
// expectation without that suffix also proves that the whole input was consumed.
std::string body(std::string_view in) {
  auto o = parse_body_structure(in);
  if (o.kind != OutcomeKind::complete) return kind(o);
  std::string out = to_string(o.value);
  if (o.consumed != in.size()) out += " +" + std::to_string(in.size() - o.consumed);
  return out;
}

// The smallest text part used here, with size and line count both 1. The multipart and nesting
// tests build on it.
constexpr const char* kLeaf = "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1)";

TEST(ImapBodyStructure, TextPart) {
  EXPECT_EQ(body("(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 2279 48)"),
            "Text(\"TEXT\"/\"PLAIN\" params=[(\"CHARSET\" \"US-ASCII\")] id=NIL desc=NIL enc=7BIT octets=2279 "
            "lines=48)");
  // The type is fixed in upper case; the subtype stays as sent.
  EXPECT_EQ(body("(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)"),
            "Text(\"TEXT\"/\"plain\" params=NIL id=NIL desc=NIL enc=7BIT octets=1 lines=1)");
}

TEST(ImapBodyStructure, MultipartFromRfc3501) {
  // The parts follow each other without a space, and the subtype comes after the last one. The
  // type MULTIPART is not in the input; the parser supplies it.
  EXPECT_EQ(body("((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 1152 23)(\"TEXT\" \"PLAIN\" "
                 "(\"CHARSET\" \"US-ASCII\" \"NAME\" \"cc.diff\") \"<960723163407.20117h@cac.washington.edu>\" "
                 "\"Compiler diff\" \"BASE64\" 4554 73) \"MIXED\")"),
            "Multipart(\"MULTIPART\"/\"MIXED\" parts=[Text(\"TEXT\"/\"PLAIN\" params=[(\"CHARSET\" \"US-ASCII\")] "
            "id=NIL desc=NIL enc=7BIT octets=1152 lines=23), Text(\"TEXT\"/\"PLAIN\" params=[(\"CHARSET\" "
            "\"US-ASCII\"), (\"NAME\" \"cc.diff\")] id=\"<960723163407.20117h@cac.washington.edu>\" desc=\"Compiler "
            "diff\" enc=BASE64 octets=4554 lines=73)])");
}

TEST(ImapBodyStructure, MultipartExtensionData) {
  // After a multipart's subtype come parameters, disposition, language and location. There is no
  // MD5 field as in a single part, so the list right after the subtype is the parameters.
  std::string in = std::string("(") + kLeaf + kLeaf + " \"ALTERNATIVE\" (\"BOUNDARY\" \"xyz\") NIL NIL NIL)";
  auto o = parse_body_structure(in);
  ASSERT_EQ(kind(o), "complete");
  EXPECT_EQ(o.value.kind, BodyStructure::Kind::multipart);
  EXPECT_EQ(o.value.parts.size(), 2u);
  ASSERT_TRUE(o.value.common.params.has_value());
  // The one entry is the BOUNDARY pair, since a name and its value count together. The three NILs
  // after it leave their fields without a value.
  EXPECT_EQ(o.value.common.params->size(), 1u);
  EXPECT_FALSE(o.value.common.disposition.has_value());
  EXPECT_FALSE(o.value.common.language.has_value());
  EXPECT_FALSE(o.value.common.location.has_value());
}

TEST(ImapBodyStructure, AttachmentWithDisposition) {
  // A basic part has no line count, so the NIL after 4000 is already the MD5 field, followed by
  // the disposition and a NIL language. The list may end before the location, and fields without a
  // value are left out of the text form.
  EXPECT_EQ(body("(\"APPLICATION\" \"PDF\" (\"NAME\" \"a.pdf\") NIL NIL \"BASE64\" 4000 NIL (\"ATTACHMENT\" "
                 "(\"FILENAME\" \"a.pdf\")) NIL)"),
            "Basic(\"APPLICATION\"/\"PDF\" params=[(\"NAME\" \"a.pdf\")] id=NIL desc=NIL enc=BASE64 octets=4000 "
            "dsp=(\"ATTACHMENT\" [(\"FILENAME\" \"a.pdf\")]))");
}

TEST(ImapBodyStructure, EmbeddedMessage) {
  // MESSAGE/RFC822 puts an envelope of ten fields and a whole body between the octet count and the
  // line count. The final 20 therefore belongs to the message, while the 1 inside the inner list
  // belongs to the embedded text part.
  EXPECT_EQ(body("(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 800 (\"date\" \"subj\" NIL NIL NIL NIL NIL NIL NIL "
                 "NIL) (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 10 1) 20)"),
            "Message(\"MESSAGE\"/\"RFC822\" params=NIL id=NIL desc=NIL enc=7BIT octets=800 env=Envelope{date=\"date\", "
            "subject=\"subj\", from=NIL, sender=NIL, reply_to=NIL, to=NIL, cc=NIL, bcc=NIL, in_reply_to=NIL, "
            "message_id=NIL} body=Text(\"TEXT\"/\"PLAIN\" params=NIL id=NIL desc=NIL enc=7BIT octets=10 lines=1) "
            "lines=20)");
  // MESSAGE with another subtype is a basic part; its envelope, body and line count are then read as extension
  // data (any number of extension items is accepted), so the FETCH response still parses.
  auto global = parse_body_structure(
      "(\"MESSAGE\" \"GLOBAL\" NIL NIL NIL \"7BIT\" 800 (\"date\" \"subj\" NIL NIL NIL NIL NIL NIL NIL NIL) "
      "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 10 1) 20)");
  ASSERT_EQ(kind(global), "complete");
  EXPECT_EQ(global.value.kind, BodyStructure::Kind::basic);
  // The three items are the envelope list, the body list and the number 20. A smaller count would
  // mean that one of them had been taken for an MD5, disposition, language or location.
  EXPECT_EQ(global.value.extensions.size(), 3u);
}

TEST(ImapBodyStructure, LanguageWithoutDisposition) {
  // After the NIL for the MD5, a quoted string stands where the disposition belongs. A disposition
  // is NIL or a parenthesised list, so the string is read as the language, and a single language
  // becomes a list of one.
  EXPECT_EQ(body("(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1 NIL \"en\")"),
            "Text(\"TEXT\"/\"PLAIN\" params=NIL id=NIL desc=NIL enc=7BIT octets=1 lines=1 lang=[\"en\"])");
  EXPECT_EQ(body("(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1 \"md5\" NIL (\"en\" \"de\") \"loc\")"),
            "Text(\"TEXT\"/\"PLAIN\" params=NIL id=NIL desc=NIL enc=7BIT octets=1 lines=1 md5=\"md5\" lang=[\"en\", "
            "\"de\"] loc=\"loc\")");
}

TEST(ImapBodyStructure, EveryExtensionItemAfterTheLocationIsKept) {
  // The four NILs fill MD5, disposition, language and location. What follows has no fixed meaning
  // and is kept in order, with strings, numbers and nested lists intact.
  EXPECT_EQ(body("(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1 NIL NIL NIL NIL \"x-ext\" 5 (\"a\" (1 NIL)))"),
            "Text(\"TEXT\"/\"PLAIN\" params=NIL id=NIL desc=NIL enc=7BIT octets=1 lines=1 ext=[\"x-ext\", 5, (\"a\" "
            "(1 NIL))])");
  std::string multi = std::string("(") + kLeaf + " \"MIXED\" NIL NIL NIL NIL \"one\" \"two\")";
  auto o = parse_body_structure(multi);
  ASSERT_EQ(kind(o), "complete");
  EXPECT_EQ(o.value.extensions.size(), 2u);
}

TEST(ImapBodyStructure, NilEncodingAndEmptyParameterLists) {
  // An empty list and NIL stay distinct: () gives parameters that are present but empty, printed
  // as [], while NIL gives none. A NIL encoding does not refuse the part either; it is stored as
  // Other.
  EXPECT_EQ(body("(\"APPLICATION\" \"OCTET-STREAM\" () NIL NIL NIL 10)"),
            "Basic(\"APPLICATION\"/\"OCTET-STREAM\" params=[] id=NIL desc=NIL enc=Other(\"\") octets=10)");
  // Encoding names must match in full: 7BITS begins like 7BIT but is kept as Other, with its text
  // as sent.
  EXPECT_EQ(body("(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BITS\" 1 1)"),
            "Text(\"TEXT\"/\"PLAIN\" params=NIL id=NIL desc=NIL enc=Other(\"7BITS\") octets=1 lines=1)");
  EXPECT_EQ(body("(\"TEXT\" \"PLAIN\" NIL NIL NIL \"X-UUENCODE\" 1 1)"),
            "Text(\"TEXT\"/\"PLAIN\" params=NIL id=NIL desc=NIL enc=Other(\"X-UUENCODE\") octets=1 lines=1)");
  // The encoding has to be a string, so the bare atom refuses the whole body. The position is 1,
  // just inside the opening parenthesis, not that of the atom.
  EXPECT_EQ(body("(\"TEXT\" \"PLAIN\" NIL NIL NIL 7BIT 1 1)"), "mismatch@1");
  // An empty disposition parameter list too.
  EXPECT_EQ(body("(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1 NIL (\"inline\" ()))"),
            "Text(\"TEXT\"/\"PLAIN\" params=NIL id=NIL desc=NIL enc=7BIT octets=1 lines=1 dsp=(\"inline\" []))");
}

TEST(ImapBodyStructure, ParametersAreDecodedLeniently) {
  // Invalid UTF-8 in a parameter value becomes U+FFFD; the same bytes in a description refuse the structure.
  EXPECT_EQ(body("(\"TEXT\" \"PLAIN\" (\"NAME\" {8}\r\ncaf\xE9.txt) NIL NIL \"8BIT\" 5 1)"),
            "Text(\"TEXT\"/\"PLAIN\" params=[(\"NAME\" \"caf\xEF\xBF\xBD.txt\")] id=NIL desc=NIL enc=8BIT octets=5 "
            "lines=1)");
  EXPECT_EQ(body("(\"TEXT\" \"PLAIN\" NIL NIL {8}\r\ncaf\xE9.txt \"8BIT\" 5 1)"), "mismatch@1");
  // Valid 8-bit text in quotes is fine.
  EXPECT_EQ(body("(\"TEXT\" \"PLAIN\" (\"NAME\" \"caf\xC3\xA9\") NIL NIL \"8BIT\" 5 1)"),
            "Text(\"TEXT\"/\"PLAIN\" params=[(\"NAME\" \"caf\xC3\xA9\")] id=NIL desc=NIL enc=8BIT octets=5 lines=1)");
}

TEST(ImapBodyStructure, IncompleteInput) {
  EXPECT_EQ(body("(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1"), "incomplete(1)");
  // The three missing bytes are the 6, the 4 and the closing quote of "BASE64". Where no longer
  // token is under way, as in the other two cases, the answer is 1.
  EXPECT_EQ(body("(\"TEXT\" \"PLAIN\" NIL NIL NIL \"BASE"), "incomplete(3)");
  EXPECT_EQ(body("((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1)"), "incomplete(1)");
}

// Builds a body with the given number of levels. The leaf is itself level 1, so the loop adds
// levels - 1 multiparts around it: nested(3) has two. The result opens with exactly that many
// parentheses, which the offsets below rely on.
std::string nested(int levels) {
  std::string s = kLeaf;
  for (int i = 1; i < levels; ++i) s = "(" + s + " \"MIXED\")";
  return s;
}

TEST(ImapBodyStructure, NestingLimit) {
  // The deepest part 64 levels down (the outermost body is level 1) parses; one more is fatal.
  EXPECT_EQ(kind(parse_body_structure(nested(64))), "complete");
  // Offset 64 is the 65th opening parenthesis, the first one over the limit.
  EXPECT_EQ(kind(parse_body_structure(nested(65))), "fatal@64");
  // The count is per call: a parse after the fatal one starts from zero.
  EXPECT_EQ(kind(parse_body_structure(nested(64))), "complete");
  // Extension lists count on the same limit.
  auto with_ext = [](int lists) {
    return "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1 NIL NIL NIL NIL " + std::string(lists, '(') + "1" +
           std::string(lists, ')') + ")";
  };
  // The body is level 1 and the innermost number takes a level of its own, so 62 lists make 1 + 62
  // + 1 = 64.
  EXPECT_EQ(kind(parse_body_structure(with_ext(62))), "complete");
  // The first extension list opens at offset 55. With 63 lists the number stands at 55 + 63 = 118
  // and would be level 65, so the parse fails there and not at a parenthesis.
  EXPECT_EQ(kind(parse_body_structure(with_ext(63))), "fatal@118");
  // In a FETCH response the limit ends the parse with a fatal outcome.
  ParsedResponse r = parse_response("* 1 FETCH (BODYSTRUCTURE " + nested(65) + ")\r\n");
  EXPECT_EQ(r.kind, OutcomeKind::fatal);
}

}  // namespace
}  // namespace brimlet::imap_parser
