// Examples from the RFCs (tests/fixtures/mime) and the e-mail test messages of Python's test suite.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mime_parser/core/builder.h"
#include "mime_parser/mail/parser.h"

namespace brimlet::mime_parser {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string fixture(std::string_view name) {
  std::string s = slurp(fs::path("tests/fixtures/mime") / name);
  EXPECT_FALSE(s.empty()) << name;
  return s;
}

std::vector<std::string> emails(const Address* a) {
  std::vector<std::string> out;
  if (a)
    for (const Addr* x : a->iter()) out.push_back(x->address ? x->address->str() : "");
  return out;
}

const Address* header_address(const Message& m, HeaderNameId id) {
  const HeaderValue* v = m.parts[0].header_value(id);
  return v ? v->as_address() : nullptr;
}

// Structural invariants every parse must keep, whatever the input.
void check_invariants(const Message& m, std::string_view raw, const std::string& what) {
  ASSERT_FALSE(m.parts.empty()) << what;
  for (auto list : {&m.html_body_parts, &m.text_body_parts, &m.attachment_parts})
    for (std::size_t i : *list) EXPECT_LT(i, m.parts.size()) << what;
  for (const auto& p : m.parts) {
    EXPECT_LE(p.header_start, p.body_start) << what;
    EXPECT_LE(p.body_start, raw.size()) << what;
    for (std::size_t c : p.body.children) EXPECT_LT(c, m.parts.size()) << what;
    if (p.body.kind == PartType::Kind::NestedMessage) {
      ASSERT_TRUE(p.body.message) << what;
      check_invariants(*p.body.message, p.body.message->raw_bytes.view(), what + " (nested)");
    }
  }
}

TEST(MimeFixtures, Rfc5322Addressing) {
  std::string a11 = fixture("rfc5322-a1-1.eml");
  auto m = MessageParser::default_().parse(a11);
  ASSERT_TRUE(m);
  EXPECT_EQ(emails(m->from()), (std::vector<std::string>{"jdoe@machine.example"}));
  EXPECT_EQ(m->date()->to_rfc3339(), "1997-11-21T09:55:06-06:00");
  EXPECT_EQ(m->body_text(0)->view(), "This is a message just to say hello.\r\nSo, \"Hello\".\r\n");

  std::string a12 = fixture("rfc5322-a1-2.eml");
  m = MessageParser::default_().parse(a12);
  EXPECT_EQ(m->from()->first()->name->view(), "Joe Q. Public");
  EXPECT_EQ(emails(header_address(*m, HeaderNameId::To)),
            (std::vector<std::string>{"mary@x.test", "jdoe@example.org", "one@y.test"}));
  const Address* cc = header_address(*m, HeaderNameId::Cc);
  ASSERT_EQ(cc->iter().size(), 2u);
  EXPECT_EQ(cc->iter()[1]->name->view(), "Giant; \"Big\" Box");

  std::string a13 = fixture("rfc5322-a1-3.eml");
  m = MessageParser::default_().parse(a13);
  const Address* to = header_address(*m, HeaderNameId::To);
  ASSERT_EQ(to->kind, Address::Kind::Group);
  EXPECT_EQ(to->groups[0].name->view(), "A Group");
  EXPECT_EQ(emails(to), (std::vector<std::string>{"c@a.test", "joe@where.test", "jdoe@one.test"}));
  EXPECT_EQ(m->date()->to_rfc3339(), "1969-02-13T23:32:54-03:30");

  std::string a2 = fixture("rfc5322-a2.eml");
  auto h = mail::parse_header(a2);
  EXPECT_EQ(h.in_reply_to.value(), "1234@local.machine.example");
  EXPECT_EQ(h.reply_to.value(), "[{\"email\":\"smith@home.example\",\"name\":\"Mary Smith: Personal Account\"}]");

  std::string a4 = fixture("rfc5322-a4.eml");
  m = MessageParser::default_().parse(a4);
  const Received* r = m->parts[0].headers[0].value.as_received();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->by_host->value, "example.net");
  EXPECT_EQ(r->via.value(), "TCP");
  EXPECT_EQ(r->id.value(), "ABC12345");
  EXPECT_EQ(r->for_address.value(), "mary@example.net");

  std::string a5 = fixture("rfc5322-a5.eml");
  m = MessageParser::default_().parse(a5);
  ASSERT_TRUE(m->date());
  EXPECT_EQ(m->date()->day, 13);
  EXPECT_EQ(m->date()->zone_negative, true);
  EXPECT_EQ(m->parts[0].header_value(HeaderNameId::MessageId)->as_text().value(), "testabcd.1234@silly.test");
  EXPECT_FALSE(emails(header_address(*m, HeaderNameId::To)).empty());

  std::string a61 = fixture("rfc5322-a6-1.eml");
  m = MessageParser::default_().parse(a61);
  EXPECT_EQ(m->date()->year, 2003);
}

