// The Date and Received field parsers.
#include <gtest/gtest.h>

#include "mime_parser/core/builder.h"
#include "mime_parser/parsers/stream.h"

namespace brimlet::mime_parser {
namespace {

// Runs one field parser alone, without the message parser. The text is what follows the colon,
// hence the leading space in the cases. Callers pass string literals, so views kept in the result
// stay valid.
HeaderValue field(std::string_view text, FieldParser parser) {
  MessageStream s(text);
  return parser(s);
}

// One field text with its expected outcome. If parses is false, expect is not read and may stay
// empty.
struct DateCase {
  const char* value;
  bool parses;
  // Order: year, month, day, hour, minute, second, zone hours, zone minutes, zone negative. The
  // sign stands apart from the hours, so -0500 is written 5, 0, true.
  DateTime expect;
};

// Passing false for valid skips the is_valid check; it does not demand invalid dates.
void check_dates(const std::vector<DateCase>& cases, bool valid) {
  for (const auto& c : cases) {
    HeaderValue v = field(c.value, parse_date);
    if (!c.parses) {
      // A refused date shows up as an empty value, not as a DateTime with zero fields.
      EXPECT_TRUE(v.is_empty()) << c.value;
      continue;
    }
    // ASSERT leaves only this helper: the remaining cases are skipped, but the calling test goes
    // on.
    ASSERT_TRUE(v.as_datetime()) << c.value;
    EXPECT_EQ(*v.as_datetime(), c.expect) << c.value;
    if (valid) {
      EXPECT_TRUE(v.as_datetime()->is_valid()) << c.value;
    }
  }
}

// Two-digit years are split by century: 24 becomes 2024 and 99 becomes 1999. Text before a
// semicolon is skipped, and a missing zone reads as +0000.
TEST(MimeDate, Forms) {
  const std::vector<DateCase> cases = {
      {" Mon, 15 Jan 2024 10:20:30 +0900\r\n", true, {2024, 1, 15, 10, 20, 30, 9, 0, false}},
      {" Mon, 15 Jan 2024 10:20:30 -0500\r\n", true, {2024, 1, 15, 10, 20, 30, 5, 0, true}},
      {" 1 Feb 24 01:02:03 +0000\r\n", true, {2024, 2, 1, 1, 2, 3, 0, 0, false}},
      {" 1 Feb 99 01:02:03 +0000\r\n", true, {1999, 2, 1, 1, 2, 3, 0, 0, false}},
      {" 5 Mar 1999 01:02:03 +0100\r\n", true, {1999, 3, 5, 1, 2, 3, 1, 0, false}},
      {" 15 Jan 2024 10:20:30\r\n", true, {2024, 1, 15, 10, 20, 30, 0, 0, false}},
      {" 15 Jan 2024 10:20:30 \r\n", true, {2024, 1, 15, 10, 20, 30, 0, 0, false}},
      {" 15 January 2024 10:20:30 +0000\r\n", true, {2024, 0, 15, 10, 20, 30, 0, 0, false}},
      {" junk; 15 Jan 2024 10:20:30 +0900\r\n", true, {2024, 1, 15, 10, 20, 30, 9, 0, false}},
      {" Tue, 16 Jan 2024 10:20:30 +0900 (KST)\r\n", true, {2024, 1, 16, 10, 20, 30, 9, 0, false}},
      {" Tue, 16 Jan 2024\r\n 10:20:30 +0900\r\n", true, {2024, 1, 16, 10, 20, 30, 9, 0, false}},
  };
  // Validity is not checked here because the case with "January" spelled out parses with month 0.
  check_dates(cases, false);
  EXPECT_TRUE(field(" 15 Jan 2024 10:20:30 +0900\r\n", parse_date).as_datetime()->is_valid());
  EXPECT_TRUE(field(" 15 Jan 2024 10:20:30 +0900", parse_date).as_datetime()) << "the input ends on the field";
  // Parsing and validity are separate: the full month name still yields a DateTime, but its month
  // 0 makes is_valid false, so users of the parser must check both.
  EXPECT_FALSE(field(" 15 January 2024 10:20:30 +0000\r\n", parse_date).as_datetime()->is_valid());
}

// Obsolete zone names, dates without seconds or zone, and malformed offsets (RFC 5322 section 4.3).
TEST(MimeDate, ObsoleteZonesAndShortForms) {
  // Missing seconds and zones count as zero. A three-digit year is added to 1900, so 103 is 2003.
  // Zone names become offsets: CST is 6 hours, negative. In GMT+0200 the numeric part wins. Z and
  // A both give a zero offset with the negative flag set, unlike GMT and UT. An offset without
  // exactly four digits, such as -600 or +06000, refuses the whole date, as does a missing time.
  const std::vector<DateCase> cases = {
      {" Tue, 1 Jul 2003 19:59 CST\r\n", true, {2003, 7, 1, 19, 59, 0, 6, 0, true}},
      {" Tue, 1 Jul 2003 19:59:07 EDT\r\n", true, {2003, 7, 1, 19, 59, 7, 4, 0, true}},
      {" 1 Jul 2003 10:00:00 est\r\n", true, {2003, 7, 1, 10, 0, 0, 5, 0, true}},
      {" 1 Jul 2003 10:00:00 CDT\r\n", true, {2003, 7, 1, 10, 0, 0, 5, 0, true}},
      {" 1 Jul 2003 10:00:00 MST\r\n", true, {2003, 7, 1, 10, 0, 0, 7, 0, true}},
      {" 1 Jul 2003 10:00:00 MDT\r\n", true, {2003, 7, 1, 10, 0, 0, 6, 0, true}},
      {" 1 Jul 2003 10:00:00 PST\r\n", true, {2003, 7, 1, 10, 0, 0, 8, 0, true}},
      {" 1 Jul 2003 10:00:00 PDT\r\n", true, {2003, 7, 1, 10, 0, 0, 7, 0, true}},
      {" 1 Jul 2003 10:00:00 GMT\r\n", true, {2003, 7, 1, 10, 0, 0, 0, 0, false}},
      {" 1 Jul 2003 10:00:00 UT\r\n", true, {2003, 7, 1, 10, 0, 0, 0, 0, false}},
      {" 1 Jul 2003 10:00:00 Z\r\n", true, {2003, 7, 1, 10, 0, 0, 0, 0, true}},
      {" 1 Jul 2003 10:00:00 A\r\n", true, {2003, 7, 1, 10, 0, 0, 0, 0, true}},
      {" 1 Jul 2003 10:00:00 GMT+0200\r\n", true, {2003, 7, 1, 10, 0, 0, 2, 0, false}},
      {" 1 Jul 2003 10:00:00-0430\r\n", true, {2003, 7, 1, 10, 0, 0, 4, 30, true}},
      {" Tue, 1 Jul 2003 19:59\r\n", true, {2003, 7, 1, 19, 59, 0, 0, 0, false}},
      {" Tue Jul  1 19:59:00 2003\r\n", true, {2003, 7, 1, 19, 59, 0, 0, 0, false}},
      {" 01-Jul-2003 19:59:00 +0100\r\n", true, {2003, 7, 1, 19, 59, 0, 1, 0, false}},
      {" 1 Jul 103 10:00:00 +0000\r\n", true, {2003, 7, 1, 10, 0, 0, 0, 0, false}},
      {" Tue, 1 Jul 2003 19:59:00 -600\r\n", false, {}},
      {" Tue, 1 Jul 2003 19:59:00 +06000\r\n", false, {}},
      {" Tue, 1 Jul 2003\r\n", false, {}},
      {" yesterday\r\n", false, {}},
  };
  check_dates(cases, true);
  // The text form takes its sign from zone_negative, so 6, 0, true is written -06:00.
  EXPECT_EQ(field(" Tue, 1 Jul 2003 19:59 CST\r\n", parse_date).as_datetime()->to_rfc3339(),
            "2003-07-01T19:59:00-06:00");
}

TEST(MimeReceived, FullField) {
  // The field is folded over three lines with tabs, so the clauses must be found across line
  // breaks.
  HeaderValue v = field(
      " from mail.example.org (mail.example.org [192.0.2.10])\r\n"
      "\tby mx.example.net with ESMTPS id 4ABCDEF123\r\n"
      "\tfor <user@example.net>; Mon, 15 Jan 2024 10:20:30 +0900\r\n",
      parse_received);
  // The pointer refers into v, so v must stay alive while r is used.
  const Received* r = v.as_received();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->from_host, (Host{false, "mail.example.org"}));
  // The bracketed address in the parentheses becomes from_ip without its brackets, and the name
  // before it becomes the reverse name.
  EXPECT_EQ(r->from_ip.value(), "192.0.2.10");
  EXPECT_EQ(r->from_reverse_name.value(), "mail.example.org");
  EXPECT_EQ(r->by_host, (Host{false, "mx.example.net"}));
  EXPECT_EQ(r->with_protocol, Protocol::ESMTPS);
  EXPECT_EQ(r->id.value(), "4ABCDEF123");
  EXPECT_EQ(r->for_address.value(), "user@example.net");
  ASSERT_TRUE(r->date);
  EXPECT_EQ(*r->date, (DateTime{2024, 1, 15, 10, 20, 30, 9, 0, false}));
}

// A greeting word inside the parentheses changes their meaning: the name after EHLO goes to
// helo_host. The address here is IPv6, and the cipher is the second word of the TLS group, after
// the protocol version.
TEST(MimeReceived, TlsAndHelo) {
  HeaderValue v = field(
      " from client (EHLO helo.example [2001:db8::1]) by server (Postfix)\r\n"
      " with ESMTPSA (TLSv1.3 TLS_AES_256_GCM_SHA384) id abc; 1 Jan 2024 00:00:00 -0100\r\n",
      parse_received);
  const Received* r = v.as_received();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->greeting, Greeting::Ehlo);
  EXPECT_EQ(r->helo_host, (Host{false, "helo.example"}));
  EXPECT_EQ(r->from_ip.value(), "2001:db8::1");
  EXPECT_EQ(r->tls_cipher.value(), "TLS_AES_256_GCM_SHA384");
  ASSERT_TRUE(r->date);
  // The sign of -0100 is kept in the flag while the hours stay positive.
  EXPECT_TRUE(r->date->zone_negative);
  EXPECT_EQ(r->date->zone_hours, 1);
}

// Words that fill no clause give an empty value rather than a Received record with nothing set.
TEST(MimeReceived, ArbitraryWordsAreEmpty) {
  EXPECT_TRUE(field(" just some words here\r\n", parse_received).is_empty());
}

}  // namespace
}  // namespace brimlet::mime_parser
