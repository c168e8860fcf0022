// What the typed commands read from parsed responses and what they put on the wire, without a server.
#include <gtest/gtest.h>

#include "mail/imap_client/body_fetch.h"
#include "mail/imap_client/exchange.h"
#include "mail/imap_client/fetch_items.h"
#include "mail/imap_client/flags_search.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/header_fetch.h"
#include "mail/imap_client/list_folders.h"
#include "mail/imap_client/mutations.h"

namespace brimlet::mail::imap_client {
namespace {

// Parsed responses from the server lines given (each without CRLF; literals written inline as {n}\r\n...).
std::vector<ImapResponse> responses(const std::vector<std::string>& lines) {
  std::vector<ImapResponse> out;
  for (const auto& line : lines) {
    // The CR LF that ends a response is added here, after any closing parenthesis that follows a
    // literal.
    auto parsed = ImapResponse::parse(line + "\r\n");
    EXPECT_TRUE(parsed) << line << ": " << (parsed ? "" : parsed.error());
    // A line that fails to parse is reported and left out, which shifts the index of every later
    // response.
    if (parsed) out.push_back(std::move(*parsed));
  }
  return out;
}

// The count is in bytes, as IMAP literals require: literal("abc") gives {3}, CR LF and abc.
std::string literal(std::string_view bytes) { return "{" + std::to_string(bytes.size()) + "}\r\n" + std::string(bytes); }

TEST(HeaderRecords, ParsedFromFetchResponses) {
  const std::string header = "Subject: hi\r\n\r\n";
  // Seven responses give four records, from the 1st, 4th, 5th and 6th. The others lack a header or
  // have no usable UID. Order is kept and the two responses for UID 12 are not merged.
  auto fetched = responses({
      "* 1 FETCH (UID 10 FLAGS (\\Seen \\Flagged $Forwarded \\* \\Recent) INTERNALDATE \"17-Jul-1996 02:44:25 "
      "-0700\" RFC822.SIZE 4286 BODY[HEADER] " + literal(header) + " BODY[TEXT]<0> {5}\r\nhello)",
      "* 2 FETCH (FLAGS (\\Seen))",                                     // flag update of another message
      "* 3 FETCH (UID 0 BODY[HEADER] " + literal(header) + ")",          // UID 0
      "* 4 FETCH (UID 12 FLAGS () BODY[HEADER] " + literal(header) + ")",  // no size, date or text
      "* 5 FETCH (UID 12 RFC822.HEADER " + literal("X: y\r\n\r\n") + ")",  // duplicates are kept
      "* 6 FETCH (UID 13 BODY[HEADER.FIELDS (IMPORTANCE)] " + literal("Importance: high\r\n\r\n") + ")",
      "* 7 FETCH (UID 14 FLAGS (\\Deleted))",  // no header: skipped
  });
  auto records = parse_header_fetches(fetched);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].uid, 10u);
  EXPECT_EQ(records[0].header, header);
  // Known system flags lose their backslash, a keyword is wrapped in Custom, and \* has a name of
  // its own.
  EXPECT_EQ(records[0].flags,
            (std::vector<std::string>{"Seen", "Flagged", "Custom(\"$Forwarded\")", "MayCreate", "Recent"}));
  EXPECT_EQ(records[0].text_prefix, "hello");
  // The server's offset is carried over; the time is not converted to UTC.
  EXPECT_EQ(records[0].internal_date, "1996-07-17T02:44:25-07:00");
  EXPECT_EQ(records[0].size, 4286u);
  EXPECT_FALSE(records[0].list_meta);
  // Attributes that the server left out do not drop the record: text and flags are empty, the date
  // is unset and the size is 0.
  EXPECT_EQ(records[1].uid, 12u);
  EXPECT_TRUE(records[1].flags.empty());
  EXPECT_EQ(records[1].text_prefix, "");
  EXPECT_FALSE(records[1].internal_date);
  EXPECT_EQ(records[1].size, 0u);
  // RFC822.HEADER and BODY[HEADER.FIELDS ...] fill the same header field as BODY[HEADER].
  EXPECT_EQ(records[2].header, "X: y\r\n\r\n");
  EXPECT_EQ(records[3].header, "Importance: high\r\n\r\n");
}

