// Preset matching, Gmail host detection and the port/security rules, as tables.
#include <gtest/gtest.h>

#include "account/providers.h"

namespace brimlet::account {
namespace {

// Checks the built-in mail presets, the recognition of Gmail by IMAP host and the choice of
// transport security, mostly as tables of input and expected output. A lookup takes the domain
// after the last "@", trims and lowercases it, and returns the first preset that fits, or nothing.
// Row order therefore matters, which is why size and positions are pinned here.
TEST(Presets, TableHasEveryRowInOrder) {
  const auto& table = providers::provider_table();
  ASSERT_EQ(table.size(), 37u);
  EXPECT_EQ(table[0].id, "kakao");
  EXPECT_EQ(table[24].imap, (providers::ProviderServer{"imap.mail.ru", 143, "starttls"}));
  EXPECT_EQ(table[36].domain, "yahoo.??");
}

TEST(Presets, LookupTable) {
  struct Case {
    const char* email;
    // When this is null the loop expects no match and skips the remaining columns.
    const char* host;  // nullptr: no match
    const char* style;
    const char* provider;
  } cases[] = {
      {"a@gmail.com", "imap.gmail.com", "email", "gmail"},
      {"a@b@GMAIL.com ", "imap.gmail.com", "email", "gmail"},  // last "@", trimmed, case folded
      {"a@android.com", "imap.gmail.com", "email", "gmail"},
      {"a@naver.com", "imap.naver.com", "localpart", nullptr},
      {"a@mail.ru", "imap.mail.ru", "email", nullptr},
      {"a@yahoo.co.jp", "imap.mail.yahoo.co.jp", "localpart", nullptr},  // specific row before "yahoo.co.??"
      {"a@yahoo.co.uk", "imap.mail.yahoo.com", "email", nullptr},
      {"a@yahoo.fr", "imap.mail.yahoo.com", "email", nullptr},
      {"a@yahoo.f", nullptr, nullptr, nullptr},        // "??" needs two characters
      {"a@yahoo.fra", nullptr, nullptr, nullptr},
      {"a@mail.gmail.com", nullptr, nullptr, nullptr},  // one label more
      {"a@com", nullptr, nullptr, nullptr},
      {"no-at-sign", nullptr, nullptr, nullptr},
      {"a@  ", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto found = providers::lookup(c.email);
    if (!c.host) {
      EXPECT_FALSE(found) << c.email;
      continue;
    }
    ASSERT_TRUE(found) << c.email;
    EXPECT_EQ(found->source, "preset");
    EXPECT_EQ(found->imap.host, c.host) << c.email;
    EXPECT_EQ(found->username_style, c.style) << c.email;
    // A preset with a provider signs in with OAuth, one without uses a password; the provider
    // column drives both expectations.
    EXPECT_EQ(found->provider, c.provider ? std::optional<std::string>(c.provider) : std::nullopt) << c.email;
    EXPECT_EQ(found->auth_method, c.provider ? "oauth" : "password") << c.email;
  }
}

TEST(Presets, UnreadableDocumentGivesEmptyTable) {
  // An entry lacking required keys makes the whole table empty rather than being skipped, as do a
  // root that is not an array and text after the array.
  EXPECT_TRUE(providers::parse_presets("[{\"id\": \"x\"}]").empty());
  EXPECT_TRUE(providers::parse_presets("{}").empty());
  EXPECT_TRUE(providers::parse_presets("[] trailing").empty());
  EXPECT_EQ(providers::parse_presets("[]").size(), 0u);
}

TEST(GmailHost, WholeNamesOrSubdomainsOnly) {
  // A subdomain has to be set off by a dot: "eu.imap.gmail.com" counts, "notimap.gmail.com" does
  // not.
  for (const char* yes : {"imap.gmail.com", "IMAP.GoogleMail.com", "eu.imap.gmail.com"})
    EXPECT_EQ(autodiscover::provider_from_imap_host(yes), "gmail") << yes;
  for (const char* no : {"imap.gmail.com.evil.test", "notimap.gmail.com", "evilimap.googlemail.com", "gmail.com", ""})
    EXPECT_FALSE(autodiscover::provider_from_imap_host(no)) << no;
}

TEST(SecurityRules, PortAndTransportTable) {
  struct Case {
    const char* kind;
    std::int64_t port;
    // The transport asked for, if any. It decides only where the port does not: IMAP 143 with
    // "tls" still gives "starttls", while SMTP 2525 follows the request, even an unknown word, and
    // falls back to "tls" without one. Port 587 means "starttls" for smtp and caldav but not for
    // imap.
    std::optional<std::string> transport;
    const char* expected;
  } cases[] = {
      {"imap", 143, std::nullopt, "starttls"}, {"imap", 993, std::nullopt, "tls"},
      {"imap", 587, std::nullopt, "tls"},      {"imap", 143, "tls", "starttls"},
      {"smtp", 25, std::nullopt, "starttls"},  {"smtp", 587, "tls", "starttls"},
      {"smtp", 465, "starttls", "tls"},        {"smtp", 2525, "starttls", "starttls"},
      {"smtp", 2525, std::nullopt, "tls"},     {"smtp", 2525, "weird", "weird"},
      {"caldav", 587, "tls", "starttls"},      {"caldav", 443, "starttls", "tls"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(autodiscover::security_for(c.kind, c.port, c.transport), c.expected) << c.kind << " " << c.port;
}

}  // namespace
}  // namespace brimlet::account
