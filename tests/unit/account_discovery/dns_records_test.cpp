// The SRV record that names the server, and the mail domain an MX record gives.
#include <gtest/gtest.h>

#include "account/autodiscover/dns_records.h"

namespace brimlet::account::autodiscover {
namespace {

// A case passes when the chosen host and port equal this pair. An empty optional stands for no
// usable service.
struct SrvCase {
  const char* name;
  std::vector<SrvRecord> records;
  std::optional<std::pair<std::string, std::uint16_t>> expected;
};

TEST(SrvChoice, Table) {
  using Pick = std::pair<std::string, std::uint16_t>;
  // Each record reads target, priority, weight, port. In the first case priority 10 beats 20
  // although its weight is 0 against 100, and the answer drops the closing dot of the name. A "."
  // target is left out before priorities are compared: at priority 0 it would otherwise beat
  // real.example at 30.
  const SrvCase cases[] = {
      {"lowest priority wins whatever the weights", {{"b.example.", 20, 100, 993}, {"a.example.", 10, 0, 994}},
       Pick{"a.example", 994}},
      {"highest weight among equal priorities", {{"light.example", 10, 5, 1}, {"heavy.example", 10, 50, 2}},
       Pick{"heavy.example", 2}},
      {"first record on a full tie", {{"first.example", 10, 5, 1}, {"second.example", 10, 5, 2}},
       Pick{"first.example", 1}},
      {"a \".\" target means no service", {{".", 0, 0, 0}, {"real.example.", 30, 0, 143}}, Pick{"real.example", 143}},
      {"only \".\" targets", {{".", 0, 0, 0}, {"..", 1, 0, 0}}, std::nullopt},
      {"no records", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_srv(c.records), c.expected) << c.name;
}

TEST(MxChoice, LowestPreferenceThenTheEarlierRecord) {
  // a.example and c.example tie at 10, so list order decides, and b.example at 20 loses although
  // it comes first.
  EXPECT_EQ(choose_mx({{"b.example", 20}, {"a.example", 10}, {"c.example", 10}})->exchange, "a.example");
  EXPECT_FALSE(choose_mx({}));
}

TEST(DavContextPath, TheFirstPathStringWhenItIsAPathOfTheSameHost) {
  using Strings = std::vector<std::string>;
  // The key matches in any letter case, but "paths" is another key. The value must start with a
  // single slash, since "//other.example/dav" would name another host; a query or a blank also
  // rules it out.
  const std::pair<Strings, std::optional<std::string>> cases[] = {
      {{"path=/dav/calendars/"}, "/dav/calendars/"},
      {{"txtvers=1", "PATH=/caldav"}, "/caldav"},
      {{"path=/first", "path=/second"}, "/first"},
      {{"path="}, std::nullopt},
      {{"path=relative/"}, std::nullopt},
      {{"path=https://other.example/dav"}, std::nullopt},
      {{"path=//other.example/dav"}, std::nullopt},
      {{"path=/dav?x=1"}, std::nullopt},
      {{"path=/da v"}, std::nullopt},
      {{"paths=/dav"}, std::nullopt},
      {{"txtvers=1"}, std::nullopt},
      {{}, std::nullopt},
  };
  // back() on an empty vector is undefined, hence the guard for the last case.
  for (const auto& [strings, expected] : cases)
    EXPECT_EQ(context_path_of(strings), expected) << (strings.empty() ? "" : strings.back());
}

TEST(MxMailDomain, Table) {
  // Closing dots go, letters become lower case and the last two labels stay:
  // "MX1.Mail.Provider.TEST.." gives "provider.test". A single label is returned whole.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"aspmx.l.google.com.", "google.com"},
      {"MX1.Mail.Provider.TEST..", "provider.test"},
      {"provider.test.", "provider.test"},
      {"localhost", "localhost"},
      {"mx.example.co.uk", "co.uk"},  // the rule of the last two labels is literal
      {".", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [exchange, expected] : cases) EXPECT_EQ(mail_domain_of_exchange(exchange), expected) << exchange;
}

}  // namespace
}  // namespace brimlet::account::autodiscover