TEST(HeaderRecords, FlagTextsAndDates) {
  EXPECT_EQ(flag_text("\\Answered"), "Answered");
  EXPECT_EQ(flag_text("\\Draft"), "Draft");
  EXPECT_EQ(flag_text("\\Deleted"), "Deleted");
  // Quotes and backslashes are escaped inside Custom, so the wrapped text can be told apart from
  // its closing quote.
  EXPECT_EQ(flag_text("a\"b\\c"), "Custom(\"a\\\"b\\\\c\")");
  // A backslash alone does not make a system flag: an unknown name becomes Custom and keeps its
  // backslash, escaped.
  EXPECT_EQ(flag_text("\\Junk"), "Custom(\"\\\\Junk\")");
  // IMAP pads a one-digit day with a space; the result pads it with a zero. Month names match in
  // any letter case, and an unknown month or another date layout gives no value.
  EXPECT_EQ(internal_date_rfc3339(" 7-Feb-2024 23:05:09 +0900"), "2024-02-07T23:05:09+09:00");
  EXPECT_EQ(internal_date_rfc3339("07-feb-2024 23:05:09 +0000"), "2024-02-07T23:05:09+00:00");
  EXPECT_FALSE(internal_date_rfc3339("07-Foo-2024 23:05:09 +0000"));
  EXPECT_FALSE(internal_date_rfc3339("2024-02-07T23:05:09Z"));
}

TEST(HeaderFetch, ItemListsAndSets) {
  // The argument decides whether BODYSTRUCTURE is requested, which lets a caller repeat the fetch
  // without it. BODY.PEEK reads the header without setting \Seen.
  EXPECT_EQ(header_fetch_query(true), "(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])");
  EXPECT_EQ(header_fetch_query(false), "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])");
  EXPECT_EQ(list_fetch_query(true),
            "(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.8192>)");
  EXPECT_EQ(list_fetch_query(false),
            "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.8192>)");
  // The path 2.1 is used twice: for the part's MIME header and for its content, limited to the
  // first 262,144 octets.
  EXPECT_EQ(calendar_part_query({2, 1}), "(UID BODY.PEEK[2.1.MIME] BODY.PEEK[2.1]<0.262144>)");
  std::vector<std::string> fields = {"Importance", "X-Priority"};
  EXPECT_EQ(header_fields_query(fields), "(UID BODY.PEEK[HEADER.FIELDS (Importance X-Priority)])");
  // The closing parenthesis in this name would end the field list early, so no query is built at
  // all.
  std::vector<std::string> bad = {"X) BODY[]"};
  EXPECT_FALSE(header_fields_query(bad));

  std::vector<std::uint32_t> few = {0, 7, 3, 7};
  // Only the 0 is dropped, as it is no valid UID; order and duplicates are kept.
  EXPECT_EQ(size_fetch_uid_sets(few), (std::vector<std::string>{"7,3,7"}));
  std::vector<std::uint32_t> many(1001);
  for (std::uint32_t i = 0; i < many.size(); ++i) many[i] = i + 1;
  auto sets = size_fetch_uid_sets(many);
  // 1,001 UIDs are split into sets of 500, 500 and 1.
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_TRUE(sets[0].starts_with("1,2,") && sets[0].ends_with(",500"));
  EXPECT_TRUE(sets[1].starts_with("501,") && sets[1].ends_with(",1000"));
  EXPECT_EQ(sets[2], "1001");
  std::vector<std::uint32_t> zeros = {0, 0};
  // With nothing left after dropping zeros there is no set, rather than an empty one that would
  // make an invalid command.
  EXPECT_TRUE(size_fetch_uid_sets(zeros).empty());

  // Digits, commas, ranges and the star are accepted. The space and the line break below are
  // refused because they would let the text run on into another argument or command.
  EXPECT_TRUE(valid_uid_set_text("1,5:9,100:*"));
  EXPECT_FALSE(valid_uid_set_text(""));
  EXPECT_FALSE(valid_uid_set_text("1 BODY[]"));
  EXPECT_FALSE(valid_uid_set_text("1\r\nA2 LOGOUT"));
}

