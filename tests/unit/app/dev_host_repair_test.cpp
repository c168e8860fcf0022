// Which stored server rows the start-up repair rewrites: only rows naming the development host (in any letter case,
// with surrounding blanks), never a Gmail account's, never to an empty or equal host; the port and its implied
// security only when the answer has a port.
#include <gtest/gtest.h>

#include "app/dev_host_repair.h"

namespace brimlet::app {
namespace {

TEST(DevHostRepair, PlansOnlyRowsThatNameTheDevelopmentHost) {
  constexpr std::string_view kDev = "imap.dev.corp.test";
  const ProvisionedServers answer{"imap.corp.test", 993, "smtp.corp.test", 587, "starttls"};
  const ProvisionedServers no_ports{"imap.corp.test", std::nullopt, "smtp.corp.test", 0, std::nullopt};
  const ProvisionedServers blank_host{"  ", 993, std::nullopt, 587, std::nullopt};
  const ProvisionedServers dev_again{" IMAP.dev.corp.test", 993, std::nullopt, std::nullopt, std::nullopt};
  struct Case {
    const char* what;
    std::string_view type, provider, stored;
    const ProvisionedServers* answer;
    std::optional<HostRepair> expected;
  };
  const Case cases[] = {
      {"imap row", "imap", "imap", "imap.dev.corp.test", &answer, HostRepair{"imap.corp.test", 993, "tls"}},
      {"smtp row takes the transport security", "smtp", "imap", "imap.dev.corp.test", &answer,
       HostRepair{"smtp.corp.test", 587, "starttls"}},
      {"case and blanks", "imap", "imap", " Imap.Dev.Corp.Test\t", &answer, HostRepair{"imap.corp.test", 993, "tls"}},
      {"gmail", "imap", "gmail", "imap.dev.corp.test", &answer, std::nullopt},
      {"another host", "imap", "imap", "imap.other.test", &answer, std::nullopt},
      {"no port keeps port and security", "imap", "imap", "imap.dev.corp.test", &no_ports,
       HostRepair{"imap.corp.test", std::nullopt, std::nullopt}},
      {"port 0 keeps port and security", "smtp", "imap", "imap.dev.corp.test", &no_ports,
       HostRepair{"smtp.corp.test", std::nullopt, std::nullopt}},
      {"blank answer host", "imap", "imap", "imap.dev.corp.test", &blank_host, std::nullopt},
      {"no answer host", "smtp", "imap", "imap.dev.corp.test", &blank_host, std::nullopt},
      {"answer is the stored host", "imap", "imap", "imap.dev.corp.test", &dev_again, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(plan_host_repair(c.type, c.provider, c.stored, *c.answer, kDev), c.expected);
  }
}

}  // namespace
}  // namespace brimlet::app
