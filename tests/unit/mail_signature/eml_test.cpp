/*
 * Checks the conversion of signature HTML to the MIME text kept on a server and back. Building
 * gives a single text/html part, or a multipart/related message in which each embedded picture
 * becomes its own part and the HTML points to it by cid. Extraction reverses this: it finds the
 * HTML body, undoes its transfer encoding and puts the pictures back as data URLs. Where a body
 * cannot be decoded, the text is returned as it stood.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "mail/signature/eml.h"

namespace brimlet::mail::signature::eml {
namespace {

TEST(SignatureEml, HtmlWithoutPicturesIsOneTextPartAndComesBackTrimmed) {
  const std::string html = "  <p>Kim</p>\n";
  const auto built = build_eml_for_server(html);
  EXPECT_EQ(built, "Content-Type: text/html; charset=utf-8\r\n\r\n  <p>Kim</p>\n");
  EXPECT_EQ(extract_html_from_eml(built), "<p>Kim</p>");
}

TEST(SignatureEml, PicturesBecomeRelatedPartsInOrderAndReturnAsDataUrls) {
  const std::string html =
      R"~(<img src="data:image/png;base64,AAAA"><b>x</b><img src='data:image/gif;base64,R0lG'>)~";
  const auto built = build_eml_for_server(html);
  // Boundary and picture ids vary, so the form is matched by pattern. The back references carry
  // the real check: \1 ties every delimiter to the declared boundary, and \2 and \3 tie each
  // Content-ID to the cid in the HTML, in picture order. Each src also keeps its own kind of
  // quote.
  const std::regex form(
      "Content-Type: multipart/related; boundary=\"(----=_Part_[0-9a-f]{32})\"\r\n\r\n"
      "--\\1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
      "<img src=\"cid:(sig-[0-9a-f]{32}@[^\"]+)\"><b>x</b><img src='cid:(sig-[0-9a-f]{32}@[^']+)'>\r\n"
      "--\\1\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <\\2>\r\n\r\nAAAA\r\n"
      "--\\1\r\nContent-Type: image/gif\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <\\3>\r\n\r\nR0lG\r\n"
      "--\\1--\r\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(built, m, form)) << built;
  // With equal ids both references would come back as the same picture.
  EXPECT_NE(m[2].str(), m[3].str());
  EXPECT_EQ(extract_html_from_eml(built), html);
}

TEST(SignatureEml, BuilderCornerCases) {
  struct Case {
    std::string html;
    bool multipart;
    std::string payload;
  };
  // A picture that cannot be cut out stays in the HTML untouched, and with no other picture the
  // result is the plain single part.
  const std::vector<Case> cases{
      {R"~(<img src="data:image/png;base64,AAAA)~", false, ""},            // payload never ends
      {R"~(<img src="data:image/png,AAAA">)~", false, ""},                  // no ";" anywhere after
      {R"~(<img src="data:image/png;charset=x,QUJD">)~", true, "QUJD"},     // not base64, still declared so
  };
  for (const auto& c : cases) {
    const auto built = build_eml_for_server(c.html);
    EXPECT_EQ(built.starts_with("Content-Type: multipart/related"), c.multipart) << c.html;
    if (c.multipart) {
      EXPECT_NE(built.find("\r\n\r\n" + c.payload + "\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(built, "Content-Type: text/html; charset=utf-8\r\n\r\n" + c.html);
    }
  }
}

TEST(SignatureEml, ServerFormsDecode) {
  struct Case {
    std::string eml;
    std::string html;
  };
  // The two encodings fail differently: base64 that is broken or not UTF-8 returns the undecoded
  // body, while quoted-printable keeps a bad escape such as =ZZ and turns a stray byte into
  // U+FFFD. A line starting with "--" ends a body, declared boundary or not. Picture lines are
  // joined, so "/9j/" and "4AAQ" give "/9j/4AAQ", and a Content-ID counts the same with or without
  // angle brackets.
  const std::vector<Case> cases{
      {"<p>bare html</p>", "<p>bare html</p>"},
      {"", ""},
      {"Content-Type: text/html; charset=utf-8", "Content-Type: text/html; charset=utf-8"},  // no blank line
      // base64 wrapped at 76 columns
      {"Content-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "PHA+VGhpcyBpcyBhIGxvbmcgc2lnbmF0dXJlIGxpbmUgdGhhdCB3cmFwcyBvdmVyIHNldmVyYWwg\r\n"
       "bGluZXM8L3A+\r\n",
       "<p>This is a long signature line that wraps over several lines</p>"},
      // broken base64: the body as it stood
      {"Content-Type: text/html\r\nContent-Transfer-Encoding: BASE64\r\n\r\nPHA+!!\r\n", "PHA+!!"},
      // base64 of Latin-1 bytes: not UTF-8, so the body as it stood
      {"Content-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\n6Q==\r\n", "6Q=="},
      {"Content-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "<p style=3D\"a\">soft=\r\nbreak =ZZ end=</p>\r\n",
       "<p style=\"a\">softbreak =ZZ end=</p>"},
      {"Content-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n=FF=ED=95=9C\r\n",
       "\xEF\xBF\xBD\xED\x95\x9C"},
      {"content-type: TEXT/HTML\r\n\r\nline one\r\n--not a boundary but ends the body", "line one"},
      {"X-Before: 1\r\ncontent-type: text/html\r\n\r\n<img src=\"cid:a1\">\r\n--b\r\n"
       "Content-Type: IMAGE/JPEG; name=x\r\nContent-ID: <a1>\r\n\r\n/9j/\r\n4AAQ\r\n--b--",
       "<img src=\"data:image/jpeg;base64,/9j/4AAQ\">"},
      // a picture without Content-ID is skipped; a later one with the same id wins
      {"Content-Type: text/html\r\n\r\n<img src=\"cid:p\">\r\n--b\r\nContent-Type: image/png\r\n\r\nAAAA\r\n"
       "--b\r\nContent-Type: image/png\r\nContent-ID: p\r\n\r\nBBBB\r\n--b\r\nContent-Type: image/gif\r\n"
       "Content-ID: <p>\r\n\r\nCCCC\r\n--b--",
       "<img src=\"data:image/gif;base64,CCCC\">"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_html_from_eml(c.eml), c.html) << c.eml;
}

TEST(SignatureEml, HeaderLookupIgnoresCaseAndLinePosition) {
  EXPECT_EQ(extract_header("Content-Type: text/html\r\ncontent-transfer-encoding:  Base64 \r\n",
                           "Content-Transfer-Encoding"),
            "Base64");
  // An absent header is nullopt, not an empty text.
  EXPECT_EQ(extract_header("A: 1", "B"), std::nullopt);
  // The name is also found inside a longer one, so X-Content-ID answers for Content-ID.
  EXPECT_EQ(extract_header("X-Content-ID: <z>", "Content-ID"), "<z>");
}

}  // namespace
}  // namespace brimlet::mail::signature::eml