TEST(HeaderFetch, ListFetchErrorVerdicts) {
  struct Case {
    std::string error;
    bool no_fallback;
    ListFetchVerdict verdict;
  };
  // A parse failure is reported as such even when no fallback is allowed, and a timeout gives up
  // even when one is. The flag matters only for the refused BODYSTRUCTURE, which is tried again
  // without the structure if that is permitted.
  const std::vector<Case> cases = {
      {"error.mail.fetch_failed: bad thing during parsing of FETCH", true, ListFetchVerdict::parse_failure},
      {"error.network.imap_timeout: fetch_headers (120s)", false, ListFetchVerdict::give_up},
      {"error.mail.fetch_failed: NO BODYSTRUCTURE refused", true, ListFetchVerdict::give_up},
      {"error.mail.fetch_failed: NO BODYSTRUCTURE refused", false, ListFetchVerdict::retry_without_structure},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_list_fetch_error(c.error, c.no_fallback), c.verdict) << c.error;
  EXPECT_TRUE(poisons_session(kParseFailureText));
}

TEST(HeaderFetch, CalendarEntityEndsHeaderWithOneEmptyLine) {
  EXPECT_EQ(calendar_entity("A: b\r\n\r\n", "X"), "A: b\r\n\r\nX");
  EXPECT_EQ(calendar_entity("A: b\r\n", "X"), "A: b\r\n\r\nX");
  EXPECT_EQ(calendar_entity("A: b", "X"), "A: b\r\n\r\nX");
  // An empty header is no special case: the two CR LF are written all the same.
  EXPECT_EQ(calendar_entity("", "X"), "\r\n\r\nX");
}

TEST(FlagsAndSearch, RecordsFromResponses) {
  auto fetched = responses({"* 1 FETCH (UID 5 FLAGS (\\Seen $Forwarded) MODSEQ (12345678901))",
                            "* 2 FETCH (UID 6 FLAGS ())", "* 3 FETCH (FLAGS (\\Seen))", "* 4 FETCH (UID 0 FLAGS ())"});
  // The third response has no UID and the fourth has UID 0, so neither gives a record. UID 6 keeps
  // its record with an empty flag list, since having no flags is a real state.
  EXPECT_EQ(flag_records(fetched),
            (std::vector<FlagRecord>{{5, {"Seen", "Custom(\"$Forwarded\")"}}, {6, {}}}));
  // 12345678901 does not fit in 32 bits, so the mod-sequence must be a 64-bit value. A response
  // without MODSEQ leaves it unset instead of 0.
  EXPECT_EQ(changed_flag_records(fetched),
            (std::vector<ChangedFlagRecord>{{5, {"Seen", "Custom(\"$Forwarded\")"}, 12345678901ull},
                                            {6, {}, std::nullopt}}));
  // UIDs from several SEARCH lines are merged, sorted and freed of duplicates: 12, 40, 7 and 7
  // become 7, 12, 40.
  EXPECT_EQ(search_uids(responses({"* SEARCH 12 40 7", "* SEARCH 7"})), (std::vector<std::uint32_t>{7, 12, 40}));
  EXPECT_TRUE(search_uids(responses({"* SEARCH"})).empty());
}

