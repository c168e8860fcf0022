// Reading autoconfiguration documents: which servers qualify, which win, and documents that are refused.
#include <gtest/gtest.h>

#include <string>

#include "account/autodiscover/autoconfig_fetch.h"
#include "account/autodiscover/autoconfig_xml.h"

namespace brimlet::account::autodiscover {
namespace {

// Feeds hand-built clientConfig documents to parse_autoconfig_xml and checks the chosen servers,
// the username style and the sign-in method, or that nothing is returned. One helper writes a
// single server element and another wraps such elements in a provider. Values go into the markup
// unescaped, which lets a test pass entities through a host name. The last test covers the text
// and query helpers used around fetching.
std::string server(const char* element, const char* type, const char* host, const char* port, const char* socket,
                   const char* username = "%EMAILADDRESS%") {
  return std::string("<") + element + " type=\"" + type + "\"><hostname>" + host + "</hostname><port>" + port +
         "</port><socketType>" + socket + "</socketType><username>" + username + "</username></" + element + ">";
}

// The XML declaration and its newline take 22 characters. The entity tests cut exactly that many
// off with substr(22), so a change to this first line has to be repeated there.
std::string document(const std::string& servers) {
  return "<?xml version=\"1.0\"?>\n<clientConfig version=\"1.1\"><emailProvider id=\"example.com\">"
         "<domain>example.com</domain><displayName>Example</displayName>" +
         servers + "</emailProvider></clientConfig>";
}

// An outgoing server that qualifies, so a case that appends it passes or fails by its incoming
// servers.
const std::string kSmtp = server("outgoingServer", "smtp", "smtp.example.com", "587", "STARTTLS");

TEST(AutoconfigXml, ReadsTheFirstQualifyingServers) {
  // Document order decides: the pop3 entry is passed over, the first imap entry beats the one on
  // 143, and smtp on 587 beats the later one on 465. The host loses its surrounding spaces, SSL
  // becomes "tls" and STARTTLS becomes "starttls". The username style comes from the chosen imap
  // entry, since the other servers here use the full address.
  auto settings = parse_autoconfig_xml(
      document(server("incomingServer", "pop3", "pop.example.com", "995", "SSL") +
               server("incomingServer", "imap", " imap.example.com ", "993", "SSL", "%EMAILLOCALPART%") +
               server("incomingServer", "imap", "second.example.com", "143", "STARTTLS") + kSmtp +
               server("outgoingServer", "smtp", "later.example.com", "465", "SSL")),
      "ispdb");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->source, "ispdb");
  EXPECT_EQ(settings->imap, (ProviderServer{"imap.example.com", 993, "tls"}));
  EXPECT_EQ(settings->smtp, (ProviderServer{"smtp.example.com", 587, "starttls"}));
  EXPECT_EQ(settings->username_style, "localpart");
  EXPECT_EQ(settings->auth_method, "password");
  EXPECT_FALSE(settings->provider);
}

TEST(AutoconfigXml, DocumentsWithoutTwoQualifyingServersGiveNone) {
  // Each row leaves one of the two required servers unqualified. Socket types are matched by exact
  // case, and an smtp entry under incomingServer does not count as outgoing.
  const std::pair<const char*, std::string> cases[] = {
      {"plain socket", server("incomingServer", "imap", "h", "143", "plain") + kSmtp},
      {"lower-case ssl", server("incomingServer", "imap", "h", "993", "ssl") + kSmtp},
      {"port not a number", server("incomingServer", "imap", "h", "nine", "SSL") + kSmtp},
      {"no smtp server", server("incomingServer", "imap", "h", "993", "SSL")},
      {"smtp server listed as incoming", server("incomingServer", "imap", "h", "993", "SSL") +
                                             server("incomingServer", "smtp", "s", "465", "SSL")},
      {"only pop3", server("incomingServer", "pop3", "h", "995", "SSL") + kSmtp},
  };
  for (const auto& [name, servers] : cases) EXPECT_FALSE(parse_autoconfig_xml(document(servers), "x")) << name;
  EXPECT_FALSE(parse_autoconfig_xml("<html><body>Not here</body></html>", "x"));
  // Markup that breaks off and empty text give no settings, just like a well-formed page that is
  // something else.
  EXPECT_FALSE(parse_autoconfig_xml("<clientConfig><incomingServer", "x"));
  EXPECT_FALSE(parse_autoconfig_xml("", "x"));
}

TEST(AutoconfigXml, UsernameStyleAndGmailProvider) {
  // Only the local-part placeholder selects "localpart"; a literal name such as "someone" falls
  // back to "email".
  const std::pair<const char*, const char*> styles[] = {
      {"%EMAILLOCALPART%", "localpart"}, {"%EMAILADDRESS%", "email"}, {"someone", "email"}};
  for (const auto& [username, style] : styles) {
    auto settings =
        parse_autoconfig_xml(document(server("incomingServer", "imap", "h", "993", "SSL", username) + kSmtp), "x");
    ASSERT_TRUE(settings) << username;
    EXPECT_EQ(settings->username_style, style) << username;
  }
  // The smtp host is still smtp.example.com, so the IMAP host alone is enough to recognise Gmail
  // and to switch the method from "password" to "oauth".
  auto gmail = parse_autoconfig_xml(document(server("incomingServer", "imap", "imap.gmail.com", "993", "SSL") + kSmtp),
                                    "autoconfig");
  ASSERT_TRUE(gmail);
  EXPECT_EQ(gmail->provider, "gmail");
  EXPECT_EQ(gmail->auth_method, "oauth");
}

TEST(AutoconfigXml, EntitiesAreUnescapedButADoctypeIsRefused) {
  // The numeric reference &#46; is a dot and &amp; is an ampersand, so both are resolved without
  // any DOCTYPE.
  auto escaped = parse_autoconfig_xml(
      document(server("incomingServer", "imap", "imap&#46;example&amp;co.com", "993", "SSL") + kSmtp), "x");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->imap.host, "imap.example&co.com");

