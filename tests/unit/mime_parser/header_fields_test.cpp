// Header block splitting and the field parsers (raw, unstructured, ids, lists, addresses, Content-Type).
#include <gtest/gtest.h>

#include "mime_parser/core/builder.h"
#include "mime_parser/parsers/stream.h"

namespace brimlet::mime_parser {
namespace {

std::vector<Header> headers_of(std::string_view block, bool* ended = nullptr) {
  MessageStream s(block);
  std::vector<Header> h;
  bool e = parse_headers(s, MessageParser::default_(), h);
  if (ended) *ended = e;
  return h;
}

// The value of a one-field block; the text must outlive the value (it holds views into it).
HeaderValue value_of(std::string_view field_line) {
  auto h = headers_of(field_line);
  EXPECT_EQ(h.size(), 1u) << field_line;
  return h.empty() ? HeaderValue() : h[0].value;
}

std::optional<ContentType> ct_of(std::string_view field_line) {
  HeaderValue v = value_of(field_line);
  if (const ContentType* ct = v.as_content_type()) return *ct;
  return std::nullopt;
}

TEST(MimeHeaders, BlockSplitting) {
  bool ended = false;
  EXPECT_TRUE(headers_of("\r\nSubject: x\r\n", &ended).empty());
  EXPECT_TRUE(ended);

  auto h = headers_of("SUBJECT: a\r\nsubject: b\r\nSubjectX: c\r\nTo : d@e.f\r\n\r\n", &ended);
  EXPECT_TRUE(ended);
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0].name.id, HeaderNameId::Subject);
  EXPECT_EQ(h[0].name_str(), "Subject");
  EXPECT_EQ(h[1].name.id, HeaderNameId::Subject);
  EXPECT_EQ(h[2].name.id, HeaderNameId::Other);
  EXPECT_EQ(h[2].name_str(), "SubjectX");
  EXPECT_EQ(h[3].name.id, HeaderNameId::To);
  EXPECT_EQ(h[0].line_start, 0u);
  EXPECT_EQ(h[0].value_start, 8u);
  EXPECT_EQ(h[0].value_end, 12u);

  headers_of("Subject: cut", &ended);
  EXPECT_FALSE(ended);
}

TEST(MimeHeaders, FieldCountOfOneBlockIsCapped) {
  std::string block;
  for (std::size_t i = 0; i < kMaxHeadersPerBlock + 500; ++i) block += "X-N: v\r\n";
  block += "Subject: after the flood\r\n\r\nbody";
  bool ended = false;
  auto h = headers_of(block, &ended);
  EXPECT_TRUE(ended);  // the whole block is still read
  EXPECT_EQ(h.size(), kMaxHeadersPerBlock);
}

TEST(MimeHeaders, KnownNamesInAnyCase) {
  for (std::size_t i = 0; i < kKnownHeaderNames; ++i) {
    auto id = static_cast<HeaderNameId>(i);
    std::string name(header_name_spelling(id));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lookup_header_name(name), id) << name;
  }
  EXPECT_EQ(lookup_header_name("X-Mailer"), HeaderNameId::Other);
}

TEST(MimeHeaders, RawAndUnstructured) {
  EXPECT_EQ(value_of("MIME-Version: 1.0\r\n").as_text().value(), "1.0");
  EXPECT_EQ(value_of("X-Folded: a\r\n  b\r\n").as_text().value(), "a\r\n  b");
  EXPECT_TRUE(value_of("Subject:   \r\n").is_empty());
  EXPECT_EQ(value_of("Subject: =?utf-8?q?a?= =?utf-8?q?b?=\r\n").as_text().value(), "ab");
  EXPECT_EQ(value_of("Subject: Hello =?utf-8?q?W?=\r\n").as_text().value(), "Hello W");
  EXPECT_EQ(value_of("Subject: two  spaces\r\n kept\r\n").as_text().value(), "two  spaces kept");
  EXPECT_EQ(value_of("Subject: =?x?q?a?= stays\r\n").as_text().value(), "=?x?q?a?= stays");
  EXPECT_EQ(value_of("Subject: caf\xE9\r\n").as_text().value().substr(0, 3), "caf");
}