TEST(FlagsAndSearch, MessageIdSearchToken) {
  using imap_background::message_id_search_token;
  struct Case {
    std::string raw;
    std::optional<std::string> token;
  };
  // Surrounding spaces and angle brackets are stripped, and an empty rest gives no token. Quotes,
  // backslashes and control characters are refused because the token is placed in a quoted string;
  // other UTF-8 text passes. The literals are split after the hex escapes because \x would
  // otherwise take the following b as another digit.
  const std::vector<Case> cases = {
      {"  <abc@example.com>  ", "abc@example.com"},
      {"<<abc@x>>", "abc@x"},
      {"< abc@x >", "abc@x"},
      {"abc@x", "abc@x"},
      {"<>", std::nullopt},
      {"   ", std::nullopt},
      {"<a\"b@x>", std::nullopt},
      {"<a\\b@x>", std::nullopt},
      {"<a\x01" "b@x>", std::nullopt},
      {"<a\x7f" "b@x>", std::nullopt},
      {"<a\xc2\x85" "b@x>", std::nullopt},  // U+0085
      {"<\xc3\xa9t\xc3\xa9@x>", "\xc3\xa9t\xc3\xa9@x"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_id_search_token(c.raw), c.token) << c.raw;
  // The token goes in without angle brackets, which still matches because an IMAP HEADER search
  // looks for a substring.
  EXPECT_EQ(message_id_query("abc@x"), "HEADER \"Message-ID\" \"abc@x\"");
}

TEST(Mutations, ChunksAndCommandLines) {
  std::vector<std::uint32_t> uids(2500);
  for (std::uint32_t i = 0; i < uids.size(); ++i) uids[i] = i + 1;
  // The 0 lands between UIDs 3 and 4. It must be dropped before the list is cut, so the first
  // chunk still holds 1,000 UIDs and has 4 at index 3.
  uids.insert(uids.begin() + 3, 0);
  auto chunks = uid_chunks(uids, kUidsPerStore);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 1000u);
  EXPECT_EQ(chunks[1].size(), 1000u);
  EXPECT_EQ(chunks[2].size(), 500u);
  EXPECT_EQ(chunks[0][3], 4u);
  std::vector<std::uint32_t> only_zero = {0};
  EXPECT_TRUE(uid_chunks(only_zero, kUidsPerStore).empty());

  const std::string message(1234, 'm');
  std::vector<std::string> flags = {"\\Seen", "\\Draft"};
  auto with_flags = append_command("Sent", flags, message, std::nullopt);
  ASSERT_TRUE(with_flags);
  // The first chunk ends with the literal's announcement; the 1,234 message bytes are not part of
  // it.
  EXPECT_EQ(with_flags->chunks("A1").at(0).text, "A1 APPEND Sent (\\Seen \\Draft) {1234}\r\n");
  auto plain = append_command("Sent", {}, message, "\"01-Jan-2024 10:00:00 +0000\"");
  ASSERT_TRUE(plain);
  // With no flags the parenthesised list is left out entirely, and the date follows the mailbox
  // name directly.
  EXPECT_EQ(plain->chunks("A1").at(0).text, "A1 APPEND Sent \"01-Jan-2024 10:00:00 +0000\" {1234}\r\n");
  std::vector<std::string> injected = {"\\Seen) {5}"};
  // A flag or date that could end its argument or the line yields no command, so nothing reaches
  // the server.
  EXPECT_FALSE(append_command("Sent", injected, message, std::nullopt));
  EXPECT_FALSE(append_command("Sent", {}, message, "\"x\"\r\nA2 LOGOUT"));
  // A mailbox name with 8-bit text or line breaks never reaches the line as it is.
  auto odd = append_command("Entw\xc3\xbcrfe", {}, "x", std::nullopt);
  ASSERT_TRUE(odd);
  // Checks only that the raw 8-bit name is not on the line; the encoding itself is tested below.
  EXPECT_EQ(odd->chunks("A1").at(0).text.find("Entw\xc3\xbcrfe "), std::string::npos);
  EXPECT_FALSE(append_command("a\r\nA2 LOGOUT", {}, "x", std::nullopt));
}

