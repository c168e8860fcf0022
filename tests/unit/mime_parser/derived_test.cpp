// The records derived from a parsed message: header record, preview, invitation type, bodies, attachments,
// cid references, message date.
#include <gtest/gtest.h>

#include <deque>

#include "mime_parser/mail/ical.h"
#include "mime_parser/mail/message_date.h"
#include "mime_parser/mail/parser.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::mime_parser::mail {
namespace {

// The parsed message holds views into its input: the inputs are kept for the whole test program.
Message parse(std::string raw) {
  // A deque does not move its elements on push_back, so views into earlier inputs stay valid. In a
  // vector, growth would move the strings, and short ones keep their characters inside the object.
  static std::deque<std::string> inputs;
  inputs.push_back(std::move(raw));
  // Parses the stored string, not raw, which has just been moved from.
  auto m = MessageParser::default_().parse(inputs.back());
  EXPECT_TRUE(m.has_value());
  // A failed parse is recorded above and the test goes on with an empty message.
  return m ? std::move(*m) : Message{};
}

// A complete request, usable as the body of a calendar part.
const char* kInvite =
    "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:1\r\n"
    "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:bob@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
// Two attendees with opposite answers, the declining one first, so the label shows which attendee
// was picked. Bob's address is in mixed case to exercise the comparison.
const char* kReply =
    "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nBEGIN:VEVENT\r\nUID:1\r\n"
    "ATTENDEE;CN=Other;PARTSTAT=DECLINED:mailto:other@example.com\r\n"
    "ATTENDEE;PARTSTAT=ACCEPTED:mailto:Bob@Example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// Builds a multipart/mixed message with boundary B. The extra headers must end with a line break,
// because Content-Type is appended directly. Each part brings its own headers and empty line.
std::string mixed(std::initializer_list<std::string_view> parts, std::string_view headers = "") {
  std::string s = std::string(headers) + "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
  for (auto p : parts) {
    s += "--B\r\n";
    s += p;
    // This line break belongs to the following boundary, not to the part's content.
    s += "\r\n";
  }
  s += "--B--\r\n";
  return s;
}

// Of repeated fields the last one counts, as with Message-ID and To. In-Reply-To keeps only its
// first id, whereas References keeps all ids, joined by a space even across a fold.
TEST(MimeHeaderRecord, AddressesIdsAndSubject) {
  ParsedHeader h = parse_header(
      "Message-ID: <first@x>\r\nMessage-ID: <second@x>\r\nTo: old@x.y\r\nTo: new@x.y\r\n"
      "From: =?utf-8?b?7ZmN6ri464+Z?= <hong@example.com>\r\nCc: Team: a@x.y;\r\n"
      "In-Reply-To: <p1@x> <p2@x>\r\nReferences: <r1@x>\r\n <r2@x>\r\nSubject: hello\r\n"
      "Date: Mon, 15 Jan 2024 10:20:30 +0900\r\n\r\nbody text");
  EXPECT_EQ(h.message_id.value(), "second@x");
  EXPECT_EQ(h.to_addr.value(), "[{\"email\":\"new@x.y\",\"name\":null}]");
  // The encoded word is decoded before it goes into the JSON, so the name appears as plain UTF-8.
  EXPECT_EQ(h.from_addr.value(), "[{\"email\":\"hong@example.com\",\"name\":\"\xED\x99\x8D\xEA\xB8\xB8\xEB\x8F\x99\"}]");
  EXPECT_EQ(h.from_name.value(), "\xED\x99\x8D\xEA\xB8\xB8\xEB\x8F\x99");
  // The group name "Team" is dropped and only its member address is listed.
  EXPECT_EQ(h.cc_addr.value(), "[{\"email\":\"a@x.y\",\"name\":null}]");
  EXPECT_FALSE(h.bcc_addr);
  EXPECT_EQ(h.in_reply_to.value(), "p1@x");
  EXPECT_EQ(h.references.value(), "r1@x r2@x");
  EXPECT_EQ(h.subject.value(), "hello");
  // The sender's own offset is kept; the time is not converted to UTC.
  EXPECT_EQ(h.date.value(), "2024-01-15T10:20:30+09:00");
  EXPECT_EQ(h.preview.value(), "body text");
  EXPECT_FALSE(h.has_attachments);

  // Without a display name the JSON carries null, while from_name is unset rather than an empty
  // string.
  ParsedHeader bare = parse_header("From: bare@example.com\r\n\r\n");
  EXPECT_EQ(bare.from_addr.value(), "[{\"email\":\"bare@example.com\",\"name\":null}]");
  EXPECT_FALSE(bare.from_name);
  // Empty input still yields a record, with size 0 and unset fields.
  ParsedHeader empty = parse_header("");
  EXPECT_EQ(empty.size, 0u);
  EXPECT_FALSE(empty.subject);
}

TEST(MimeHeaderRecord, AuthResultsAndPriority) {
  ParsedHeader h = parse_header(
      "Authentication-Results: mx; SPF=Pass smtp.mailfrom=x; dkim=none; xdmarc=fail; dmarc=Fail\r\n"
      "Importance: normal\r\nX-Priority: 1 (Highest)\r\n\r\n");
  // Method names and verdicts come out in lower case. The names must match whole words:
  // "xdmarc=fail" adds no entry of its own.
  EXPECT_EQ(h.auth_results.value(), "spf=pass dkim=none dmarc=fail");
  // "Importance: normal" settles nothing, so X-Priority still gets its say, and its leading 1
  // means high.
  EXPECT_EQ(h.priority.value(), "high");
  EXPECT_EQ(parse_header("Importance:  LOW \r\n\r\n").priority.value(), "low");
  // The middle value 3 leaves the priority unset instead of giving a "normal" label.
  EXPECT_FALSE(parse_header("X-Priority: 3\r\n\r\n").priority);
}

TEST(MimeHeaderRecord, HasAttachments) {
  // With no parts to look at, the top-level type decides: mixed counts as having attachments,
  // alternative does not.
  EXPECT_TRUE(parse_header("Content-Type: multipart/mixed; boundary=b\r\n\r\n").has_attachments);
  EXPECT_FALSE(parse_header("Content-Type: multipart/alternative; boundary=b\r\n\r\n").has_attachments);
  std::string only_ics = mixed({"Content-Type: text/plain\r\n\r\nhi",
                                std::string("Content-Type: text/calendar; method=REQUEST\r\n\r\n") + kInvite});
  ParsedHeader h = parse_header(only_ics);
  // A calendar part alone does not set the flag, although the same part is listed in attachments
  // below. The two must not be derived from each other.
  EXPECT_FALSE(h.has_attachments);
  EXPECT_EQ(h.invite_type.value(), "invited");
  ASSERT_EQ(h.attachments.size(), 1u);
  // The calendar part has no name of its own, so it gets this default.
  EXPECT_EQ(h.attachments[0].filename.value(), "meeting.ics");
  EXPECT_EQ(h.attachments[0].calendar_method.value(), "REQUEST");
}

TEST(MimeHeaderRecord, ReplyInvitations) {
  std::string with = mixed({"Content-Type: text/plain\r\n\r\nok", std::string("Content-Type: text/calendar\r\n\r\n") + kReply},
                           "From: Bob <bob@example.com>\r\n");
  EXPECT_EQ(parse_header(with).invite_type.value(), "accepted");
  // The method parameter alone says REPLY, but the empty calendar body names no attendee, so there
  // is no answer to report.
  std::string without = mixed({"Content-Type: text/plain\r\n\r\nok", "Content-Type: text/calendar; method=REPLY\r\n\r\n"},
                              "From: bob@example.com\r\n");
  EXPECT_FALSE(parse_header(without).invite_type);
}

TEST(MimeMessageDate, PickDate) {
  // Fractional seconds and a trailing zone name, bare or in parentheses, must not stop the parse;
  // both spellings give the same date.
  auto a = pick_date(nullptr, std::string_view("Mon, 15 Jan 2024 10:20:30.123 +0900 (KST)"));
  auto b = pick_date(nullptr, std::string_view("Mon, 15 Jan 2024 10:20:30 +0900 KST"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->to_rfc3339(), "2024-01-15T10:20:30+09:00");
  DateTime parsed{2024, 1, 15, 1, 20, 30, 0, 0, false};
  // If the raw text cannot be parsed, the date already parsed from the message is the fallback.
  auto c = pick_date(&parsed, std::string_view("not a date"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->to_rfc3339(), "2024-01-15T01:20:30+00:00");
  EXPECT_FALSE(pick_date(nullptr, std::nullopt));
  EXPECT_FALSE(parse_rfc2822("Tue, 15 Jan 2024 10:20:30 +0900"));  // wrong weekday
  // A blank first text is passed over and the second is returned as it stands, even though "x" is
  // no date. If both are blank, nothing is returned.
  EXPECT_EQ(resolve_display_date(std::string_view("  "), std::string_view("x")).value(), "x");
  EXPECT_FALSE(resolve_display_date(std::nullopt, std::string_view("\t")));
}

TEST(MimePreview, Normalisation) {
  std::string syllables;
  for (int i = 0; i < 300; ++i) syllables += "가";
  auto p = normalize_preview(syllables);
  ASSERT_TRUE(p);
  // The limit counts characters, not bytes: 300 syllables are cut to 200, each 3 bytes long, which
  // makes 600 bytes and splits no character.
  EXPECT_EQ(p->size(), 200u * 3);
  EXPECT_FALSE(normalize_preview(" \r\n \t "));
  // Runs of spaces shrink to one, and the ideographic space U+3000 at the end is trimmed like an
  // ASCII one.
  EXPECT_EQ(normalize_preview("\n\n\nab  cd\xE3\x80\x80").value(), "ab cd");
  auto empty_text = parse("Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                          "\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>from html</p>\r\n--b--\r\n");
  // An empty plain-text part does not end the search; the HTML part supplies the preview with its
  // tags removed.
  EXPECT_EQ(preview_from_message(empty_text).value(), "from html");
  EXPECT_EQ(preview_from_body_parts(std::string(" "), std::string("<b>x</b>")).value(), "x");
}

TEST(MimePrefix, Derivation) {
  std::string header = "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=\"P\"\r\n";
  // The prefix breaks off inside the second part's header, as when only the start of a message has
  // been fetched.
  std::string prefix = "--P\r\nContent-Type: text/plain\r\n\r\nfirst part text\r\n--P\r\nContent-Type: text/pl";
  PrefixDerived d = derive_from_header_and_text(header, prefix);
  EXPECT_EQ(d.preview.value(), "first part text");
  // The member is an optional, so this checks that it is unset: from a cut message the answer is
  // unknown. A known "no" is compared with optional(false), as further down.
  EXPECT_FALSE(d.has_attachments);
  EXPECT_FALSE(d.invite_type);
  EXPECT_FALSE(derive_from_header_and_text(header, "").preview);

  std::string cut_invite = "--P\r\nContent-Type: text/plain\r\n\r\nhi\r\n--P\r\nContent-Type: text/calendar\r\n\r\n"
                           "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEV";
  PrefixDerived inv = derive_from_header_and_text(header, cut_invite);
  // METHOD:REQUEST is enough for the label, so the cut inside the event does no harm.
  EXPECT_EQ(inv.invite_type.value(), "invited");
  EXPECT_EQ(inv.has_attachments, std::optional<bool>(false));
  std::string cut_reply = "--P\r\nContent-Type: text/calendar\r\n\r\nBEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nBEGIN:VEVENT";
  // A reply's label needs an attendee's answer, and the cut comes before any ATTENDEE line.
  EXPECT_FALSE(derive_from_header_and_text(header, cut_reply).invite_type);
  // Keeps the text part of cut_invite, up to the calendar part's boundary, then adds a PDF and a
  // new calendar part. The PDF turns the known "no" into a known "yes".
  std::string with_pdf = cut_invite.substr(0, cut_invite.find("--P\r\nContent-Type: text/calendar")) +
                         "--P\r\nContent-Type: application/pdf\r\n\r\n%PDF\r\n--P\r\nContent-Type: text/calendar;"
                         " method=REQUEST\r\n\r\nBEGIN:VCALENDAR";
  EXPECT_EQ(derive_from_header_and_text(header, with_pdf).has_attachments, std::optional<bool>(true));

  // One empty line joins header and prefix.
  PrefixDerived joined = derive_from_header_and_text("Subject: s\r\n", "body words");
  EXPECT_EQ(joined.preview.value(), "body words");
}

TEST(MimeBodies, Selection) {
  auto alt = parse("Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nplain"
                   "\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--b--\r\n");
  // The pair holds the HTML first and the text second.
  auto [html, text] = body_from_msg(alt);
  EXPECT_EQ(html.value(), "<p>html</p>");
  EXPECT_EQ(text.value(), "plain");
  auto two = parse(mixed({"Content-Type: text/plain\r\n\r\none", "Content-Type: text/plain\r\n\r\ntwo"}));
  // Several text parts of a mixed message are joined with a line break instead of the first one
  // winning.
  EXPECT_EQ(body_from_msg(two).second.value(), "one\ntwo");
}

TEST(MimeAttachments, InlineImagesAndNames) {
  std::string related = "Content-Type: multipart/related; boundary=r\r\n\r\n--r\r\nContent-Type: text/html\r\n\r\n"
                        "<img src=\"cid:LOGO1\">\r\n--r\r\nContent-Type: image/png\r\nContent-ID: <logo1>\r\n"
                        "Content-Disposition: attachment\r\n\r\nPNG\r\n--r\r\nContent-Type: image/png\r\n"
                        "Content-ID: <other>\r\n\r\nPNG2\r\n--r--\r\n";
  auto m = parse(related);
  auto list = collect_attachments(m);
  ASSERT_EQ(list.size(), 2u);
  // The HTML refers to LOGO1, which matches the id logo1 regardless of case. That reference
  // outweighs "Content-Disposition: attachment".
  EXPECT_TRUE(list[0].second.is_inline);
  EXPECT_EQ(list[0].second.content_id.value(), "logo1");
  // A Content-ID alone does not make a part inline: the HTML does not mention this one.
  EXPECT_FALSE(list[1].second.is_inline);
  EXPECT_EQ(list[0].second.filename.value(), "Unknown");
  ParsedMessage pm = parse_all_with(related);
  // Both images are delivered here, including the one that is_inline reports as false.
  ASSERT_EQ(pm.inline_images.size(), 2u);
  EXPECT_EQ(pm.inline_images[0].content_id, "logo1");
  EXPECT_EQ(pm.inline_images[0].bytes, "PNG");
  EXPECT_EQ(pm.inline_images[0].mime_type.value(), "image/png");

  // Covers the fallback names. An embedded message is named after its subject, with spaces and
  // characters unfit for file names reduced to single underscores: "Re: Q3 plan / final?" becomes
  // Re_Q3_plan_final.eml. Five of the seven parts end up in the list.
  auto named = parse(mixed({"Content-Type: text/plain\r\n\r\nbody",
                            "Content-Type: text/plain\r\nContent-Disposition: attachment\r\n\r\nnotes",
                            "Content-Type: text/calendar\r\n\r\nBEGIN:VCALENDAR",
                            "Content-Type: text/calendar; name=invite.ics\r\n\r\nBEGIN:VCALENDAR",
                            "Content-Type: message/rfc822\r\n\r\nSubject: Re: Q3 plan / final?\r\n\r\nx",
                            "Content-Type: application/octet-stream\r\nX-ZV-Placeholder-Size: 52428800\r\n\r\n",
                            "Content-Type: application/octet-stream\r\nX-ZV-Placeholder-Size: 2199023255552\r\n\r\n"}));
  auto items = collect_attachments(named);
  std::vector<std::string> names;
  for (const auto& [i, a] : items) names.push_back(a.filename.value_or("<none>"));
  EXPECT_EQ(names, (std::vector<std::string>{"Unknown", "invite.ics", "Re_Q3_plan_final.eml", "Unknown", "Unknown"}));
  // The part's body is empty; the size comes from its placeholder header.
  EXPECT_EQ(items[3].second.size, 52428800u);
  // The header's claim is capped: 2199023255552 is 2^41, and 2^40 is reported.
  EXPECT_EQ(items[4].second.size, 1ULL << 40);
}

TEST(MimeAttachments, Extraction) {
  std::string raw = mixed({"Content-Type: text/plain\r\n\r\nbody",
                           "Content-Type: application/pdf; name=report.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                           "Zmlyc3Q=",
                           "Content-Type: application/pdf; name=report.pdf\r\n\r\nsecond"});
  // The content comes back with its base64 encoding undone.
  EXPECT_EQ(extract_attachment_by_ordinal(raw, 1).value(), "first");
  EXPECT_FALSE(extract_attachment_by_ordinal(raw, 0));
  EXPECT_FALSE(extract_attachment_by_ordinal(raw, 3));
  // The last argument counts matches of the same name from zero, so 1 picks the second of the two
  // files and 2 finds nothing. The ordinal lookup above differs: there 1 gives the first file and
  // 0 nothing.
  EXPECT_EQ(extract_attachment_by_filename(raw, "report.pdf", 1).value(), "second");
  EXPECT_FALSE(extract_attachment_by_filename(raw, "report.pdf", 2));

  // A part without Content-Type is re-decoded from the raw bytes, without charset conversion.
  std::string qp = "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=E9\r\n";
  auto m = parse(qp);
  // The =E9 is decoded to the single byte E9 and not turned into the two-byte UTF-8 form. qp must
  // hold the same bytes the message was parsed from.
  EXPECT_EQ(part_bytes(qp, m.parts[0]), "caf\xE9\r\n");
}

TEST(MimeCidRefs, Collection) {
  std::unordered_set<std::string> set;
  // References are found in CSS url(), in quoted and unquoted attributes and behind &quot;.
  // Entities are decoded and ids put in lower case, so "Plain" is stored as "plain". A cid: in
  // running text does not count.
  collect_cid_refs("<div style=\"background: url( cid:bg )\"><img src=\"cid:a&amp;b\"> "
                   "<img src=cid:Plain> text cid:ignored <img src=&quot;cid:ent&quot;>",
                   set);
  EXPECT_EQ(set, (std::unordered_set<std::string>{"bg", "a&b", "plain", "ent"}));
  EXPECT_EQ(trim_cid("  <<id@x>> "), "id@x");
}

TEST(MimeCidRefs, CaseBlindSearch) {
  // The name stands for an unset optional here, not for the string search constant.
  constexpr auto npos = std::nullopt;
  const struct {
    std::string_view haystack;
    std::size_t start;
    std::string_view needle;
    std::optional<std::size_t> found;
  } cases[] = {
      {"src=CID:a", 0, "cid:", 4},
      {"cId:x cid:y", 1, "cid:", 6},        // the start skips the first hit
      {"ccid:", 0, "cid:", 1},              // a failed candidate is followed by one a byte later
      {"CCcCid:", 0, "cid:", 3},            // candidates of both cases, interleaved
      {"xxcid", 0, "cid:", npos},           // the needle would run past the end
      {"abCID:", 0, "cid:", 2},             // a match that ends at the last byte
      {":cid", 0, ":CID", 0},               // a first byte without case
      {"cid:", 4, "cid:", npos},            // a start at the end
      {"cid:", 9, "cid:", npos},            // a start past the end
      {"", 0, "c", npos},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_ascii_ci(c.haystack, c.start, c.needle), c.found) << c.haystack << " from " << c.start;
}

TEST(MimeAttachments, WindowsReservedNames) {
  // Reserved names match in any case and with trailing spaces. COM and LPT need exactly one digit
  // after them; 0 and the superscript one (C2 B9) count as digits.
  for (const char* n : {"CON", "nul", "COM0", "lpt9", "COM\xC2\xB9", "aux  "}) EXPECT_TRUE(is_windows_reserved_name(n)) << n;
  for (const char* n : {"COM", "COM10", "LPT1X", "console"}) EXPECT_FALSE(is_windows_reserved_name(n)) << n;
}

TEST(MimeIcal, MethodAndLabels) {
  // The first method line is blank and is passed over. The second has its value on a folded line,
  // which must be joined before reading; the result is put in upper case.
  EXPECT_EQ(parse_ical_method("BEGIN:VCALENDAR\r\nmethod: \r\nMETHOD:\r\n request\r\n").value(), "REQUEST");
  auto ev = parse_vevent(kReply);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->attendees.size(), 2u);
  EXPECT_EQ(invite_type_label("REPLY", &ev->attendees, std::string_view("bob@example.com")).value(), "accepted");
  // Without an address to look for, the result is the answer of the first attendee listed.
  EXPECT_EQ(invite_type_label("REPLY", &ev->attendees, std::nullopt).value(), "declined");
  // A cancellation is labelled by its method alone, so no attendees are needed.
  EXPECT_EQ(invite_type_label("CANCEL", nullptr, std::nullopt).value(), "cancelled");
  EXPECT_FALSE(invite_type_label("PUBLISH", nullptr, std::nullopt));
  // A calendar without an event gives no result rather than an empty event.
  EXPECT_FALSE(parse_vevent("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"));
}

}  // namespace
}  // namespace brimlet::mime_parser::mail