TEST(MimeHeaders, CutOffFields) {
  auto h = headers_of("Subject: last line");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_TRUE(h[0].value.is_empty());
  auto f = headers_of("From: a@b.example");
  ASSERT_EQ(f.size(), 1u);
  ASSERT_TRUE(f[0].value.as_address());
  EXPECT_EQ(f[0].value.as_address()->first()->address->view(), "a@b.example");
}

TEST(MimeHeaders, MessageIds) {
  auto two = value_of("In-Reply-To: <a@x> <b@y>\r\n").as_text_list();
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<std::string_view>{"a@x", "b@y"}));
  EXPECT_EQ(value_of("Message-ID: bare@id\r\n").as_text().value(), "bare@id");
  EXPECT_EQ(value_of("Message-ID: <> <c@z>\r\n").as_text().value(), "c@z");
  EXPECT_TRUE(value_of("Message-ID:\r\n").is_empty());
}

TEST(MimeHeaders, CommaLists) {
  auto v = value_of("Keywords: one, two words ,, =?utf-8?q?three?=\r\n");
  auto l = v.as_text_list();
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, (std::vector<std::string_view>{"one", "two words", "three"}));
  EXPECT_EQ(value_of("Content-Language: ko\r\n").as_text().value(), "ko");
}

struct AddrCase {
  const char* value;
  std::vector<std::pair<const char*, const char*>> expect;  // (name or "", address or "")
  bool group = false;
};

void check_addresses(const std::vector<AddrCase>& cases) {
  for (const auto& c : cases) {
    const std::string line = std::string("From: ") + c.value + "\r\n";
    HeaderValue v = value_of(line);
    const Address* a = v.as_address();
    ASSERT_TRUE(a) << c.value;
    auto all = a->iter();
    ASSERT_EQ(all.size(), c.expect.size()) << c.value;
    for (std::size_t i = 0; i < all.size(); ++i) {
      std::string_view want_name = c.expect[i].first, want_addr = c.expect[i].second;
      EXPECT_EQ(all[i]->name ? all[i]->name->view() : "", want_name) << c.value;
      EXPECT_EQ(all[i]->address ? all[i]->address->view() : "", want_addr) << c.value;
    }
  }
}

TEST(MimeHeaders, AddressForms) {
  const std::vector<AddrCase> cases = {
      {"John Doe <john@example.com>", {{"John Doe", "john@example.com"}}},
      {"\"Doe, John\" <john@example.com>, jane@example.com", {{"Doe, John", "john@example.com"}, {"", "jane@example.com"}}},
      {"bare@example.com (The Comment)", {{"The Comment", "bare@example.com"}}},
      {"Two Words", {{"Two Words", ""}}},
      {"Phrase bare@example.com", {{"", "Phrase bare@example.com"}}},
      {"=?utf-8?b?7ZmN6ri464+Z?= <hong@example.com>", {{"\xED\x99\x8D\xEA\xB8\xB8\xEB\x8F\x99", "hong@example.com"}}},
      {"Name (c) <a@b.c>", {{"Name", "a@b.c"}}},
      {"\"quoted \\\" mark\" <q@x.y>", {{"quoted \" mark", "q@x.y"}}},
  };
  check_addresses(cases);
}