TEST(MimeFixtures, Rfc2046And2049Multiparts) {
  std::string simple = fixture("rfc2046-5-1-1.eml");
  auto m = MessageParser::default_().parse(simple);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->parts.size(), 3u);
  EXPECT_EQ(m->parts[1].contents(), "This is implicitly typed plain US-ASCII text.\r\nIt does NOT end with a linebreak.");
  EXPECT_EQ(m->parts[2].contents(), "This is explicitly typed plain US-ASCII text.\r\nIt DOES end with a linebreak.\r\n");
  EXPECT_EQ(m->text_body_parts, (std::vector<std::size_t>{1, 2}));

  std::string complex = fixture("rfc2049-appendix-a.eml");
  m = MessageParser::default_().parse(complex);
  ASSERT_TRUE(m);
  check_invariants(*m, complex, "rfc2049");
  std::vector<PartType::Kind> kinds;
  for (const auto& p : m->parts) kinds.push_back(p.body.kind);
  using K = PartType::Kind;
  // multipart/parallel is a container of an unknown subtype; its media children are shown inline.
  EXPECT_EQ(kinds, (std::vector<K>{K::Multipart, K::Text, K::Text, K::Multipart, K::InlineBytes, K::InlineBytes,
                                   K::Text, K::NestedMessage}));
  EXPECT_EQ(m->parts[4].contents(), std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10));
  const Message& nested = *m->parts[7].body.message;
  EXPECT_EQ(nested.subject().value(), "(subject in US-ASCII)");
  EXPECT_NE(nested.parts[0].contents().find("caf\xC3\xA9"), std::string_view::npos);
}

TEST(MimeFixtures, Rfc2047EncodedWords) {
  std::string e1 = fixture("rfc2047-8-1.eml");
  auto m = MessageParser::default_().parse(e1);
  EXPECT_EQ(m->from()->first()->name->view(), "Keith Moore");
  EXPECT_EQ(header_address(*m, HeaderNameId::To)->first()->name->view(), "Keld J\xC3\xB8rn Simonsen");
  EXPECT_EQ(header_address(*m, HeaderNameId::Cc)->first()->name->view(), "Andr\xC3\xA9 Pirard");
  EXPECT_EQ(m->subject().value(), "If you can read this you understand the example.");

  std::string e3 = fixture("rfc2047-8-3.eml");
  m = MessageParser::default_().parse(e3);
  const Addr* from = m->from()->first();
  EXPECT_EQ(from->address->view(), "nsb@thumper.bellcore.com");
  EXPECT_EQ(from->name->view(), "Nathaniel Borenstein");  // the Hebrew comment is not part of the name
  EXPECT_EQ(emails(header_address(*m, HeaderNameId::To)).size(), 3u);

  std::string e4 = fixture("rfc2047-8-4.eml");
  m = MessageParser::default_().parse(e4);
  EXPECT_EQ(m->parts[0].header_value(HeaderNameId::Comments)->as_text().value(), "ab c a b");
}

TEST(MimeFixtures, Rfc2231AndRfc2045) {
  std::string s = fixture("rfc2231.eml");
  auto m = MessageParser::default_().parse(s);
  EXPECT_EQ(m->parts[0].content_type()->attribute("title").value(), "This is even more ***fun*** isn't it!");
  EXPECT_EQ(m->parts[0].attachment_name().value(), "This is ***fun***");
  std::string qp = fixture("rfc2045-qp.eml");
  m = MessageParser::default_().parse(qp);
  EXPECT_EQ(m->body_text(0)->view(),
            "Now's the time for all folk to come to the aid of their country. caf\xC3\xA9 = done\r\n");
}

TEST(MimeFixtures, PythonEmailTestMessages) {
  const fs::path dir = "/usr/lib/python3.11/test/test_email/data";
  if (!fs::is_directory(dir)) {
    GTEST_SKIP() << "Python's e-mail test messages are not installed (Debian package libpython3.11-testsuite, "
                    "installed by scripts/setup.sh); skipping";
  }
  std::size_t parsed = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (name.rfind("msg_", 0) != 0) continue;
    std::string raw = slurp(entry.path());
    auto m = MessageParser::default_().parse(raw);
    ASSERT_TRUE(m) << name;
    check_invariants(*m, raw, name);
    auto all = mail::parse_all_with(raw);
    EXPECT_EQ(all.header.size, raw.size()) << name;
    // The whole-message parse converts the first text body once for its preview and its text: the same as each
    // taken on its own.
    EXPECT_EQ(all.header.preview, mail::preview_from_message(*m)) << name;
    auto bodies = mail::body_from_msg(*m);
    EXPECT_EQ(all.body_html, bodies.first) << name;
    EXPECT_EQ(all.body_text, bodies.second) << name;
    ++parsed;
  }
  EXPECT_GT(parsed, 40u);

  // A few messages with known content.
  std::string m01 = slurp(dir / "msg_01.txt");
  auto h = mail::parse_header(m01);
  EXPECT_EQ(h.subject.value(), "This is a test message");
  EXPECT_EQ(h.from_addr.value(), "[{\"email\":\"bbb@ddd.com\",\"name\":\"John X. Doe\"}]");
  std::string m07 = slurp(dir / "msg_07.txt");
  auto msg7 = MessageParser::default_().parse(m07);
  ASSERT_TRUE(msg7);
  ASSERT_EQ(msg7->parts.size(), 3u);  // multipart/mixed: text/plain and image/gif
  auto atts = mail::collect_attachments(*msg7);
  ASSERT_EQ(atts.size(), 1u);
  EXPECT_EQ(atts[0].second.filename.value(), "dingusfish.gif");
  EXPECT_EQ(atts[0].second.mime_type.value(), "image/gif");
  EXPECT_GT(atts[0].second.size, 100u);
}

}  // namespace
}  // namespace brimlet::mime_parser
