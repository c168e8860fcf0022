// Valid responses from the extensions servers use beyond the core grammar, and the harmless deviations real servers
// send: each must parse, since a response that fails to parse costs the command that needed it.
#include <gtest/gtest.h>

#include "helpers.h"

namespace brimlet::imap_parser {
namespace {

using testing::Case;
using testing::line;

// Runs responses with extension data and small syntax slips through the same parser and checks
// that the useful part survives. Extra data is read and dropped, odd but readable values are
// mapped to a neutral one, and only lines with no clear reading are refused. Tables compare
// printed forms, while the header section test walks the parsed FETCH value, because it has to
// look at the field lists themselves.
TEST(ImapServerResponses, StatusItemsBeyondTheKeptOnesAreSkipped) {
  // A skipped item's value must be consumed in full, whatever its shape: a number, NIL, a
  // parenthesised id or a quoted string. Otherwise the parser would lose its place and miss the
  // items behind it, such as UIDNEXT 9 after SIZE 12345. The extended data after a LIST name is
  // dropped in the same way. An item that would be skipped still needs a value, so (SIZE) fails.
  const Case table[] = {
      {"* STATUS INBOX (MESSAGES 3 SIZE 12345 UIDNEXT 9 DELETED 1 DELETED-STORAGE 100 UNSEEN 2)",
       "Status{mailbox=\"INBOX\", items=[Messages(3), UidNext(9), Unseen(2)]}"},
      {"* STATUS \"Sent\" (MAILBOXID (F2212ea87-6097-4256-9d51-71338625) APPENDLIMIT NIL HIGHESTMODSEQ 7)",
       "Status{mailbox=\"Sent\", items=[HighestModSeq(7)]}"},
      {"* STATUS Drafts (APPENDLIMIT 10485760 UIDVALIDITY 1 SIZE 18446744073709551615)",
       "Status{mailbox=\"Drafts\", items=[UidValidity(1)]}"},
      {"* STATUS Archive (X-FUTURE \"text\" MESSAGES 0 )", "Status{mailbox=\"Archive\", items=[Messages(0)]}"},
      // LIST-STATUS: a LIST line with extended data, then the STATUS of that mailbox.
      {"* LIST (\\HasNoChildren) \"/\" \"Archive\" (\"CHILDINFO\" (\"SUBSCRIBED\"))",
       "List{attributes=[Extension(\"\\HasNoChildren\")], delimiter=\"/\", name=\"Archive\"}"},
      {"* LIST () \"/\" \"New\" (\"OLDNAME\" (\"Old\"))", "List{attributes=[], delimiter=\"/\", name=\"New\"}"},
      // Still refused: an item without its value, a known item with a value of the wrong kind.
      {"* STATUS INBOX (SIZE)", "FAILED"},
      {"* STATUS INBOX (MESSAGES x)", "FAILED"},
      {"* STATUS INBOX (SIZE 1 MESSAGES)", "FAILED"},
  };
  CHECK_TABLE(table);
}

// Checks optional parts that come after or inside otherwise ordinary responses, and the number
// widths they need.
TEST(ImapServerResponses, ExtensionDataOfSearchListMetadataAndId) {
  // MODSEQ is accepted after an empty result as well, so "(MODSEQ 1)" alone gives no matches and
  // the value 1. When its number is unreadable the line fails and the group is not silently
  // ignored. ID with only a space in its parentheses equals an empty one. RFC822.SIZE goes beyond
  // 32 bits: 4294967296 is one more than a 32-bit number can hold.
  const Case table[] = {
      {"* SEARCH 2 5 6 (MODSEQ 917162500)", "Search[2, 5, 6] ModSeq(917162500)"},
      {"* SEARCH (MODSEQ 1)", "Search[] ModSeq(1)"},
      {"* SORT 9 3 (MODSEQ 18446744073709551615)", "Sort[9, 3] ModSeq(18446744073709551615)"},
      {"* SEARCH 2 (MODSEQ x)", "FAILED"},
      {"* METADATA INBOX (/private/comment \"My comment\")",
       "MetadataValues{mailbox=\"INBOX\", values=[(\"/private/comment\" \"My comment\")]}"},
      {"* METADATA Archive /shared/comment /private/comment",
       "MetadataEntries{mailbox=\"Archive\", entries=[\"/shared/comment\", \"/private/comment\"]}"},
      {"* ID ()", "Id{}"},
      {"* ID ( )", "Id{}"},
      {"* ID (\"name\" \"Cyrus\" \"version\" NIL \"vendor\" NIL)", "Id{\"name\": \"Cyrus\"}"},
      {"* 3 FETCH (RFC822.SIZE 9223372036854775807)", "Fetch(3)[Rfc822Size(9223372036854775807)]"},
      {"* 3 FETCH (RFC822.SIZE 4294967296 UID 8)", "Fetch(3)[Rfc822Size(4294967296), Uid(8)]"},
  };
  CHECK_TABLE(table);
}

// BODY without a section is the short form of BODYSTRUCTURE and gives the same value. The parser
// has to tell it from BODY[...] by what follows the word, and the third row holds both forms in
// one FETCH.
TEST(ImapServerResponses, NonExtensibleBodyStructure) {
  // The parts of a multipart follow each other without a space, and only the subtype "MIXED" is
  // sent; the type MULTIPART is filled in by the parser. A TEXT part has a line count after its
  // octets, so "10 1" means ten octets and one line, while the IMAGE part ends with its octets.
  const Case table[] = {
      {"* 1 FETCH (UID 3 BODY (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 10 1))",
       "Fetch(1)[Uid(3), BodyStructure Text(\"TEXT\"/\"PLAIN\" params=[(\"CHARSET\" \"utf-8\")] id=NIL desc=NIL "
       "enc=7BIT octets=10 lines=1)]"},
      {"* 2 FETCH (BODY ((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1)(\"IMAGE\" \"PNG\" NIL NIL NIL \"BASE64\" 4) "
       "\"MIXED\"))",
       "Fetch(2)[BodyStructure Multipart(\"MULTIPART\"/\"MIXED\" parts=[Text(\"TEXT\"/\"PLAIN\" params=NIL id=NIL "
       "desc=NIL enc=7BIT octets=1 lines=1), Basic(\"IMAGE\"/\"PNG\" params=NIL id=NIL desc=NIL enc=BASE64 "
       "octets=4)])]"},
      {"* 3 FETCH (BODY[TEXT] \"x\" BODY (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1))",
       "Fetch(3)[Body[TEXT] \"x\", BodyStructure Text(\"TEXT\"/\"PLAIN\" params=NIL id=NIL desc=NIL enc=7BIT "
       "octets=1 lines=1)]"},
      {"* 4 FETCH (BODY (\"TEXT\"))", "FAILED"},
  };
  CHECK_TABLE(table);
}

// Callers act on these codes, so they must arrive as values and not as text: MODIFIED 7,9:11
// yields the single number 7 and the range 9 to 11.
TEST(ImapServerResponses, CondstoreAndQresyncCodesAreTyped) {
  const Case table[] = {
      {"a5 OK [MODIFIED 7,9:11] Conditional STORE failed",
       "TaggedStatus{tag=\"a5\", status=Ok, code=Modified([7, 9:11]), text=\"Conditional STORE failed\"}"},
      {"* OK [NOMODSEQ] Sorry", "UntaggedStatus{status=Ok, code=NoModSeq, text=\"Sorry\"}"},
      {"* OK [CLOSED] Previous mailbox is now closed",
       "UntaggedStatus{status=Ok, code=Closed, text=\"Previous mailbox is now closed\"}"},
      // A code that does not fit stays part of the text.
      {"a6 OK [MODIFIED x] odd", "TaggedStatus{tag=\"a6\", status=Ok, code=NIL, text=\"[MODIFIED x] odd\"}"},
  };
  CHECK_TABLE(table);
}

// Three header sections in one FETCH show that the field names, the NOT form and a part number are
// kept separately for each item.
TEST(ImapServerResponses, HeaderFieldSectionsKeepTheirFieldLists) {
  ParsedResponse r = parse_response(
      "* 1 FETCH (BODY[HEADER.FIELDS (SUBJECT FROM)] {4}\r\nS:x\n BODY[HEADER.FIELDS.NOT (SUBJECT)] {4}\r\nF:y\n "
      "BODY[1.HEADER.FIELDS (DATE)] NIL)\r\n");
  ASSERT_EQ(r.kind, OutcomeKind::complete);
  const auto& fetch = std::get<Response::Fetch>(r.response.value);
  // Asserted first, because the checks below use indexes 0 to 2.
  ASSERT_EQ(fetch.attributes.size(), 3u);
  std::vector<const SectionSpec*> sections;
  // The loop variable must be a reference. The pointers collected below lead into r.response and
  // would dangle if they were taken from a copy made for each pass.
  for (const auto& a : fetch.attributes) {
    const auto& body = std::get<AttributeValue::BodySection>(a.value);
    // The optionals are asserted before they are dereferenced here and after the loop; an empty
    // one stops the test.
    ASSERT_TRUE(body.section.has_value());
    ASSERT_TRUE(body.section->fields.has_value());
    // HEADER.FIELDS and HEADER.FIELDS.NOT both count as header text; only the field list and its
    // negated mark tell them from plain HEADER.
    EXPECT_EQ(body.section->text, SectionText::header);
    sections.push_back(&*body.section);
  }
  EXPECT_FALSE(sections[0]->fields->negated);
  // Names keep the order in which the server sent them, SUBJECT before FROM.
  EXPECT_EQ(sections[0]->fields->names, (std::vector<Bytes>{"SUBJECT", "FROM"}));
  EXPECT_TRUE(sections[1]->fields->negated);
  EXPECT_EQ(sections[1]->fields->names, (std::vector<Bytes>{"SUBJECT"}));
  // The leading "1." turns the section into one of a body part, and its field list DATE is still
  // attached.
  EXPECT_EQ(sections[2]->kind, SectionSpec::Kind::part);
  EXPECT_EQ(sections[2]->fields->names, (std::vector<Bytes>{"DATE"}));
  // The second literal must hold its own four bytes, line feed included, which shows that the
  // first one ended at the right place.
  EXPECT_EQ(*std::get<AttributeValue::BodySection>(fetch.attributes[1].value).data, "F:y\n");
  // Plain HEADER has no field list.
  ParsedResponse plain = parse_response("* 1 FETCH (BODY[HEADER] NIL)\r\n");
  ASSERT_EQ(plain.kind, OutcomeKind::complete);
  EXPECT_FALSE(std::get<AttributeValue::BodySection>(std::get<Response::Fetch>(plain.response.value).attributes[0].value)
                   .section->fields);
}

// Accepts slips that leave the meaning clear, mainly a spare space before a closing parenthesis or
// at the end of the line.
TEST(ImapServerResponses, HarmlessDeviationsAreTolerated) {
  // Negative values become 0 in MODSEQ and in the octet and line counts of a body structure, so
  // -12 octets reads as 0. UID has no such leniency: -5 fails, since a made-up UID would point at
  // the wrong message. An INTERNALDATE of NIL becomes an empty date. The empty address list ()
  // stays an empty list and is not turned into NIL.
  const Case table[] = {
      {"* 1 EXISTS ", "Exists(1)"},
      {"* 1 FETCH (UID 5 FLAGS (\\Seen)) ", "Fetch(1)[Uid(5), Flags[\"\\Seen\"]]"},
      {"a1 OK ", "TaggedStatus{tag=\"a1\", status=Ok, code=NIL, text=NIL}"},
      {"* 1 FETCH (UID 5 )", "Fetch(1)[Uid(5)]"},
      {"* 1 FETCH (UID 5 FLAGS (\\Seen ) )", "Fetch(1)[Uid(5), Flags[\"\\Seen\"]]"},
      {"* 1 FETCH (BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\" ) NIL NIL \"7BIT\" 1 1 NIL NIL NIL ))",
       "Fetch(1)[BodyStructure Text(\"TEXT\"/\"PLAIN\" params=[(\"CHARSET\" \"utf-8\")] id=NIL desc=NIL enc=7BIT "
       "octets=1 lines=1)]"},
      {"* 1 FETCH (ENVELOPE (NIL \"s\" ((NIL NIL \"a\" \"b\" )) NIL NIL () NIL NIL NIL NIL ))",
       "Fetch(1)[Envelope{date=NIL, subject=\"s\", from=[(NIL NIL \"a\" \"b\")], sender=NIL, reply_to=NIL, to=[], "
       "cc=NIL, bcc=NIL, in_reply_to=NIL, message_id=NIL}]"},
      {"* 1 FETCH (UID 2 MODSEQ (-1))", "Fetch(1)[Uid(2), ModSeq(0)]"},
      {"* 1 FETCH (BODYSTRUCTURE (\"IMAGE\" \"GIF\" NIL NIL NIL \"BASE64\" -1))",
       "Fetch(1)[BodyStructure Basic(\"IMAGE\"/\"GIF\" params=NIL id=NIL desc=NIL enc=BASE64 octets=0)]"},
      {"* 1 FETCH (BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" -12 -1))",
       "Fetch(1)[BodyStructure Text(\"TEXT\"/\"PLAIN\" params=NIL id=NIL desc=NIL enc=7BIT octets=0 lines=0)]"},
      {"* 1 FETCH (INTERNALDATE NIL UID 4)", "Fetch(1)[InternalDate(\"\"), Uid(4)]"},
      // Still refused: two spaces between items, a sign inside a number, a lone minus.
      {"* 1 FETCH (UID 5  FLAGS ())", "FAILED"},
      {"* 1 FETCH (UID -5)", "FAILED"},
      {"* 1 FETCH (MODSEQ (-))", "FAILED"},
  };
  CHECK_TABLE(table);
}

}  // namespace
}  // namespace brimlet::imap_parser
