// Lexical tokens: numbers, quoted strings, literals, atoms, astrings, flags, UID sets, ID pairs, METADATA names.
#include <gtest/gtest.h>

#include "helpers.h"

namespace brimlet::imap_parser {
namespace {

using testing::kind;

// Calls the token parsers directly, below the level of whole responses. Each result is complete, a
// mismatch with the offset of the offending byte, or incomplete with the number of bytes still
// needed, or a question mark where that is not known; kind prints these as one short string. Input
// may arrive in pieces, so a token without a closing mark of its own needs a following byte to be
// complete, which is why most inputs end in a space or parenthesis.
TEST(ImapTokens, NumberBoundaries) {
  auto max32 = parse_number("4294967295 ");
  ASSERT_EQ(kind(max32), "complete");
  EXPECT_EQ(max32.value, 4294967295u);
  // Only the ten digits are consumed; the space that ended the number is left for the caller.
  EXPECT_EQ(max32.consumed, 10u);
  // One more overflows: a mismatch at the byte after the digits, never a truncated value.
  EXPECT_EQ(kind(parse_number("4294967296 ")), "mismatch@10");
  EXPECT_EQ(parse_number("007)").value, 7u);
  EXPECT_EQ(kind(parse_number("0 ")), "complete");
  // Digits that reach the end of the input may go on.
  EXPECT_EQ(kind(parse_number("123")), "incomplete(1)");
  // Empty input is incomplete and not a mismatch, since digits may still arrive.
  EXPECT_EQ(kind(parse_number("")), "incomplete(1)");
  EXPECT_EQ(kind(parse_number("-1 ")), "mismatch@0");
  EXPECT_EQ(kind(parse_number("+1 ")), "mismatch@0");
}

// Same rules as for the 32-bit numbers, with the limit at 18446744073709551615.
TEST(ImapTokens, Number64Boundaries) {
  auto max64 = parse_number_64("18446744073709551615)");
  ASSERT_EQ(kind(max64), "complete");
  EXPECT_EQ(max64.value, 18446744073709551615ull);
  EXPECT_EQ(kind(parse_number_64("18446744073709551616)")), "mismatch@20");
  EXPECT_EQ(parse_number_64("4294967296 ").value, 4294967296ull);
  // Overflow is judged by value and not by length: this has more than 20 digits, but the leading
  // zeros add nothing and the result is 42.
  EXPECT_EQ(parse_number_64("00000000000000000000000000042 ").value, 42u);
  // All 23 digits are read before the overflow is reported, so the offset is again the byte after
  // the last digit.
  EXPECT_EQ(kind(parse_number_64("99999999999999999999999 ")), "mismatch@23");
}

TEST(ImapTokens, QuotedStrings) {
  auto empty = parse_quoted("\"\" ");
  ASSERT_EQ(kind(empty), "complete");
  EXPECT_EQ(empty.value, "");
  EXPECT_EQ(empty.consumed, 2u);
  // Held in a named string because the parsed value points into it and must not outlive it.
  const std::string input = "\"hello world\")";
  auto plain = parse_quoted(input);
  EXPECT_EQ(plain.value, "hello world");
  // An empty store shows that nothing had to be rewritten, so the value can refer to the input.
  EXPECT_TRUE(plain.store.empty());
  EXPECT_EQ(plain.value.data(), input.data() + 1);  // a view into the input, no copy
  // Only a quote or a backslash may be escaped. The offset is that of the x after the backslash:
  // quote 0, a 1, backslash 2, x 3.
  EXPECT_EQ(kind(parse_quoted("\"a\\x\" ")), "mismatch@3");
  EXPECT_EQ(kind(parse_quoted("\"abc")), "incomplete(1)");
  EXPECT_EQ(kind(parse_quoted("\"")), "incomplete(?)");
  EXPECT_EQ(kind(parse_quoted("\"ab\\")), "incomplete(1)");
  EXPECT_EQ(kind(parse_quoted("\"a\rb\" ")), "mismatch@2");
  EXPECT_EQ(kind(parse_quoted("\"a\nb\" ")), "mismatch@2");
  // The length is given explicitly because a view built from the plain literal would stop at the
  // NUL.
  EXPECT_EQ(kind(parse_quoted(std::string_view("\"a\0b\" ", 6))), "mismatch@2");
  EXPECT_EQ(kind(parse_quoted("abc")), "mismatch@0");
}

TEST(ImapTokens, QuotedStringsUndoTheirEscapes) {
  // A delimiter sent as "\\" is the single byte backslash; an escaped quote is a quote.
  auto backslash = parse_quoted("\"\\\\\" ");
  ASSERT_EQ(kind(backslash), "complete");
  EXPECT_EQ(backslash.value, "\\");
  // The unescaped text is not found as such in the input, so the parser has to keep its own copy
  // in store.
  EXPECT_FALSE(backslash.store.empty());
  auto quote = parse_quoted("\"say \\\"hi\\\"\" ");
  EXPECT_EQ(quote.value, "say \"hi\"");
  // consumed counts bytes on the wire, 12 with the outer quotes and both backslashes, though the
  // value has only 8.
  EXPECT_EQ(quote.consumed, 12u);
}

// At this level bytes are left as they came, so the lone E9 stays E9; no replacement character is
// put in here.
TEST(ImapTokens, QuotedStringsAcceptEightBitBytes) {
  auto utf8 = parse_quoted("\"Gr\xC3\xBC\xC3\x9F\x65\" ");
  ASSERT_EQ(kind(utf8), "complete");
  EXPECT_EQ(utf8.value, "Gr\xC3\xBC\xC3\x9F\x65");
  auto latin1 = parse_quoted("\"caf\xE9\" ");
  ASSERT_EQ(kind(latin1), "complete");
  EXPECT_EQ(latin1.value, "caf\xE9");
}

TEST(ImapTokens, Literals) {
  auto lit = parse_literal("{5}\r\nab\r\nc)");
  ASSERT_EQ(kind(lit), "complete");
  EXPECT_EQ(lit.value, "ab\r\nc");
  // Three bytes for {5}, two for CRLF and five of content make 10. The CRLF inside the content is
  // plain data.
  EXPECT_EQ(lit.consumed, 10u);
  auto zero = parse_literal("{0}\r\n)");
  EXPECT_EQ(kind(zero), "complete");
  EXPECT_EQ(zero.value, "");
  auto nul = parse_literal(std::string_view("{3}\r\n\0\r\n", 8));
  EXPECT_EQ(nul.value, std::string_view("\0\r\n", 3));
  EXPECT_EQ(kind(parse_literal("{3}\r\nab")), "incomplete(1)");
  // The announced size is used to say how much is missing, so a reader can wait for all 300 bytes
  // at once.
  EXPECT_EQ(kind(parse_literal("{300}\r\n")), "incomplete(300)");
  // The header must end in CRLF. The closing brace and the line end are matched together, so the
  // offset is that of the brace.
  EXPECT_EQ(kind(parse_literal("{3}\nabc")), "mismatch@2");
  EXPECT_EQ(kind(parse_literal("{3}")), "incomplete(2)");
  EXPECT_EQ(kind(parse_literal("{3}\r")), "incomplete(1)");
  EXPECT_EQ(kind(parse_literal("{3+}\r\nabc")), "mismatch@2");
  EXPECT_EQ(kind(parse_literal("~{3}\r\nabc")), "mismatch@0");
}

TEST(ImapTokens, StringsAndNStrings) {
  EXPECT_EQ(parse_string("\"x\" ").value, "x");
  EXPECT_EQ(parse_string("{1}\r\ny ").value, "y");
  auto nil = parse_nstring("nIl ");
  ASSERT_EQ(kind(nil), "complete");
  EXPECT_FALSE(nil.value.has_value());
  // Quotes make NIL an ordinary three-letter string; only the bare word means no value.
  auto quoted_nil = parse_nstring("\"NIL\" ");
  ASSERT_TRUE(quoted_nil.value.has_value());
  EXPECT_EQ(*quoted_nil.value, "NIL");
  // NIL followed by a letter matches and leaves the letter.
  auto nilx = parse_nstring("NILX");
  EXPECT_EQ(kind(nilx), "complete");
  EXPECT_EQ(nilx.consumed, 3u);
  EXPECT_EQ(kind(parse_nstring("NI")), "incomplete(1)");
}

TEST(ImapTokens, AtomsAndAstrings) {
  auto atom = parse_atom("FOO.bar ");
  EXPECT_EQ(atom.value, "FOO.bar");
  EXPECT_EQ(kind(parse_atom("FOO")), "incomplete(1)");  // never a shorter atom
  EXPECT_EQ(kind(parse_atom("(x")), "mismatch@0");
  EXPECT_EQ(parse_atom("a\x7F b").value, "a\x7F");  // DEL is an atom character
  // An atom ends before "]", which lets a response code find its closing bracket, whereas an
  // astring takes the bracket as part of its text.
  EXPECT_EQ(parse_atom("a]b ").value, "a");
  EXPECT_EQ(parse_astring("a]b ").value, "a]b");
  EXPECT_EQ(parse_astring("\"a b\" ").value, "a b");
  EXPECT_EQ(parse_astring("{3}\r\na b ").value, "a b");
  EXPECT_EQ(kind(parse_astring("(")), "mismatch@0");
}

TEST(ImapTokens, FlagLists) {
  auto flags = parse_flag_list("(\\Seen \\* $Forwarded ) ");
  ASSERT_EQ(kind(flags), "complete");
  EXPECT_EQ(flags.value, (std::vector<Text>{"\\Seen", "\\*", "$Forwarded"}));
  EXPECT_TRUE(parse_flag_list("() ").value.empty());
  // One space separates flags. The first is at offset 6, so the second, at 7, is where a flag
  // should have begun.
  EXPECT_EQ(kind(parse_flag_list("(\\Seen  \\Draft) ")), "mismatch@7");
  // A lone backslash is the flag "\".
  EXPECT_EQ(parse_flag_list("(\\ a) ").value, (std::vector<Text>{"\\", "a"}));
  EXPECT_EQ(kind(parse_flag_list("(\\Seen")), "incomplete(1)");
}

TEST(ImapTokens, UidSets) {
  // The closing bracket, as found after a set in a response code, ends the last number and so
  // completes the set.
  auto set = parse_uid_set("3,7:5,9]");
  ASSERT_EQ(kind(set), "complete");
  ASSERT_EQ(set.value.size(), 3u);
  EXPECT_EQ(set.value[0], (UidSetItem{UidSetItem::Kind::single, 3, 3}));
  // 7:5 is stored with its smaller end first, and a single number has both ends equal.
  EXPECT_EQ(set.value[1], (UidSetItem{UidSetItem::Kind::range, 5, 7}));
  EXPECT_EQ(set.value[2], (UidSetItem{UidSetItem::Kind::single, 9, 9}));
  // A comma followed by a space ends the set and stays unconsumed.
  auto cut = parse_uid_set("3, 4");
  ASSERT_EQ(kind(cut), "complete");
  EXPECT_EQ(cut.value.size(), 1u);
  EXPECT_EQ(cut.consumed, 1u);
  // The 4 may be the start of a longer number such as 42, so the set cannot be closed yet.
  EXPECT_EQ(kind(parse_uid_set("3,4")), "incomplete(1)");
  EXPECT_EQ(kind(parse_uid_set("*:4 ")), "mismatch@0");
  EXPECT_EQ(parse_uid_set("4294967295:1 ").value[0], (UidSetItem{UidSetItem::Kind::range, 1, 4294967295u}));
}

TEST(ImapTokens, IdParameters) {
  // Any run of spaces and tabs may stand between key and value.
  auto pair = parse_id_parameter("\"name\" \t \"Dovecot\")");
  ASSERT_EQ(kind(pair), "complete");
  EXPECT_EQ(pair.value.first, "name");
  EXPECT_EQ(pair.value.second, std::optional<Text>("Dovecot"));
  auto nil = parse_id_parameter("\"x\" NIL)");
  EXPECT_FALSE(nil.value.second.has_value());
  // Here the end of the input right after the key is a mismatch at offset 6, not an incomplete
  // pair.
  EXPECT_EQ(kind(parse_id_parameter("\"name\"")), "mismatch@6");
  EXPECT_EQ(kind(parse_id_parameter("name \"x\")")), "mismatch@0");
}

TEST(ImapTokens, MetadataEntryNames) {
  // Each name ends in a space that stops the atom, and the check below cuts it off again. The list
  // shows that /vendor can be followed by one or more parts and that an empty part, as in "//x",
  // passes.
  for (std::string_view ok : {"/shared/comment ", "/private/comment ", "/shared/admin ", "/shared/vendor/tool/x ",
                              "/private/vendor/tool ", "/shared/comment//x "}) {
    auto o = parse_entry_name(ok);
    EXPECT_EQ(kind(o), "complete") << ok;
    EXPECT_EQ(o.value, ok.substr(0, ok.size() - 1));
  }
  // admin exists only under /shared. The failure is reported at the start of the name, since the
  // name as a whole is refused, and reason tells which rule it broke.
  auto admin = parse_entry_name("/private/admin ");
  EXPECT_EQ(kind(admin), "mismatch@0");
  EXPECT_EQ(admin.reason, "Entry name is not continued with /admin, /vendor or /comment");
  EXPECT_EQ(parse_entry_name("/public/comment ").reason, "Entry Name doesn't start with /private or /shared");
  EXPECT_EQ(parse_entry_name("\"/shared/comment/a%b\" ").reason, "Entry name path is corrupted");
  // In atom form "%" ends the name before the check sees it.
  EXPECT_EQ(parse_entry_name("/shared/comment/a%b ").consumed, 17u);
  // /vendor alone is not enough; a further part has to follow it.
  EXPECT_EQ(kind(parse_entry_name("/shared/vendor ")), "mismatch@0");
  // Inside a quoted name a space ends the check; the whole value is the name.
  EXPECT_EQ(parse_entry_name("\"/shared/comment x%\" ").value, "/shared/comment x%");
}

}  // namespace
}  // namespace brimlet::imap_parser
