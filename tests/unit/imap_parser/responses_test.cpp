// Whole responses: continuation requests, status responses with their codes, untagged data of RFC 3501/9051 and
// of the extensions in use (CONDSTORE, QRESYNC, UIDPLUS, SPECIAL-USE, ID, QUOTA, ACL, METADATA, ENABLE, Gmail).
#include <gtest/gtest.h>

#include "helpers.h"

namespace brimlet::imap_parser {
namespace {

using testing::Case;
using testing::line;

// Feeds one complete server response at a time to the parser and checks the value that comes back.
// Most tests are tables that pair an input with the printed form of the parsed value, or with
// FAILED where the line must be refused. Table inputs and those given to line leave out the final
// CRLF, while inputs to parse_response carry it. Tests that need more than the printed form read
// the parsed variant, the consumed count or the failure excerpt directly, after asserting the
// outcome kind.
TEST(ImapResponses, Continuations) {
  // The space after the plus is optional, and a plus with nothing after it gives NIL rather than
  // an empty text. Base64 challenge data is handed on as plain text without decoding. A bracketed
  // code such as [ALERT] is split off first, so the text is just "hi".
  const Case table[] = {
      {"+ Ready for literal data", "Continuation{code=NIL, text=\"Ready for literal data\"}"},
      {"+Ready", "Continuation{code=NIL, text=\"Ready\"}"},
      {"+ YGgGCSqGSIb3EgECAgIAb1kwV6AD==", "Continuation{code=NIL, text=\"YGgGCSqGSIb3EgECAgIAb1kwV6AD==\"}"},
      {"+", "Continuation{code=NIL, text=NIL}"},
      {"+ ", "Continuation{code=NIL, text=NIL}"},
      {"+ [ALERT] hi", "Continuation{code=Alert, text=\"hi\"}"},
  };
  CHECK_TABLE(table);
}

// A tagged line needs a tag and a known status word, while code and text may both be absent.
// Status words match in any case, so "ok" gives Ok, but an unknown word such as MAYBE fails the
// line.
TEST(ImapResponses, TaggedCompletions) {
  // The tag "t]x" is accepted while "A+1" is refused, because a plus would be confused with a
  // continuation request. UIDNEXT without its number is no valid code, yet the line still parses:
  // code becomes NIL and the brackets stay at the front of the text. "a1" alone fails for want of
  // a status.
  const Case table[] = {
      {"a1 OK [READ-WRITE] SELECT completed", "TaggedStatus{tag=\"a1\", status=Ok, code=ReadWrite, text=\"SELECT completed\"}"},
      {"A932 OK [READ-ONLY] EXAMINE completed", "TaggedStatus{tag=\"A932\", status=Ok, code=ReadOnly, text=\"EXAMINE completed\"}"},
      {"a8 OK", "TaggedStatus{tag=\"a8\", status=Ok, code=NIL, text=NIL}"},
      {"a2 ok done", "TaggedStatus{tag=\"a2\", status=Ok, code=NIL, text=\"done\"}"},
      {"a7 BYE", "TaggedStatus{tag=\"a7\", status=Bye, code=NIL, text=NIL}"},
      {"a7 PREAUTH x", "TaggedStatus{tag=\"a7\", status=PreAuth, code=NIL, text=\"x\"}"},
      {"A003 NO [TRYCREATE] no such mailbox", "TaggedStatus{tag=\"A003\", status=No, code=TryCreate, text=\"no such mailbox\"}"},
      {"a6 BAD [UIDNEXT] what", "TaggedStatus{tag=\"a6\", status=Bad, code=NIL, text=\"[UIDNEXT] what\"}"},
      {"t]x OK done", "TaggedStatus{tag=\"t]x\", status=Ok, code=NIL, text=\"done\"}"},
      {"A+1 OK done", "FAILED"},
      {"a1 MAYBE done", "FAILED"},
      {"a1", "FAILED"},
  };
  CHECK_TABLE(table);
}

// A bracketed code is tried as a typed code, and if it does not fit, the whole bracket falls back
// into the text. A malformed code therefore never hides the status itself, which the caller needs
// to know whether the command succeeded.
TEST(ImapResponses, StatusResponsesAndCodes) {
  // UID values are 32-bit: 3857529045 becomes UidValidity, while 4294967296, one past the maximum,
  // leaves code NIL and stays in the text. Mod-sequences are 64-bit and go up to
  // 18446744073709551615. A CAPABILITY code needs IMAP4rev1 or IMAP4rev2 among its words, or it
  // too turns into text. BADCHARSET without a list prints NIL, not an empty list. In COPYUID the
  // set 304,319:320 keeps its single number and its range as separate items.
  const Case table[] = {
      {"* OK [READ-WRITE]", "UntaggedStatus{status=Ok, code=ReadWrite, text=NIL}"},
      {"* OK [ALERT] System shutdown in 10 minutes", "UntaggedStatus{status=Ok, code=Alert, text=\"System shutdown in 10 minutes\"}"},
      {"* OK [NOMODSEQ] Sorry", "UntaggedStatus{status=Ok, code=NoModSeq, text=\"Sorry\"}"},
      {"* OK [UIDNEXT 17] x", "UntaggedStatus{status=Ok, code=UidNext(17), text=\"x\"}"},
      {"* OK [UIDNEXT] x", "UntaggedStatus{status=Ok, code=NIL, text=\"[UIDNEXT] x\"}"},
      {"* OK [UIDNEXT 17 x", "UntaggedStatus{status=Ok, code=NIL, text=\"[UIDNEXT 17 x\"}"},
      {"* OK [UIDVALIDITY 3857529045] UIDs valid", "UntaggedStatus{status=Ok, code=UidValidity(3857529045), text=\"UIDs valid\"}"},
      {"* OK [UIDVALIDITY 4294967296] x", "UntaggedStatus{status=Ok, code=NIL, text=\"[UIDVALIDITY 4294967296] x\"}"},
      {"* OK [UNSEEN 12] Message 12 is first unseen", "UntaggedStatus{status=Ok, code=Unseen(12), text=\"Message 12 is first unseen\"}"},
      {"* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited", "UntaggedStatus{status=Ok, code=PermanentFlags[\"\\Deleted\", \"\\Seen\", \"\\*\"], text=\"Limited\"}"},
      {"* OK [CAPABILITY IMAP4rev1 IDLE AUTH=PLAIN] ready", "UntaggedStatus{status=Ok, code=Capabilities[Imap4rev1, Atom(IDLE), Auth(PLAIN)], text=\"ready\"}"},
      {"* OK [CAPABILITY IDLE AUTH=PLAIN] ready", "UntaggedStatus{status=Ok, code=NIL, text=\"[CAPABILITY IDLE AUTH=PLAIN] ready\"}"},
      {"* OK [CAPABILITY IMAP4rev2 IDLE] ready", "UntaggedStatus{status=Ok, code=Capabilities[Imap4rev2, Atom(IDLE)], text=\"ready\"}"},
      {"* OK [HIGHESTMODSEQ 715194045007] Highest", "UntaggedStatus{status=Ok, code=HighestModSeq(715194045007), text=\"Highest\"}"},
      {"* OK [HIGHESTMODSEQ 18446744073709551615]", "UntaggedStatus{status=Ok, code=HighestModSeq(18446744073709551615), text=NIL}"},
      {"* OK [PARSE] bad header", "UntaggedStatus{status=Ok, code=Parse, text=\"bad header\"}"},
      {"* NO [BADCHARSET (UTF-8 \"ISO-8859-1\")] x", "UntaggedStatus{status=No, code=BadCharset[\"UTF-8\", \"ISO-8859-1\"], text=\"x\"}"},
      {"* NO [BADCHARSET] x", "UntaggedStatus{status=No, code=BadCharset(NIL), text=\"x\"}"},
      {"A1 OK [APPENDUID 38505 3955] APPEND completed", "TaggedStatus{tag=\"A1\", status=Ok, code=AppendUid(38505, [3955]), text=\"APPEND completed\"}"},
      {"A2 OK [COPYUID 38505 304,319:320 3956:3958] Done", "TaggedStatus{tag=\"A2\", status=Ok, code=CopyUid(38505, [304, 319:320], [3956:3958]), text=\"Done\"}"},
      {"A3 NO [UIDNOTSTICKY] Non-persistent UIDs", "TaggedStatus{tag=\"A3\", status=No, code=UidNotSticky, text=\"Non-persistent UIDs\"}"},
      {"a4 OK [METADATA LONGENTRIES 2199] done", "TaggedStatus{tag=\"a4\", status=Ok, code=MetadataLongEntries(2199), text=\"done\"}"},
      {"a4 NO [METADATA MAXSIZE 1024] too large", "TaggedStatus{tag=\"a4\", status=No, code=MetadataMaxSize(1024), text=\"too large\"}"},
      {"a5 NO [METADATA TOOMANY] too many", "TaggedStatus{tag=\"a5\", status=No, code=MetadataTooMany, text=\"too many\"}"},
      {"a5 NO [METADATA NOPRIVATE] none", "TaggedStatus{tag=\"a5\", status=No, code=MetadataNoPrivate, text=\"none\"}"},
      {"a5 OK [MODIFIED 7,9] Conditional STORE failed", "TaggedStatus{tag=\"a5\", status=Ok, code=Modified([7, 9]), text=\"Conditional STORE failed\"}"},
      {"* NO Disk is 98% full", "UntaggedStatus{status=No, code=NIL, text=\"Disk is 98% full\"}"},
      {"* BAD Command line too long", "UntaggedStatus{status=Bad, code=NIL, text=\"Command line too long\"}"},
      {"* PREAUTH IMAP4rev1 server logged in as Smith", "UntaggedStatus{status=PreAuth, code=NIL, text=\"IMAP4rev1 server logged in as Smith\"}"},
      {"* BYE Autologout; idle for too long", "UntaggedStatus{status=Bye, code=NIL, text=\"Autologout; idle for too long\"}"},
      {"* ok", "UntaggedStatus{status=Ok, code=NIL, text=NIL}"},
  };
  CHECK_TABLE(table);
}

// Response text comes out as valid UTF-8 whatever the server sent, so code that shows or logs it
// need not check the encoding again.
TEST(ImapResponses, ResponseTextAcceptsEightBitBytes) {
  // The letter e is written as \x65 because a C++ hex escape takes in every hex digit that follows
  // it; "\x9Fe" would be read as one oversized escape. Bytes that already form UTF-8 pass through
  // unchanged, whereas the lone E1 in the second case becomes the three bytes EF BF BD.
  EXPECT_EQ(line("* OK Gr\xC3\xBC\xC3\x9F\x65 aus K\xC3\xB6ln"),
            "UntaggedStatus{status=Ok, code=NIL, text=\"Gr\xC3\xBC\xC3\x9F\x65 aus K\xC3\xB6ln\"}");
  // Legacy 8-bit text gets replacement characters rather than failing the response.
  EXPECT_EQ(line("a1 NO [ALERT] Ol\xE1"), "TaggedStatus{tag=\"a1\", status=No, code=Alert, text=\"Ol\xEF\xBF\xBD\"}");
}

// Covers message counts, flags, search and sort results, STATUS and the Gmail items. Item names
// match in any case, and the mailbox name "inbox" is turned into "INBOX", so later comparisons see
// one spelling.
TEST(ImapResponses, MailboxData) {
  // A SEARCH with no numbers is a valid empty result, and a space after the last number is
  // accepted. The MODSEQ group at the end is kept apart from the numbers, so 917162500 is not
  // taken for a message. An item outside the kept set, such as SIZE 100, is read and dropped,
  // which leaves items empty instead of failing the STATUS. The space before the closing
  // parenthesis after HIGHESTMODSEQ is tolerated too.
  const Case table[] = {
      {"* 172 EXISTS", "Exists(172)"},
      {"* 1 RECENT", "Recent(1)"},
      {"* 3 EXPUNGE", "Expunge(3)"},
      {"* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)", "Flags[\"\\Answered\", \"\\Flagged\", \"\\Deleted\", \"\\Seen\", \"\\Draft\"]"},
      {"* FLAGS ()", "Flags[]"},
      {"* SEARCH 2 84 882", "Search[2, 84, 882]"},
      {"* SEARCH", "Search[]"},
      {"* SEARCH 2 3 6 ", "Search[2, 3, 6]"},
      {"* SEARCH 4294967295", "Search[4294967295]"},
      {"* SEARCH 2 5 6 (MODSEQ 917162500)", "Search[2, 5, 6] ModSeq(917162500)"},
      {"* SORT 5 3 4 1 2", "Sort[5, 3, 4, 1, 2]"},
      {"* STATUS blurdybloop (MESSAGES 231 UIDNEXT 44292)", "Status{mailbox=\"blurdybloop\", items=[Messages(231), UidNext(44292)]}"},
      {"* STATUS INBOX (messages 3 uidnext 17)", "Status{mailbox=\"INBOX\", items=[Messages(3), UidNext(17)]}"},
      {"* STATUS \"Sent\" (MESSAGES 3 HIGHESTMODSEQ 18446744073709551615 )", "Status{mailbox=\"Sent\", items=[Messages(3), HighestModSeq(18446744073709551615)]}"},
      {"* STATUS inbox (RECENT 0 UIDVALIDITY 1 UNSEEN 2)", "Status{mailbox=\"INBOX\", items=[Recent(0), UidValidity(1), Unseen(2)]}"},
      {"* STATUS INBOX ()", "Status{mailbox=\"INBOX\", items=[]}"},
      {"* STATUS INBOX (SIZE 100)", "Status{mailbox=\"INBOX\", items=[]}"},
      {"* X-GM-LABELS (\\Inbox)", "GmailLabels[\"\\Inbox\"]"},
      {"* X-GM-MSGID 1278455344230334865", "GmailMessageId(1278455344230334865)"},
      {"* X-GM-THRID 1266894439832287888", "GmailThreadId(1266894439832287888)"},
  };
  CHECK_TABLE(table);
}

// LIST and LSUB produce the same List value. Known attributes are matched in any case and become
// named kinds; others that begin with a backslash are kept as Extension with their spelling.
TEST(ImapResponses, ListWithSpecialUseAttributes) {
  // A NIL delimiter means the name has no hierarchy and differs from a quoted one. The literal
  // {10} covers exactly the ten bytes of Folder "x", quotes included, which the printed form then
  // escapes. Names in modified UTF-7, such as Entw&APw-rfe, are not decoded here. One space before
  // the closing parenthesis passes, but a word without a backslash or two spaces between
  // attributes fails.
  const Case table[] = {
      {"* LIST (\\HasNoChildren \\Sent) \"/\" INBOX/Sent", "List{attributes=[Extension(\"\\HasNoChildren\"), Sent], delimiter=\"/\", name=\"INBOX/Sent\"}"},
      {"* LIST (\\Noinferiors \\Noselect \\Marked \\Unmarked) \".\" x", "List{attributes=[NoInferiors, NoSelect, Marked, Unmarked], delimiter=\".\", name=\"x\"}"},
      {"* LIST (\\All \\Archive \\Drafts \\Flagged \\Junk \\Sent \\Trash) \"/\" x", "List{attributes=[All, Archive, Drafts, Flagged, Junk, Sent, Trash], delimiter=\"/\", name=\"x\"}"},
      {"* LIST (\\NOSELECT \\trash) \"/\" x", "List{attributes=[NoSelect, Trash], delimiter=\"/\", name=\"x\"}"},
      {"* LIST () NIL x", "List{attributes=[], delimiter=NIL, name=\"x\"}"},
      {"* LSUB () \".\" #news.comp.mail.misc", "List{attributes=[], delimiter=\".\", name=\"#news.comp.mail.misc\"}"},
      {"* LIST (\\Noselect) \"/\" \"\"", "List{attributes=[NoSelect], delimiter=\"/\", name=\"\"}"},
      {"* LIST () \"/\" inbox", "List{attributes=[], delimiter=\"/\", name=\"INBOX\"}"},
      {"* LIST () \".\" INBOX.Drafts", "List{attributes=[], delimiter=\".\", name=\"INBOX.Drafts\"}"},
      {"* LIST (\\HasNoChildren ) \".\" a", "List{attributes=[Extension(\"\\HasNoChildren\")], delimiter=\".\", name=\"a\"}"},
      {"* LIST () \"/\" {10}\r\nFolder \"x\"", "List{attributes=[], delimiter=\"/\", name=\"Folder \\\"x\\\"\"}"},
      {"* LIST () \"/\" \"Entw&APw-rfe\"", "List{attributes=[], delimiter=\"/\", name=\"Entw&APw-rfe\"}"},
      {"* LIST (Noselect) \"/\" x", "FAILED"},
      {"* LIST (\\Sent  \\Trash) \"/\" x", "FAILED"},
  };
  CHECK_TABLE(table);
}

// Taking only the prefix \All would leave "Mail" where a space or closing parenthesis has to
// follow, and the whole LIST line would be lost over one attribute.
TEST(ImapResponses, NameAttributesMatchWholeWords) {
  // \AllMail is not \All: it stays an extension attribute and the line parses.
  EXPECT_EQ(line("* LIST (\\AllMail \\HasNoChildren) \"/\" \"[Gmail]/All Mail\""),
            "List{attributes=[Extension(\"\\AllMail\"), Extension(\"\\HasNoChildren\")], delimiter=\"/\", "
            "name=\"[Gmail]/All Mail\"}");
  // \Sentx and \Junkmail put the same rule to \Sent and \Junk. \Important is no prefix case: it is
  // simply not among the named kinds and is kept as an extension.
  EXPECT_EQ(line("* LIST (\\Sentx \\Junkmail \\Important) \"/\" x"),
            "List{attributes=[Extension(\"\\Sentx\"), Extension(\"\\Junkmail\"), Extension(\"\\Important\")], "
            "delimiter=\"/\", name=\"x\"}");
}

// Reads the delimiter from the parsed value instead of the printed form, because a delimiter left
// in its escaped two-byte form would break the splitting of mailbox names.
TEST(ImapResponses, QuotedDelimitersAreUnescaped) {
  // After C++ escaping, the delimiter on the wire is four bytes: a quote, two backslashes and a
  // quote. Parsed, it must be a single backslash.
  ParsedResponse r = parse_response("* LIST (\\Noselect) \"\\\\\" Public\r\n");
  ASSERT_EQ(r.kind, OutcomeKind::complete);
  // get_if returns null for another alternative, so the next assertion can report it. The pointer
  // leads into r, which has to stay alive while data and list are used.
  const auto* data = std::get_if<Response::MailboxData>(&r.response.value);
  ASSERT_NE(data, nullptr);
  // std::get throws if the datum is not a List, which fails the test instead of reading the wrong
  // alternative.
  const auto& list = std::get<MailboxDatum::List>(data->datum.value);
  ASSERT_TRUE(list.delimiter.has_value());
  EXPECT_EQ(*list.delimiter, "\\");  // one byte
  EXPECT_EQ(list.delimiter->size(), 1u);
}

// CAPABILITY and ENABLED give the same Capabilities value but follow different rules: CAPABILITY
// must name IMAP4rev1 or IMAP4rev2, while ENABLED needs neither and may be empty.
TEST(ImapResponses, CapabilitiesAndEnabled) {
  // AUTH= counts as an authentication mechanism only when a name follows; bare "AUTH=" stays an
  // Atom. The revision must be a whole word: IMAP4rev1x is not IMAP4rev1, so that line has no
  // revision and fails. The revision also matches in any case, as imap4REV1 shows.
  const Case table[] = {
      {"* CAPABILITY IMAP4rev1 STARTTLS AUTH=GSSAPI LOGINDISABLED", "Capabilities[Imap4rev1, Atom(STARTTLS), Auth(GSSAPI), Atom(LOGINDISABLED)]"},
      {"* CAPABILITY imap4REV1 AUTH= X", "Capabilities[Imap4rev1, Atom(AUTH=), Atom(X)]"},
      {"* CAPABILITY IMAP4rev2 STARTTLS AUTH=GSSAPI AUTH=PLAIN", "Capabilities[Imap4rev2, Atom(STARTTLS), Auth(GSSAPI), Auth(PLAIN)]"},
      {"* CAPABILITY IMAP4rev1 IMAP4rev2", "Capabilities[Imap4rev1, Imap4rev2]"},
      {"* CAPABILITY IDLE", "FAILED"},
      {"* CAPABILITY", "FAILED"},
      {"* CAPABILITY IMAP4rev1x", "FAILED"},
      {"* ENABLED CONDSTORE QRESYNC", "Capabilities[Atom(CONDSTORE), Atom(QRESYNC)]"},
      {"* ENABLED", "Capabilities[]"},
      {"* ENABLED UTF8=ACCEPT", "Capabilities[Atom(UTF8=ACCEPT)]"},
  };
  CHECK_TABLE(table);
}

// Checks VANISHED with and without its EARLIER mark, and the mod-sequence inside FETCH, which is
// wrapped in its own parentheses.
TEST(ImapResponses, CondstoreAndQresync) {
  // A single UID is stored as a range with equal ends, so 41 prints as 41:41. A reversed range is
  // put in order, so 7:3 becomes 3:7 and code that walks it can rely on first not exceeding last.
  // "*" is refused because it names no definite UID. 12111230047 is above 4294967295 and shows
  // that MODSEQ is read as 64-bit.
  const Case table[] = {
      {"* VANISHED (EARLIER) 41,43:116,118", "Vanished{earlier=true, uids=[41:41, 43:116, 118:118]}"},
      {"* VANISHED 7:3", "Vanished{earlier=false, uids=[3:7]}"},
      {"* VANISHED (earlier) 4294967295", "Vanished{earlier=true, uids=[4294967295:4294967295]}"},
      {"* VANISHED \t1", "Vanished{earlier=false, uids=[1:1]}"},
      {"* VANISHED *", "FAILED"},
      {"* 1 FETCH (UID 4 MODSEQ (65402) FLAGS (\\Seen))", "Fetch(1)[Uid(4), ModSeq(65402), Flags[\"\\Seen\"]]"},
      {"* 50 FETCH (MODSEQ (12111230047))", "Fetch(50)[ModSeq(12111230047)]"},
  };
  CHECK_TABLE(table);
}

// Covers three extensions whose lists may be empty; in each, an empty list is a valid answer and
// not a failure.
TEST(ImapResponses, IdQuotaAcl) {
  // ID fields print in key order, so "os" comes before "version" although it was sent last. A
  // field with a NIL value is left out, a repeated key keeps its last value, and ID NIL stays
  // distinct from ID (). Quota numbers are usage then limit, both 64-bit. QUOTAROOT with "" has
  // one root whose name is empty, which differs from no roots. The optional groups r and swicdkx
  // of LISTRIGHTS are joined into rswicdkx, and the unknown right Z prints in braces.
  const Case table[] = {
      {"* ID (\"name\" \"Cyrus\" \"version\" \"1.5\" \"os\" \"sunos\")", "Id{\"name\": \"Cyrus\", \"os\": \"sunos\", \"version\": \"1.5\"}"},
      {"* ID (\"name\" \"Dovecot\" \"version\" NIL)", "Id{\"name\": \"Dovecot\"}"},
      {"* ID (\"a\" \"1\" \"a\" \"2\")", "Id{\"a\": \"2\"}"},
      {"* ID NIL", "Id(NIL)"},
      {"* ID ()", "Id{}"},
      {"* QUOTA \"\" (STORAGE 10 512)", "Quota{root=\"\", resources=[Storage 10/512]}"},
      {"* QUOTA \"\" (STORAGE 10 512 MESSAGE 5 1000 X-NUM 1 18446744073709551615)", "Quota{root=\"\", resources=[Storage 10/512, Message 5/1000, Other(\"X-NUM\") 1/18446744073709551615]}"},
      {"* QUOTA \"\" ()", "Quota{root=\"\", resources=[]}"},
      {"* QUOTAROOT INBOX \"\"", "QuotaRoot{mailbox=\"INBOX\", roots=[\"\"]}"},
      {"* QUOTAROOT comp.mail.mime", "QuotaRoot{mailbox=\"comp.mail.mime\", roots=[]}"},
      {"* ACL INBOX Fred rwipslda test lrswipkxtecdaZ", "Acl{mailbox=\"INBOX\", entries=[(\"Fred\" \"rwipslda\"), (\"test\" \"lrswipkxtecda{Z}\")]}"},
      {"* ACL INBOX", "Acl{mailbox=\"INBOX\", entries=[]}"},
      {"* ACL INBOX Fred \"\"", "Acl{mailbox=\"INBOX\", entries=[(\"Fred\" \"\")]}"},
      {"* LISTRIGHTS ~/Mail/saved smith la r swicdkx", "ListRights{mailbox=\"~/Mail/saved\", identifier=\"smith\", required=\"la\", optional=\"rswicdkx\"}"},
      {"* MYRIGHTS INBOX rwiptsldaex", "MyRights{mailbox=\"INBOX\", rights=\"rwiptsldaex\"}"},
  };
  CHECK_TABLE(table);
}

// Looks at the kind of single rights, since the printed form shows mainly their letters. Obsolete
// c and d keep kinds of their own and are not merged into the newer rights.
TEST(ImapResponses, AccessRightsKeepTheirKinds) {
  ParsedResponse r = parse_response("* MYRIGHTS INBOX lrswipkxtecdaL\r\n");
  ASSERT_EQ(r.kind, OutcomeKind::complete);
  const auto& rights = std::get<Response::MyRights>(r.response.value).rights;
  // Has to be an ASSERT: the checks below index up to 13, and reading past the end of a shorter
  // vector would be undefined behaviour.
  ASSERT_EQ(rights.size(), 14u);
  using K = AccessRight::Kind;
  EXPECT_EQ(rights[0].kind, K::lookup);
  EXPECT_EQ(rights[9].kind, K::expunge);
  EXPECT_EQ(rights[10].kind, K::create_obsolete);
  EXPECT_EQ(rights[11].kind, K::delete_obsolete);
  EXPECT_EQ(rights[12].kind, K::administer);
  // Rights are case-sensitive. The lower-case l at index 0 is lookup, but the capital L at index
  // 13 is an unknown right, and its letter is kept in character.
  EXPECT_EQ(rights[13].kind, K::other);
  EXPECT_EQ(rights[13].character, "L");
}

// What follows the mailbox decides the result: a parenthesised list gives entries with values,
// bare names give only the names of entries.
TEST(ImapResponses, Metadata) {
  // A NIL value is kept here as a pair without a value, unlike in ID, where the field is dropped.
  // The literal {3} holds a, CR and LF, so its line break belongs to the value and does not end
  // the response. An entry under /public fails the line because its name is not valid.
  const Case table[] = {
      {"* METADATA \"\" (/shared/comment \"Shared comment\")", "MetadataValues{mailbox=\"\", values=[(\"/shared/comment\" \"Shared comment\")]}"},
      {"* METADATA \"INBOX\" (/private/comment \"My own comment\" /shared/comment NIL)", "MetadataValues{mailbox=\"INBOX\", values=[(\"/private/comment\" \"My own comment\"), (\"/shared/comment\" NIL)]}"},
      {"* METADATA \"\" (/shared/vendor/x/y {3}\r\na\r\n)", "MetadataValues{mailbox=\"\", values=[(\"/shared/vendor/x/y\" \"a\\x0d\\x0a\")]}"},
      {"* METADATA \"INBOX\" /shared/comment /private/comment", "MetadataEntries{mailbox=\"INBOX\", entries=[\"/shared/comment\", \"/private/comment\"]}"},
      {"* METADATA INBOX /shared/comment", "MetadataEntries{mailbox=\"INBOX\", entries=[\"/shared/comment\"]}"},
      {"* METADATA \"\" (/public/comment \"x\")", "FAILED"},
  };
  CHECK_TABLE(table);
}

// A response with an unknown name is kept with its number, if it has one, and its data in raw
// form, so a new server extension does not break the connection's reading of later responses.
TEST(ImapResponses, UnknownUntaggedResponsesAreKept) {
  // The name is compared as a whole word: SEARCHRES, OKAY and EXPUNGED begin with known keywords
  // but are still unknown names. Data is not interpreted, so quotes and the literal header {3}
  // stay in it, and the printed form shows CR and LF as \x0d and \x0a. A line whose first item is
  // not a name, such as "(weird)", has nothing to be kept under and fails.
  const Case table[] = {
      {"* NAMESPACE ((\"\" \"/\")) NIL NIL", "Unknown{number=NIL, name=\"NAMESPACE\", data=\"((\\\"\\\" \\\"/\\\")) NIL NIL\"}"},
      {"* ESEARCH (TAG \"A282\") MIN 2 COUNT 3", "Unknown{number=NIL, name=\"ESEARCH\", data=\"(TAG \\\"A282\\\") MIN 2 COUNT 3\"}"},
      {"* XLIST (\\HasNoChildren \\Inbox) \"/\" \"Inbox\"", "Unknown{number=NIL, name=\"XLIST\", data=\"(\\HasNoChildren \\Inbox) \\\"/\\\" \\\"Inbox\\\"\"}"},
      {"* 5 XFOO bar", "Unknown{number=5, name=\"XFOO\", data=\"bar\"}"},
      {"* SEARCHRES", "Unknown{number=NIL, name=\"SEARCHRES\", data=\"\"}"},
      {"* OKAY then", "Unknown{number=NIL, name=\"OKAY\", data=\"then\"}"},
      {"* 3 EXPUNGED", "Unknown{number=3, name=\"EXPUNGED\", data=\"\"}"},
      {"* CONVERTED 1 {3}\r\nabc", "Unknown{number=NIL, name=\"CONVERTED\", data=\"1 {3}\\x0d\\x0aabc\"}"},
      // A known keyword whose data does not fit still fails.
      {"* 5 FETCH (UID x)", "FAILED"},
      {"* FLAGS \\Seen", "FAILED"},
      {"* (weird)", "FAILED"},
      {"*", "FAILED"},
  };
  CHECK_TABLE(table);
}

TEST(ImapResponses, UnknownResponsesHonourLiterals) {
  // The literal's bytes hold what looks like a response end and another response.
  std::string in = "* XSTATE {16}\r\nx\r\n* 1 EXISTS\r\n\r\n* 2 EXISTS\r\n";
  ParsedResponse r = parse_response(in);
  ASSERT_EQ(r.kind, OutcomeKind::complete);
  EXPECT_EQ(to_string(r.response), "Unknown{number=NIL, name=\"XSTATE\", data=\"{16}\\x0d\\x0ax\\x0d\\x0a* 1 EXISTS\\x0d\\x0a\"}");
  // Reading goes on at r.consumed, and the last two bytes are cut off because texts given to line
  // carry no line ending.
  EXPECT_EQ(line(in.substr(r.consumed, in.size() - r.consumed - 2)), "Exists(2)");
}

// Failure messages end up where people read them, so their size must not grow with the response
// and they must show the place that failed, not just the start of the line.
TEST(ImapResponses, FailureMessagesCarryABoundedExcerpt) {
  // The envelope already has its ten fields when BAD appears where the closing parenthesis
  // belongs. The failure thus lies more than 8000 bytes into the input, and an excerpt taken from
  // the start would show nothing useful.
  std::string big = "* 1 FETCH (UID 1 ENVELOPE (NIL \"" + std::string(4000, 'x') + " carol@example.com " +
                    std::string(4000, 'y') + "\" NIL NIL NIL NIL NIL NIL NIL NIL BAD))\r\n";
  ParsedResponse r = parse_response(big);
  ASSERT_EQ(r.kind, OutcomeKind::mismatch);
  // Both limits are tested: 300 bytes for the excerpt and, below, 400 for the message, which adds
  // its own words around the excerpt.
  EXPECT_LE(r.failure.excerpt.size(), 300u);
  const std::string message = r.failure.message();
  EXPECT_NE(message.find(" during parsing of "), std::string::npos);
  EXPECT_LT(message.size(), 400u);
  // Around the failure position, cut at token boundaries and escaped where bytes are not text.
  EXPECT_NE(message.find("NIL NIL BAD))\\r\\n"), std::string::npos);
  // The escaped form seen above is a backslash and a letter; a raw CR would break the message over
  // two lines.
  EXPECT_EQ(message.find('\r'), std::string::npos);

  // A short response is shown whole; an address near the cut is never split.
  std::string near = "a1 NO " + std::string(120, 'z') + " bob@example.org " + std::string(300, 'w') + std::string(1, '\0') + "\r\n";
  // The NUL at offset 443 makes this a mismatch. The address ends some 300 bytes before it, near
  // where an excerpt of limited size may be cut.
  ParsedResponse r2 = parse_response(near);
  ASSERT_EQ(r2.kind, OutcomeKind::mismatch);
  const std::string& ex = r2.failure.excerpt;
  // Either outcome is fine: the address is there in full or its domain is absent. Only a leftover
  // piece of it fails, and the excerpt is then printed.
  EXPECT_TRUE(ex.find("bob@example.org") != std::string::npos || ex.find("example.org") == std::string::npos) << ex;
  // Short inputs come back whole. CR and LF turn into \r and \n, another control byte into \x01,
  // and a byte that is not valid UTF-8 into the replacement character.
  EXPECT_EQ(excerpt("a\r\nb\x01", 0), "a\\r\\nb\\x01");
  EXPECT_EQ(excerpt("caf\xE9", 0), "caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace brimlet::imap_parser
