// The content-line reader and writer: escapes, parameters, folding, hostile text, and values that try to start
// content lines of their own.
#include <gtest/gtest.h>

#include <algorithm>

#include "caldav/ical/event_reader.h"
#include "caldav/ical/reader.h"
#include "caldav/ical/writer.h"

namespace brimlet::caldav::ical {
namespace {

// A failed read does not stop the test here: EXPECT_TRUE records it with the reader's message and
// the caller gets an empty Calendar. A caller therefore finds no components, which is why the
// tests check the size or use at(0) before they look further.
Calendar read_calendar_ok(std::string_view text) {
  std::string error;
  auto cal = read_calendar(text, error);
  EXPECT_TRUE(cal) << error;
  return cal.value_or(Calendar{});
}

// Each line passed in has to bring its own CRLF. END:VEVENT is appended directly, so without the
// CRLF it would become the tail of the last property's value and the event would stay open.
std::string one_event_text(std::string_view lines) {
  return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n" + std::string(lines) + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Whether a value is unescaped depends on its type: a VALUE parameter decides first, and the
// property's name decides only when there is none. Everything that is not TEXT keeps its
// backslashes.
TEST(IcalReader, TextEscapesAreResolvedOnlyInTextValues) {
  struct Case {
    const char* line;
    const char* name;
    const char* value;
  };
  // The C++ literals double each backslash, so the first row is the content a\,b\;c\\d\:e and
  // comes out as a,b;c\d:e. The third row holds an unknown escape and a lone backslash at the end
  // of the line; both stay as they are, so no character of the user's text is lost.
  const Case cases[] = {
      {"SUMMARY:a\\,b\\;c\\\\d\\:e", "SUMMARY", "a,b;c\\d:e"},
      {"DESCRIPTION:one\\ntwo\\NThree", "DESCRIPTION", "one\ntwo\nThree"},
      {"SUMMARY:keep \\x and trailing \\", "SUMMARY", "keep \\x and trailing \\"},
      {"LOCATION;VALUE=TEXT:a\\,b", "LOCATION", "a,b"},
      {"COLOR:red\\,blue", "COLOR", "red\\,blue"},                   // not TEXT: as written
      {"X-NI-AUTHOR:a\\,b", "X-NI-AUTHOR", "a\\,b"},                 // an X- property is verbatim
      {"X-FOO;VALUE=TEXT:a\\,b", "X-FOO", "a,b"},                     // unless its VALUE says TEXT
      {"STATUS;VALUE=URI:a\\,b", "STATUS", "a\\,b"},                  // VALUE decides over the name
      {"status:tentative", "STATUS", "tentative"},                    // names upper-cased, values as written
      {"DTSTART;TZID=Asia/Seoul:20240305T093000", "DTSTART", "20240305T093000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto cal = read_calendar_ok(one_event_text(std::string(c.line) + "\r\n"));
    ASSERT_EQ(cal.components.size(), 1u);
    // The lookup uses the upper-case name even for the row written "status:", and a missing
    // property gives a null pointer, so the assertion has to come before the value is read.
    const Property* p = cal.components[0].single_prop(c.name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->value, c.value);
  }
}

// Repeatable properties keep each line in order, while a property that may stand once keeps the
// last line read, so the second SUMMARY wins.
TEST(IcalReader, ParametersQuotesCaretsAndRepeatableProperties) {
  auto cal = read_calendar_ok(one_event_text(
      "ATTENDEE;CN=\"Kim; Lee: boss\";partstat=accepted;X-Q=\"say ^'hi^' ^^ ^n\":mailto:a@b\r\n"
      "ATTENDEE;CN=Two:mailto:c@d\r\n"
      "SUMMARY:first\r\nSUMMARY:second\r\n"
      "EXDATE:20240101T000000Z\r\nEXDATE:20240102T000000Z,20240103T000000Z\r\n"));
  const auto& ev = cal.components.at(0);
  const auto* attendees = ev.repeated("ATTENDEE");
  ASSERT_NE(attendees, nullptr);
  ASSERT_EQ(attendees->size(), 2u);
  // Inside quotes ';' and ':' are plain text; unquoted, the ';' would end the parameter and the
  // ':' would start the value.
  EXPECT_EQ(*(*attendees)[0].param("CN"), "Kim; Lee: boss");
  EXPECT_EQ(*(*attendees)[0].param("PARTSTAT"), "accepted");
  // The caret escapes are resolved in one pass: ^' gives a double quote, ^^ a single caret and ^n
  // a newline.
  EXPECT_EQ(*(*attendees)[0].param("X-Q"), "say \"hi\" ^ \n");
  EXPECT_EQ((*attendees)[0].value, "mailto:a@b");
  EXPECT_EQ(ev.single_prop("SUMMARY")->value, "second");
  // Two EXDATE lines make two properties. The comma list in the second is not split here, so the
  // count is 2 and not 3.
  ASSERT_EQ(ev.repeated("EXDATE")->size(), 2u);
}

// The input mixes CRLF, bare LF and CR CR LF as line ends, has text before the calendar, and
// closes the event in lower case.
TEST(IcalReader, FoldsLineEndsAndNesting) {
  auto cal = read_calendar_ok(
      "junk before\r\nBEGIN:VCALENDAR\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nSUMMARY:Long \r\n  text\r\n\tjoined\r\r\n"
      "BEGIN:VALARM\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\nend:vevent\r\nBEGIN:VTODO\r\nUID:t\r\nEND:VTODO\r\n"
      "END:VCALENDAR\r\n");
  ASSERT_EQ(cal.properties.size(), 1u);
  EXPECT_EQ(cal.properties[0].value, "REQUEST");
  ASSERT_EQ(cal.components.size(), 2u);
  // Unfolding removes the line end and exactly one blank or tab. "Long " keeps its own space and "
  // text" the second of its two, which makes two spaces, while the tab before "joined" disappears
  // altogether.
  EXPECT_EQ(cal.components[0].single_prop("SUMMARY")->value, "Long  textjoined");
  ASSERT_EQ(cal.components[0].components.size(), 1u);
  EXPECT_EQ(cal.components[0].components[0].kind, "VALARM");
  EXPECT_EQ(cal.components[1].kind, "VTODO");
}

// An X- component nested 50, 300 or 10,000 levels deep inside an event: the event is read with everything above
// the limit, and the components below it are counted, not read.
TEST(IcalReader, AComponentNestedTooDeepIsPassedOverAndTheEventAroundItIsRead) {
  // The values around kMaxNesting pin the boundary: kMaxNesting - 1 levels are all kept, and one
  // more is the first to be passed over. The largest would show a reader or a walk whose stack use
  // grows with the input.
  for (const int levels : {5, 20, kMaxNesting - 1, kMaxNesting, 50, 300, 10000}) {
    SCOPED_TRACE(levels);
    std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:deep\r\nDTSTART:20270105T090000Z\r\n";
    for (int i = 0; i < levels; ++i) text += "BEGIN:X-NEST\r\nX-LEVEL:" + std::to_string(i) + "\r\n";
    for (int i = 0; i < levels; ++i) text += "END:X-NEST\r\n";
    // SUMMARY comes after the nest on purpose. It lands on the event only if the reader kept
    // matching the END lines of the levels it did not store.
    text += "SUMMARY:After the nest\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    std::string error;
    const auto cal = read_calendar(text, error);
    ASSERT_TRUE(cal.has_value()) << error;
    ASSERT_EQ(cal->components.size(), 1u);
    const Component& event = cal->components[0];
    EXPECT_EQ(event.single_prop("SUMMARY")->value, "After the nest");
    // The event is one level below the calendar: kMaxNesting - 1 levels of the nest fit under it.
    int depth = 0;
    // The walk starts at the event and follows the first child, so the event itself is not counted
    // and depth is the number of X-NEST levels kept.
    for (const Component* c = &event; !c->components.empty(); c = &c->components[0]) ++depth;
    EXPECT_EQ(depth, std::min(levels, kMaxNesting - 1));
    // A nest that goes too deep counts once, at the point where it crosses the limit, whether one
    // level or thousands lie below it.
    EXPECT_EQ(cal->passed_over, levels > kMaxNesting - 1 ? 1u : 0u);
    // The event parser is given the raw text as well, so the nest must not cost it the event
    // either.
    const auto events = parse_calendar_resource(text);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].summary, std::optional<std::string>("After the nest"));
  }
}

TEST(IcalReader, HostileTextFailsOrIsRepairedButNeverCrashes) {
  struct Case {
    std::string text;
    bool reads;
    const char* why;
  };
  std::string deep = "BEGIN:VCALENDAR\r\n";
  for (int i = 0; i < 10000; ++i) deep += "BEGIN:X\r\n";
  // The X components are all closed but the calendar is not, so this text also relies on a missing
  // END:VCALENDAR being accepted.
  std::string deep_closed = "BEGIN:VCALENDAR\r\n";
  for (int i = 0; i < 10000; ++i) deep_closed += "BEGIN:X\r\n";
  for (int i = 0; i < 10000; ++i) deep_closed += "END:X\r\n";
  // The nest hangs directly under the calendar, so the full kMaxNesting levels fit; inside an
  // event it would be one fewer.
  std::string nested_ok = "BEGIN:VCALENDAR\r\n";
  for (int i = 0; i < kMaxNesting; ++i) nested_ok += "BEGIN:X\r\n";
  for (int i = 0; i < kMaxNesting; ++i) nested_ok += "END:X\r\n";
  nested_ok += "END:VCALENDAR\r\n";
  // The event takes one level, so three of the X-A components lie beyond the limit. END:X-B meets
  // the innermost of them, which shows that kinds are compared even among components that are not
  // stored.
  std::string deep_mismatched = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n";
  for (int i = 0; i < kMaxNesting + 2; ++i) deep_mismatched += "BEGIN:X-A\r\n";
  deep_mismatched += "END:X-B\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const Case cases[] = {
      {"", false, "empty"},
      {"SUMMARY:no calendar\r\n", false, "no VCALENDAR"},
      {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:x\r\n", false, "missing END of a component"},
      {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VTODO\r\nEND:VCALENDAR\r\n", false, "END of another kind"},
      {"BEGIN:VCALENDAR\r\nEND:VEVENT\r\n", false, "END with nothing open"},
      {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:" + std::string(1 << 20, 'K') + "\r\n", false, "a huge END"},
      {deep, false, "nesting without end"},
      {deep_closed, true, "nesting beyond the limit, closed: read, the deep part passed over"},
      {deep_mismatched, false, "an END of another kind below the limit"},
      {nested_ok, true, "nesting at the limit"},
      {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT\r\n", true, "calendar END missing, nothing lost"},
      {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY;CN=\"unterminated:x\r\nUID:1\r\nEND:VEVENT\r\nEND:VCALENDAR",
       true, "an unterminated quote loses only its line"},
      {"BEGIN:VCALENDAR\r\n \r\n\t\r\n \r\nEND:VCALENDAR", true, "folds of nothing"},
      {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:" + std::string(1 << 20, 'a') + "\r\nEND:VEVENT\r\nEND:VCALENDAR",
       true, "a one-megabyte line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string error;
    auto cal = read_calendar(c.text, error);
    EXPECT_EQ(cal.has_value(), c.reads) << error;
    if (!c.reads) {
      // A refusal has to leave a reason in error, since the caller gets nothing else to report.
      EXPECT_FALSE(error.empty());
      EXPECT_LT(error.size(), 200u);  // a refusal names the kind, not a whole hostile line
    }
  }
}

TEST(IcalReader, LinesThatWouldChangeTheStructureWhenWrittenBackAreNotKept) {
  // "BEGIN;X=1:VEVENT" is no marker; kept as a property it would be written "BEGIN:VEVENT" and open a component.
  auto cal = read_calendar_ok("BEGIN:VCALENDAR\r\nBEGIN;X=1:VEVENT\r\nBEGIN:VTODO\r\nEND;Y=2:VTODO\r\nUID:t\r\n"
                     "END:VTODO\r\nEND:VCALENDAR\r\n");
  // The marker with a parameter opened nothing and was not stored as a property of the calendar
  // either.
  EXPECT_TRUE(cal.properties.empty());
  ASSERT_EQ(cal.components.size(), 1u);
  // Only UID is left: "END;Y=2:VTODO" neither closed the component nor stayed in it, so UID after
  // it still belongs to the VTODO.
  EXPECT_EQ(cal.components[0].single.size(), 1u);
  // Names that are no tokens could carry ':' or ';' into the written line: such a line or parameter is dropped.
  auto odd = read_calendar_ok(one_event_text("X\"Y:1\r\nSUMMARY;A/B=1;LANGUAGE=ko:t\r\n"));
  // The line named X"Y is dropped whole, but a bad parameter name costs only that parameter:
  // SUMMARY stays and keeps LANGUAGE.
  ASSERT_EQ(odd.components[0].single.size(), 1u);
  EXPECT_EQ(odd.components[0].single_prop("SUMMARY")->params.size(), 1u);
  const auto again = read_calendar_ok(render_calendar(cal));
  ASSERT_EQ(again.components.size(), 1u);
  EXPECT_TRUE(again.components[0].components.empty());
}

// Each offending byte becomes its own U+FFFD (EF BF BD): FF and C3 give two, and the cut-off
// sequence E2 82 gives two more. Complete three- and four-octet characters pass unchanged.
TEST(IcalReader, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  auto cal = read_calendar_ok(one_event_text("SUMMARY:ok \xED\x95\x9C bad \xFF\xC3 end \xE2\x82\r\nLOCATION:\xF0\x9F\x98\x80\r\n"));
  EXPECT_EQ(cal.components[0].single_prop("SUMMARY")->value,
            "ok \xED\x95\x9C bad \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(cal.components[0].single_prop("LOCATION")->value, "\xF0\x9F\x98\x80");
}

// The expected text fixes the order of output: single properties by name, then repeatable ones by
// name, with parameters sorted too, whatever the order of the calls. ATTACH is therefore written
// before ATTENDEE although it was appended later.
TEST(IcalWriter, PropertiesParametersAndEscapes) {
  Component c;
  c.kind = "VEVENT";
  c.set("UID", "u");
  c.set("DTSTAMP", "20240101T000000Z");
  c.set("SUMMARY", "a\\b,c;d\ne");
  c.set("COLOR", "red,blue");
  // A parameter value is quoted when it holds a ';', as here; the comma in the ATTENDEE's CN below
  // does not bring quotes.
  c.set("X-NI-AUTHOR", "me@x", {{"CN", "Kim; Lee"}});
  c.append("ATTENDEE", "mailto:b@x", {{"ROLE", "REQ"}, {"CN", "Comma, only"}});
  c.append("ATTACH", "http://x", {{"SIZE", "1"}, {"FILENAME", "f"}, {"FMTTYPE", "a/b"}, {"MANAGED-ID", "m"}});
  std::string out;
  render_component(out, c);
  EXPECT_EQ(out,
            "BEGIN:VEVENT\r\n"
            "COLOR:red,blue\r\n"
            "DTSTAMP:20240101T000000Z\r\n"
            "SUMMARY:a\\\\b\\,c\\;d\\ne\r\n"
            "UID:u\r\n"
            "X-NI-AUTHOR;CN=\"Kim; Lee\":me@x\r\n"
            "ATTACH;FILENAME=f;FMTTYPE=a/b;MANAGED-ID=m;SIZE=1:http://x\r\n"
            "ATTENDEE;CN=Comma, only;ROLE=REQ:mailto:b@x\r\n"
            "END:VEVENT\r\n");
}

TEST(IcalWriter, NoValueCanStartAContentLineOfItsOwn) {
  // A name, a colour or an address with CR or LF in it must not forge an ATTENDEE or end the component.
  Component c;
  c.kind = "VEVENT";
  c.set("UID", "u");
  c.set("DTSTAMP", "20240101T000000Z");
  // SUMMARY is TEXT, so its CRLF can be kept as one escaped \n. COLOR and X-NI-AUTHOR have no such
  // escape, and their line breaks are removed, which joins the text on both sides.
  c.set("SUMMARY", "title\r\nATTENDEE:mailto:evil@x");
  c.set("COLOR", "red\r\nEND:VEVENT\r\nBEGIN:VEVENT");
  c.set("X-NI-AUTHOR", "me@x\nORGANIZER:mailto:evil@x", {{"CN", "Kim\r\nATTENDEE:x\"y"}});
  c.append("ATTENDEE", "mailto:a@x\r\nATTENDEE:mailto:evil@x");
  std::string out;
  render_component(out, c);
  // Every physical line is one of ours: a BEGIN/END, a property we set, or a fold continuation.
  int begins = 0, ends = 0, attendees = 0;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find("\r\n", at);
    // This has to be fatal: npos + 2 wraps round to 1, and the loop would start over near the
    // beginning of the output.
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(at, end - at);
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_FALSE(line.starts_with("ORGANIZER")) << line;
    // Whole lines are compared, so the marker text left inside COLOR's value does not count. A
    // fold continuation starts with a blank and cannot match any of the three tests.
    begins += line == "BEGIN:VEVENT";
    ends += line == "END:VEVENT";
    attendees += line.starts_with("ATTENDEE");
    at = end + 2;
  }
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(attendees, 1);
  EXPECT_NE(out.find("SUMMARY:title\\nATTENDEE:mailto:evil@x\r\n"), std::string::npos) << out;
  // In a parameter the CRLF becomes ^n and the quote ^', while in the value the LF is gone. The
  // line is 63 octets long, so no fold breaks up the text searched for.
  EXPECT_NE(out.find("X-NI-AUTHOR;CN=\"Kim^nATTENDEE:x^'y\":me@xORGANIZER:mailto:evil@x\r\n"), std::string::npos)
      << out;
  // Read back, the component still has one ATTENDEE and no ORGANIZER.
  std::string error;
  auto cal = read_calendar("BEGIN:VCALENDAR\r\n" + out + "END:VCALENDAR\r\n", error);
  ASSERT_TRUE(cal) << error;
  ASSERT_EQ(cal->components.size(), 1u);
  EXPECT_EQ(cal->components[0].repeated("ATTENDEE")->size(), 1u);
  EXPECT_EQ(cal->components[0].single_prop("ORGANIZER"), nullptr);
  EXPECT_EQ(*cal->components[0].single_prop("X-NI-AUTHOR")->param("CN"), "Kim\nATTENDEE:x\"y");
}

// The limit of 75 octets includes the blank that opens a continuation, so later lines carry at
// most 74 octets of content: 200 is written as 75 + 74 + 51, with physical sizes 75, 75 and 52.
TEST(IcalWriter, FoldsAtSeventyFiveOctetsOnCharacterBoundaries) {
  struct Case {
    std::string line;
    std::vector<std::size_t> physical;  // octets of each physical line, CRLF not counted
    const char* why;
  };
  // The name takes 8 octets and 22 characters another 66, which makes 74; a 23rd would reach 77. A
  // continuation holds its blank and 24 characters, 73 octets, and the last 10 characters make 31.
  std::string korean = "SUMMARY:";
  for (int i = 0; i < 80; ++i) korean += "\xED\x95\x9C";  // three octets each
  // A break after 75 octets would put the space first on the next line, so the writer breaks one
  // octet earlier: 74, then the fold blank and "a tail", 7 octets.
  std::string blank_at_break = std::string(75, 'a') + " tail";
  const Case cases[] = {
      {std::string(75, 'x'), {75}, "exactly 75 stays"},
      {std::string(200, 'x'), {75, 75, 52}, "200 ASCII"},
      {korean, {74, 73, 73, 31}, "no character split"},
      {blank_at_break, {74, 7}, "a blank never starts a continuation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string out;
    append_folded_line(out, c.line);
    std::vector<std::size_t> sizes;
    std::string joined;
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t end = out.find("\r\n", at);
      sizes.push_back(end - at);
      std::string piece = out.substr(at, end - at);
      // Every line but the first must lose exactly one blank, the one the fold added, before the
      // pieces are joined and compared with the input.
      if (at > 0) {
        ASSERT_EQ(piece[0], ' ');
        piece.erase(0, 1);
        ASSERT_NE(piece[0], ' ');
        ASSERT_NE(static_cast<unsigned char>(piece[0]) & 0xC0, 0x80);  // no piece starts mid-character
      }
      joined += piece;
      at = end + 2;
    }
    EXPECT_EQ(sizes, c.physical);
    EXPECT_EQ(joined, c.line);
  }
}

// The input has an unfolded DESCRIPTION of more than 75 octets, so the written text cannot equal
// it byte for byte. The test compares the parsed calendars instead, and then requires a second
// rendering to repeat the first exactly.
TEST(IcalWriter, WhatIsReadIsWrittenBackTheSame) {
  const std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nDESCRIPTION:" + std::string(100, 'd') +
      "\\, \\; \\\\ \\n\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY;LANGUAGE=ko:\xED\x95\x9C\r\nUID:x\r\n"
      "ATTENDEE;CN=\"A; B\";PARTSTAT=ACCEPTED:mailto:a@b\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\n"
      "END:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  auto first = read_calendar_ok(text);
  const std::string written = render_calendar(first);
  auto second = read_calendar_ok(written);
  EXPECT_EQ(first, second);
  EXPECT_EQ(render_calendar(second), written);
}

}  // namespace
}  // namespace brimlet::caldav::ical