// Comments stay out of display names; addresses whose separating comma is missing stay apart.
TEST(MimeHeaders, AddressCommentsAndMissingCommas) {
  const std::vector<AddrCase> cases = {
      {"Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>", {{"Pete", "pete@silly.test"}}},
      {"John (the man) Doe <john@x.y>", {{"John Doe", "john@x.y"}}},
      {"\"Joe\" (work) <joe@x.y>", {{"Joe", "joe@x.y"}}},
      {"<joe@x.y> (Joe at work)", {{"Joe at work", "joe@x.y"}}},
      {"John <john@x.y> Jane <jane@x.y>", {{"John", "john@x.y"}, {"Jane", "jane@x.y"}}},
      {"\"A\" <a@x.y> \"B\" <b@x.y>", {{"A", "a@x.y"}, {"B", "b@x.y"}}},
      {"<a@x.y> <b@x.y>", {{"", "a@x.y"}, {"", "b@x.y"}}},
      {"A <a@x.y> (note) =?utf-8?q?B=C3=A9?= <b@x.y>", {{"A", "a@x.y"}, {"B\xC3\xA9", "b@x.y"}}},
      {"A <a@x.y> (only a comment)", {{"A", "a@x.y"}}},
  };
  check_addresses(cases);
}

TEST(MimeHeaders, AddressGroups) {
  HeaderValue v = value_of("To: Team: a@x.y, B <b@x.y>;\r\n");
  const Address* a = v.as_address();
  ASSERT_TRUE(a);
  ASSERT_EQ(a->kind, Address::Kind::Group);
  ASSERT_EQ(a->groups.size(), 1u);
  EXPECT_EQ(a->groups[0].name->view(), "Team");
  ASSERT_EQ(a->groups[0].addresses.size(), 2u);
  EXPECT_EQ(a->groups[0].addresses[1].name->view(), "B");
  EXPECT_EQ(a->iter().size(), 2u);
  EXPECT_TRUE(value_of("To: undisclosed-recipients:;\r\n").as_address());
}

TEST(MimeHeaders, ContentTypeValues) {
  HeaderValue v = value_of("Content-Type: TEXT/HTML; CHARSET=\"UTF-8\"; Format=Flowed (comment)\r\n");
  const ContentType* ct = v.as_content_type();
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->main_type.view(), "text");
  EXPECT_EQ(ct->subtype->view(), "html");
  EXPECT_EQ(ct->attribute("charset").value(), "UTF-8");
  EXPECT_EQ(ct->attribute("format").value(), "Flowed");
  EXPECT_FALSE(ct->attribute("CHARSET"));

  auto d = ct_of("Content-Disposition: attachment; filename=\"a \\\"b\\\".txt\"\r\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->main_type.view(), "attachment");
  EXPECT_FALSE(d->subtype);
  EXPECT_EQ(d->attribute("filename").value(), "a \"b\".txt");

  EXPECT_TRUE(value_of("Content-Type:\r\n").is_empty());
  auto folded = ct_of("Content-Type: multipart/mixed;\r\n\tboundary=\"----=_Part_1\"\r\n");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->attribute("boundary").value(), "----=_Part_1");
  auto ew = ct_of("Content-Type: image/png; name==?utf-8?q?caf=C3=A9?=.png\r\n");
  ASSERT_TRUE(ew);
  EXPECT_EQ(ew->attribute("name").value(), "caf\xC3\xA9.png");
  // Encoded words inside the quotes, folded between words, or beside plain text: decoded, as senders mean them.
  auto quoted = ct_of("Content-Disposition: attachment;\r\n filename=\"=?UTF-8?B?7ZWc6riA?=\r\n =?UTF-8?B?LnR4dA==?=\"\r\n");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->attribute("filename").value(), "\xED\x95\x9C\xEA\xB8\x80.txt");
  auto mixed = ct_of("Content-Disposition: attachment; filename=\"x =?UTF-8?B?7ZWc?=\"\r\n");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->attribute("filename").value(), "x \xED\x95\x9C");
}

