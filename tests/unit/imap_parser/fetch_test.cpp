// FETCH data items, section specifiers and envelopes.
#include <gtest/gtest.h>

#include "helpers.h"

namespace brimlet::imap_parser {
namespace {

using testing::kind;
using testing::line;

// Parses one data item on its own. Most inputs end with the parenthesis that would close the FETCH
// list; the item must leave it alone, which shows as " +1" in the result.
std::string item(std::string_view in) {
  auto o = parse_attribute(in);
  if (o.kind != OutcomeKind::complete) return kind(o);
  std::string out = to_string(o.value);
  if (o.consumed != in.size()) out += " +" + std::to_string(in.size() - o.consumed);
  return out;
}

// Plain C strings end at the first NUL, so an input that contains one cannot go in this table; the
// table for unknown items uses string views instead.
struct ItemCase {
  const char* input;
  const char* expected;
};

TEST(ImapFetchItems, Table) {
  // Numbers are tested at the edge of their type: a UID stops at 2^32 - 1, a MODSEQ at 2^64 - 1.
  // One more is a mismatch placed after the last digit, as in "UID 4294967296", where 4 + 10 gives
  // 14. MIME needs a part number before it, so BODY[MIME] fails and BODY[1.2.MIME] parses.
  // RFC822.HEADER takes one extra space but not two. A cut literal reports what is missing: 10
  // announced and 3 present leave 7.
  const ItemCase cases[] = {
      {"BODY[] {5}\r\nhello)", "Body[] \"hello\" +1"},
      {"BODY[]<0> NIL)", "Body[]<0> NIL +1"},
      {"BODY[HEADER.FIELDS (From To)] NIL)", "Body[HEADER.FIELDS (From To)] NIL +1"},
      {"BODY[header.fields.not (X)] NIL)", "Body[HEADER.FIELDS.NOT (X)] NIL +1"},
      {"BODY[HEADER.FIELDS ()] NIL)", "Body[HEADER.FIELDS ()] NIL +1"},
      {"BODY[HEADER.FIELDS (A B )] NIL)", "Body[HEADER.FIELDS (A B)] NIL +1"},
      {"BODY[TEXT] \"t\")", "Body[TEXT] \"t\" +1"},
      {"BODY[1.2.MIME] NIL)", "Body[1.2.MIME] NIL +1"},
      {"BODY[3] NIL)", "Body[3] NIL +1"},
      {"BODY[0.1.HEADER.FIELDS (Subject)]<100> NIL)", "Body[0.1.HEADER.FIELDS (Subject)]<100> NIL +1"},
      {"BODY[MIME] NIL)", "mismatch@0"},
      {"BODY[1.X] NIL)", "mismatch@0"},
      {"BODY (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1))",
       "BodyStructure Text(\"TEXT\"/\"PLAIN\" params=NIL id=NIL desc=NIL enc=7BIT octets=1 lines=1) +1"},
      {"BODY[]<x> NIL)", "mismatch@0"},
      {"RFC822.HEADER  {3}\r\nabc)", "Rfc822Header(\"abc\") +1"},
      {"RFC822.HEADER   {3}\r\nabc)", "mismatch@0"},
      {"RFC822 NIL)", "Rfc822(NIL) +1"},
      {"RFC822.TEXT \"x\")", "Rfc822Text(\"x\") +1"},
      {"RFC822.SIZE 4286)", "Rfc822Size(4286) +1"},
      {"RFC822.SIZE 9223372036854775807)", "Rfc822Size(9223372036854775807) +1"},
      {"UID 4294967295)", "Uid(4294967295) +1"},
      {"UID 4294967296)", "mismatch@14"},
      {"MODSEQ (4294967296))", "ModSeq(4294967296) +1"},
      {"MODSEQ (18446744073709551615))", "ModSeq(18446744073709551615) +1"},
      {"MODSEQ (18446744073709551616))", "mismatch@28"},
      {"MODSEQ 5)", "mismatch@7"},
      {"FLAGS (\\Seen \\*))", "Flags[\"\\Seen\", \"\\*\"] +1"},
      {"INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")", "InternalDate(\"17-Jul-1996 02:44:25 -0700\") +1"},
      {"INTERNALDATE NIL)", "InternalDate(\"\") +1"},
      {"X-GM-LABELS (\\Inbox \\Important \"a label\"))", "GmailLabels[\"\\Inbox\", \"\\Important\", \"a label\"] +1"},
      {"X-GM-LABELS ())", "GmailLabels[] +1"},
      {"X-GM-LABELS ({1}\r\na))", "mismatch@0"},
      {"X-GM-MSGID 1278455344230334865)", "GmailMessageId(1278455344230334865) +1"},
      {"X-GM-THRID 18446744073709551615)", "GmailThreadId(18446744073709551615) +1"},
      {"uid 5)", "Uid(5) +1"},
      {"BOD", "incomplete(1)"},
      {"BODY[1", "incomplete(1)"},
      {"BODY[] {10}\r\nabc", "incomplete(7)"},
      {"RFC822", "incomplete(1)"},
  };
  for (const ItemCase& c : cases) EXPECT_EQ(item(c.input), c.expected) << c.input;
}

TEST(ImapFetchItems, UnknownItemsAreSkippedWithTheirValues) {
  using namespace std::literals;
  // The views carry their length, so the NUL inside the BINARY literal stays part of the input. An
  // unknown item keeps its value as raw text, including the literal's announcement. In the X-FOO
  // row the two parentheses inside {2} are data and do not close the lists; the one after NIL
  // does.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"PREVIEW \"Hello there\")"sv, "Unknown(\"PREVIEW\" \"\\\"Hello there\\\"\") +1"sv},
      {"EMAILID (M6b2e))"sv, "Unknown(\"EMAILID\" \"(M6b2e)\") +1"sv},
      {"SAVEDATE NIL)"sv, "Unknown(\"SAVEDATE\" \"NIL\") +1"sv},
      {"BINARY.SIZE[1] 3028)"sv, "Unknown(\"BINARY.SIZE[1]\" \"3028\") +1"sv},
      {"BINARY[1]<0> ~{3}\r\nab\0)"sv, "Unknown(\"BINARY[1]<0>\" \"~{3}\\x0d\\x0aab\\x00\") +1"sv},
      {"X-FOO ((a \"b\") {2}\r\n)) NIL))"sv, "Unknown(\"X-FOO\" \"((a \\\"b\\\") {2}\\x0d\\x0a)) NIL)\") +1"sv},
      {"X-FOO (a"sv, "incomplete(1)"sv},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(item(in), expected) << in;
}

TEST(ImapFetchItems, UnknownItemValuesHonourLiterals) {
  // The literal holds a ")" and CRLF: the skip takes its bytes whole.
  EXPECT_EQ(line("* 1 FETCH (X-FOO {3}\r\n)\r\n UID 2)"),
            "Fetch(1)[Unknown(\"X-FOO\" \"{3}\\x0d\\x0a)\\x0d\\x0a\"), Uid(2)]");
}

TEST(ImapFetchItems, NestingOfSkippedValuesIsLimited) {
  // Skipped values have a nesting limit of 64 as well. The innermost list is empty here, so the
  // parentheses alone make up the depth.
  std::string deep = "X-FOO " + std::string(64, '(') + std::string(64, ')') + ")";
  EXPECT_EQ(kind(parse_attribute(deep)), "complete");
  std::string deeper = "X-FOO " + std::string(65, '(') + std::string(65, ')') + ")";
  // The name and its space take 6 bytes, so the 65th opening parenthesis is at 6 + 64 = 70.
  EXPECT_EQ(kind(parse_attribute(deeper)), "fatal@70");
}

TEST(ImapFetchItems, Envelopes) {
  auto env = parse_envelope(
      "(\"Wed, 17 Jul 1996 02:23:25 -0700 (PDT)\" \"IMAP4rev1 WG mtg summary and minutes\" ((\"Terry Gray\" NIL "
      "\"gray\" \"cac.washington.edu\")) ((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) ((\"Terry Gray\" NIL "
      "\"gray\" \"cac.washington.edu\")) ((NIL NIL \"imap\" \"cac.washington.edu\")) ((NIL NIL \"minutes\" "
      "\"CNRI.Reston.VA.US\")(\"John Klensin\" NIL \"KLENSIN\" \"MIT.EDU\")) NIL NIL "
      "\"<B27397-0100000@cac.washington.edu>\") ");
  ASSERT_EQ(kind(env), "complete");
  // The cc list is the seventh field. The assertions end the test before an empty optional is
  // dereferenced or a missing entry is indexed.
  ASSERT_TRUE(env.value.cc.has_value());
  ASSERT_EQ(env.value.cc->size(), 2u);
  EXPECT_EQ(*(*env.value.cc)[1].name, "John Klensin");
  // The NIL in an address's first field leaves the name without a value, while the entry itself
  // stays in the list.
  EXPECT_FALSE((*env.value.cc)[0].name.has_value());
  EXPECT_FALSE(env.value.bcc.has_value());
  EXPECT_EQ(*env.value.message_id, "<B27397-0100000@cac.washington.edu>");

  // Two addresses separated by a space parse; an empty address list is an empty list.
  EXPECT_EQ(kind(parse_envelope("(NIL NIL ((NIL NIL \"a\" \"b\") (NIL NIL \"c\" \"d\")) NIL NIL NIL NIL NIL NIL NIL) ")),
            "complete");
  auto empty = parse_envelope("(NIL NIL NIL NIL NIL NIL () NIL NIL NIL) ");
  ASSERT_EQ(kind(empty), "complete");
  // An empty list has a value with no entries, unlike the NIL bcc above, which has no value at
  // all.
  ASSERT_TRUE(empty.value.cc.has_value());
  EXPECT_TRUE(empty.value.cc->empty());
  // Group syntax comes back as ordinary addresses.
  auto group = parse_envelope(
      "(NIL NIL NIL NIL NIL ((NIL NIL \"undisclosed-recipients\" NIL)(NIL NIL NIL NIL)) NIL NIL NIL NIL) ");
  ASSERT_EQ(kind(group), "complete");
  // Both group markers stay in the list: the opening one, with only a mailbox, and the closing
  // one, all NIL. Code that walks the addresses must therefore expect entries without a host or
  // mailbox.
  EXPECT_EQ(group.value.to->size(), 2u);
}

TEST(ImapFetchItems, EnvelopeSubjectsKeepEightBitBytes) {
  // The e is written as \x65 because a plain e after \x9F would be read as another hex digit of
  // that escape. On the wire the inner quotes are escaped with backslashes; the parsed subject has
  // the quotes without them, and the UTF-8 bytes unchanged.
  auto env = parse_envelope("(NIL \"Gr\xC3\xBC\xC3\x9F\x65 \\\"x\\\"\" NIL NIL NIL NIL NIL NIL NIL NIL) ");
  ASSERT_EQ(kind(env), "complete");
  EXPECT_EQ(*env.value.subject, "Gr\xC3\xBC\xC3\x9F\x65 \"x\"");
}

TEST(ImapFetchItems, FetchLineFraming) {
  EXPECT_EQ(line("* 1 FETCH (UID 5 FLAGS ())"), "Fetch(1)[Uid(5), Flags[]]");
  // Items are separated by exactly one space, yet a single space before the closing parenthesis is
  // accepted. An empty FLAGS list is fine, but a FETCH with no items at all fails.
  EXPECT_EQ(line("* 1 FETCH (UID 5  FLAGS ())"), "FAILED");
  EXPECT_EQ(line("* 1 FETCH (UID 5 )"), "Fetch(1)[Uid(5)]");
  EXPECT_EQ(line("* 1 FETCH ()"), "FAILED");
  // The message number is an unsigned 32-bit value: 2^32 - 1 is accepted and 2^32 refuses the
  // whole line instead of wrapping to 0.
  EXPECT_EQ(line("* 4294967295 FETCH (UID 1)"), "Fetch(4294967295)[Uid(1)]");
  EXPECT_EQ(line("* 4294967296 FETCH (UID 1)"), "FAILED");
}

}  // namespace
}  // namespace brimlet::imap_parser