TEST(Mutations, ModifiedUtf7Names) {
  // ü is U+00FC; its 16 bits 00 FC, padded to 18, give the three base64 characters APw between &
  // and -.
  EXPECT_EQ(encode_utf7_imap("Entwürfe"), "Entw&APw-rfe");
  // The ampersand opens an encoded section, so a literal one is written as &-.
  EXPECT_EQ(encode_utf7_imap("A&B"), "A&-B");
  EXPECT_EQ(encode_utf7_imap("~/x"), "~/x");
  // Neighbouring non-ASCII characters share one section: three of 16 bits each make 48 bits, which
  // is eight base64 characters.
  EXPECT_EQ(encode_utf7_imap("日本語"), "&ZeVnLIqe-");
  EXPECT_EQ(encode_utf7_imap("\xF0\x9F\x98\x80"), "&2D3eAA-");  // U+1F600 as one surrogate pair section
  EXPECT_EQ(decode_utf7_imap("&2D3eAA-x&-"), "\xF0\x9F\x98\x80x&");
}

TEST(ListFolders, EntriesFromListResponses) {
  auto listed = responses({"* LIST (\\HasNoChildren \\Sent) \"/\" Sent", "* LIST (\\Noselect) NIL \"Entw&APw-rfe\"",
                           "* LIST () \"/\" inbox", "* FLAGS (\\Seen)"});
  auto folders = folders_from_list(listed);
  // The FLAGS response is not a LIST response and adds no folder.
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0], (ImapFolder{"Sent", "Sent", "/", {"Extension(\"\\\\HasNoChildren\")", "Sent"}}));
  // The decoded name is for display, while the encoded one is kept exactly as the server sent it.
  // A NIL delimiter becomes an unset value.
  EXPECT_EQ(folders[1], (ImapFolder{"Entwürfe", "Entw&APw-rfe", std::nullopt, {"NoSelect"}}));
  // INBOX is case-insensitive in IMAP, so the server's spelling is normalised.
  EXPECT_EQ(folders[2].full_path, "INBOX");
}

TEST(BodyFetch, PlainFetchPicksTheMessageOfItsUid) {
  auto fetched = responses({"* 1 FETCH (UID 9 BODY[] {3}\r\nxyz)", "* 2 FETCH (UID 10 FLAGS (\\Seen))",
                            "* 2 FETCH (UID 10 BODY[] {4}\r\nbody)"});
  // The first response with UID 10 carries only flags, so the search has to go on to the next one
  // with that UID.
  EXPECT_EQ(pick_whole_message(fetched, 10), "body");
  EXPECT_EQ(pick_whole_message(fetched, 11).error(), "error.mail.not_found");
  // An empty body is treated like a missing message.
  EXPECT_EQ(pick_whole_message(responses({"* 1 FETCH (UID 10 BODY[] {0}\r\n)"}), 10).error(),
            "error.mail.not_found");
  EXPECT_EQ(pick_whole_message(responses({"* 1 FETCH (UID 10 RFC822 {2}\r\nok)"}), 10), "ok");
  // Taken over rather than copied, with the same answers; a quoted body (unescaped by the parser) is copied.
  auto owned = responses({"* 1 FETCH (UID 9 BODY[] {3}\r\nxyz)", "* 2 FETCH (UID 10 BODY[] {4}\r\nbody)",
                          "* 3 FETCH (UID 11 BODY[] \"q\\\"t\")"});
  EXPECT_EQ(take_whole_message(owned, 10), "body");
  EXPECT_EQ(owned[1].raw(), "") << "the response gave its bytes away";
  EXPECT_EQ(owned[0].raw().substr(0, 4), "* 1 ");
  // The quoted body contains an escape, so its value q"t differs from the bytes in the response
  // and cannot be taken over.
  EXPECT_EQ(take_whole_message(owned, 11), "q\"t");
  EXPECT_EQ(take_whole_message(owned, 12).error(), "error.mail.not_found");
  // The limit of 64 MiB is inclusive: 67,108,864 bytes pass, and one more fails with the size in
  // the error text.
  EXPECT_TRUE(check_body_size(67'108'864));
  EXPECT_EQ(check_body_size(67'108'865).error(), "error.mail.body_too_large: 67108865 bytes");
}