TEST(MimeHeaders, Rfc2231Continuations) {
  auto ct = ct_of(
      "Content-Disposition: attachment; filename*1=\"second.txt\"; filename*0=\"first-\"\r\n");
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->attribute("filename").value(), "first-second.txt");

  auto ext = ct_of(
      "Content-Disposition: attachment; filename*=utf-8'ko'%ED%95%9C%EA%B8%80.txt\r\n");
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->attribute("filename").value(), "\xED\x95\x9C\xEA\xB8\x80.txt");
  EXPECT_EQ(ext->attribute("filename-language").value(), "ko");

  auto split = ct_of(
      "Content-Type: application/x-stuff;\r\n title*0*=us-ascii'en'This%20is%20even%20more%20;\r\n"
      " title*1*=%2A%2A%2Afun%2A%2A%2A%20;\r\n title*2=\"isn't it!\"\r\n");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->attribute("title").value(), "This is even more ***fun*** isn't it!");
  EXPECT_EQ(split->attribute("title-language").value(), "en");

  auto latin = ct_of(
      "Content-Type: text/plain; name*=iso-8859-1''caf%E9.txt\r\n");
  ASSERT_TRUE(latin);
  EXPECT_EQ(latin->attribute("name").value(), "caf\xC3\xA9.txt");
}

// File names as senders write them: encoded words inside quotes, both RFC 2231 and plain forms, folded values.
TEST(MimeHeaders, AttachmentNameForms) {
  struct Case {
    const char* field;
    const char* param;
    const char* expect;
  };
  const std::vector<Case> cases = {
      {"Content-Disposition: attachment; filename=\"=?UTF-8?B?0YTQsNC50LsucGRm?=\"\r\n", "filename",
       "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.pdf"},
      {"Content-Type: application/pdf; name=\"=?iso-8859-1?Q?caf=E9?= menu.pdf\"\r\n", "name",
       "caf\xC3\xA9 menu.pdf"},
      {"Content-Type: application/pdf; name=\"=?utf-8?q?a?= =?utf-8?q?b?=.pdf\"\r\n", "name", "ab.pdf"},
      {"Content-Type: application/pdf; name=\"=?broken.pdf\"\r\n", "name", "=?broken.pdf"},
      {"Content-Disposition: attachment; filename=\"legacy.pdf\"; filename*=utf-8''r%C3%A9sum%C3%A9.pdf\r\n",
       "filename", "r\xC3\xA9sum\xC3\xA9.pdf"},
      {"Content-Disposition: attachment; filename*=utf-8''r%C3%A9sum%C3%A9.pdf; filename=\"legacy.pdf\"\r\n",
       "filename", "r\xC3\xA9sum\xC3\xA9.pdf"},
      {"Content-Disposition: attachment; filename=\"legacy.pdf\"; filename*0=\"a\"; filename*1=\"b.pdf\"\r\n",
       "filename", "ab.pdf"},
      {"Content-Disposition: attachment; filename*0*=utf-8''%C3%A9; filename*1=\"t\xC3\xA9.txt\"\r\n", "filename",
       "\xC3\xA9t\xC3\xA9.txt"},
      {"Content-Type: application/pdf; name=\r\n \"report.pdf\"\r\n", "name", "report.pdf"},
      {"Content-Disposition: attachment; filename=\r\n\treport.pdf\r\n", "filename", "report.pdf"},
      {"Content-Disposition: attachment;\r\n filename=\"a long\r\n name.pdf\"\r\n", "filename", "a long name.pdf"},
      {"Content-Type: multipart/mixed; boundary=\"=?utf-8?q?x?=\"\r\n", "boundary", "=?utf-8?q?x?="},
  };
  for (const auto& c : cases) {
    auto ct = ct_of(c.field);
    ASSERT_TRUE(ct) << c.field;
    EXPECT_EQ(ct->attribute(c.param).value_or(""), c.expect) << c.field;
    std::size_t count = 0;
    for (const auto& [k, v] : *ct->params) count += k.view() == c.param;
    EXPECT_EQ(count, 1u) << c.field;
  }
}

}  // namespace
}  // namespace brimlet::mime_parser