  // An internal entity, an external one reaching a local file, and a bare DOCTYPE: all refused.
  const std::string body = server("incomingServer", "imap", "&host;", "993", "SSL") + kSmtp;
  // Dropping the declaration lets the DOCTYPE open the text. If the entity were expanded, the host
  // would read imap.example.com and the document would qualify, so an empty result shows the
  // refusal.
  const std::string internal = "<!DOCTYPE clientConfig [<!ENTITY host \"imap.example.com\">]>" + document(body).substr(22);
  const std::string external =
      "<!DOCTYPE clientConfig [<!ENTITY host SYSTEM \"file:///etc/hostname\">]>" + document(body).substr(22);
  const std::string bare = "<!DOCTYPE clientConfig>" + document(kSmtp + server("incomingServer", "imap", "h", "1", "SSL"));
  for (const auto& text : {internal, external, bare}) EXPECT_FALSE(parse_autoconfig_xml(text, "x")) << text;
}

TEST(AutoconfigFetchHelpers, LossyUtf8AndEmailQuery) {
  // Valid sequences pass through unchanged. Each byte that belongs to none is replaced by its own
  // U+FFFD: three for the overlong form, two for the sequence cut short.
  EXPECT_EQ(utf8_lossy("plain"), "plain");
  EXPECT_EQ(utf8_lossy("\xED\x95\x9C"), "\xED\x95\x9C");                  // a valid three-byte sequence
  EXPECT_EQ(utf8_lossy("a\xFFz"), "a\xEF\xBF\xBDz");                      // stray byte
  EXPECT_EQ(utf8_lossy("a\xE0\x80\x80z"), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");  // overlong
  EXPECT_EQ(utf8_lossy("\xED\x95"), "\xEF\xBF\xBD\xEF\xBF\xBD");          // cut short
  // The parameter starts with "?" or, when the URL already has a query, with "&". A plus sign must
  // become %2B, because many servers read a bare one in a query as a space.
  EXPECT_EQ(with_email_query("https://h/p", "a+b@x.com"), "https://h/p?emailaddress=a%2Bb%40x.com");
  EXPECT_EQ(with_email_query("https://h/p?v=1", "a b@x"), "https://h/p?v=1&emailaddress=a%20b%40x");
}

}  // namespace
}  // namespace brimlet::account::autodiscover