// The example message: alternative of text/plain and text/html, then a 300,000-octet base64 PDF.
constexpr const char* kExampleProbe =
    "* 1 FETCH (UID 7 BODYSTRUCTURE (((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 3 1 NIL NIL NIL)(\"TEXT\" \"HTML\" "
    "NIL NIL NIL \"7BIT\" 3 1 NIL NIL NIL) \"ALTERNATIVE\" (\"BOUNDARY\" \"B2\") NIL NIL)(\"APPLICATION\" \"PDF\" "
    "NIL NIL NIL \"BASE64\" 300000 NIL (\"ATTACHMENT\" NIL) NIL) \"MIXED\" (\"BOUNDARY\" \"B1\") NIL NIL))";

TEST(BodyFetch, LeanQueryAndAssembly) {
  auto probe = responses({kExampleProbe});
  auto plan = lean_fetch::plan(*fetch_items(probe[0])->body_structure());
  ASSERT_TRUE(plan);
  // The body paths are the first argument, yet their items come last in the query.
  EXPECT_EQ(lean_parts_query(plan->body_paths, plan->mime_paths),
            "(UID BODY.PEEK[HEADER] BODY.PEEK[1.MIME] BODY.PEEK[1.1.MIME] BODY.PEEK[1.2.MIME] BODY.PEEK[2.MIME] "
            "BODY.PEEK[1.1] BODY.PEEK[1.2])");
  // MIME items come first even when a content path precedes a MIME path in document order.
  EXPECT_EQ(lean_parts_query({{1}}, {{2}}), "(UID BODY.PEEK[HEADER] BODY.PEEK[2.MIME] BODY.PEEK[1])");

  const std::string mime1 = "Content-Type: multipart/alternative; boundary=B2\r\n\r\n";
  // Covers the shapes a server may answer with: an empty MIME header for 1.1, headers that end in
  // a single CR LF, and content marked with the origin <0>, which must still count as section 1.1.
  const std::string parts_line =
      "* 1 FETCH (UID 7 BODY[HEADER] " + literal("S: x\r\n\r\n") + " BODY[1.MIME] " + literal(mime1) +
      " BODY[1.1.MIME] {0}\r\n BODY[1.2.MIME] " + literal("C: h\r\n") + " BODY[2.MIME] " + literal("C: p\r\n") +
      " BODY[1.1]<0> " + literal("abc") + " BODY[1.2] " + literal("def") + ")";
  // The response for UID 8 also offers section 1.1; its zzz must not end up in the message for UID
  // 7.
  auto parts = responses({"* 1 FETCH (UID 8 BODY[1.1] {3}\r\nzzz)", parts_line});
  auto assembled = assemble_lean(parts, 7, "S: x\r\n\r\n", *plan);
  ASSERT_TRUE(assembled);
  const auto* bytes = std::get_if<std::string>(&*assembled);
  ASSERT_TRUE(bytes);
  // The empty MIME header of 1.1 still gets its two CR LF, so abc is preceded by two empty lines.
  // The placeholder size is again 300,000 * 19 / 26.
  EXPECT_EQ(*bytes,
            "S: x\r\n\r\n--B1\r\n" + mime1 + "--B2\r\n\r\n\r\nabc\r\n--B2\r\nC: h\r\n\r\ndef\r\n--B2--\r\n--B1\r\n"
            "C: p\r\nX-ZV-Placeholder-Size: 219230\r\n\r\n--B1--\r\n");

  // A section answered only for another UID is missing: no lean result.
  auto other = responses({"* 1 FETCH (UID 8 BODY[HEADER] {0}\r\n BODY[1.MIME] {0}\r\n)"});
  auto missing = assemble_lean(other, 7, "S: x\r\n\r\n", *plan);
  ASSERT_TRUE(missing);
  // Missing sections are an ordinary outcome and not an error: the call itself succeeds and holds
  // NoLeanResult in place of the bytes.
  EXPECT_TRUE(std::holds_alternative<NoLeanResult>(*missing));
}

}  // namespace
}  // namespace brimlet::mail::imap_client
