// The outbound guard over a scripted resolver: the allowlist match, the order of the checks (no lookup for a
// refused scheme or host), answers mixing public and private addresses, the port asked for, lookup failures, and
// the connection-time resolver that keeps only public answers.
#include <gtest/gtest.h>

#include "photo_cache/ssrf.h"
#include "rt/runtime.h"
#include "subscription/address_guard.h"
#include "support/scripted_resolver.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::photo_cache::ssrf {
namespace {

using brimlet::testing::ScriptedResolver;

class Ssrf : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. A runtime that is already installed in the
  // process is kept, so suites sharing one binary do not install a second.
  static void SetUpTestSuite() {
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  }
  // Drives the coroutine on the process runtime and hands back its result, so the tests can read
  // as plain sequential code.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt::testing::run_on(rt::process_runtime().executor(), std::move(task));
  }
  static platform::url::Url url(const char* text) {
    auto u = platform::url::parse(text);
    EXPECT_TRUE(u) << text;
    return *u;
  }
  ScriptedResolver dns;
  // The trailing dot and the mixed case are deliberate: entries must be normalised as well as the
  // host that is compared with them.
  const Allowlist list{"api.zeph.works", "logo.zeph.works.", "GoogleUserContent.com"};
};

TEST_F(Ssrf, HostAllowedMatchesEntriesAndTheirSubdomainsOnly) {
  struct Row {
    const char* host;
    bool allowed;
  };
  // A subdomain matches only at a dot: lh3.googleusercontent.com passes, while
  // evilgoogleusercontent.com merely ends in the same letters. The parent zeph.works is not
  // covered by its child's entry, and a host of only dots counts as empty.
  for (const Row& row : {Row{"api.zeph.works", true}, Row{"API.Zeph.Works", true}, Row{"api.zeph.works..", true},
                         Row{"logo.zeph.works", true}, Row{"lh3.googleusercontent.com", true},
                         Row{"a.b.googleusercontent.com.", true}, Row{"evilgoogleusercontent.com", false},
                         Row{"googleusercontent.com.evil.com", false}, Row{"zeph.works", false},
                         Row{"api.zeph.worksx", false}, Row{"xapi.zeph.works", false}, Row{"", false},
                         Row{".", false}}) {
    EXPECT_EQ(host_allowed(row.host, list), row.allowed) << row.host;
  }
  EXPECT_FALSE(host_allowed("api.zeph.works", Allowlist{}));
}

TEST_F(Ssrf, GuardRefusesInOrderAndAsksTheResolverOnlyForAllowedHttpsHosts) {
  dns.script("api.zeph.works", {{"203.0.113.7"}});
  dns.script("logo.zeph.works", {{"203.0.113.8", "10.0.0.5", "2001:db8::1"}});
  dns.script("lh3.googleusercontent.com", {{"100.64.0.9"}});
  struct Row {
    const char* url;
    std::optional<SsrfReject> reject;
  };
  for (const Row& row : {Row{"https://api.zeph.works/p.png", std::nullopt},
                         Row{"http://api.zeph.works/p.png", SsrfReject::NotHttps},
                         Row{"data:image/png,xx", SsrfReject::NotHttps},
                         Row{"https://evil.example/p.png", SsrfReject::NotAllowed},
                         Row{"https://127.0.0.1/p.png", SsrfReject::NotAllowed},
                         // One private answer among public ones refuses the whole host.
                         Row{"https://logo.zeph.works/l.png", SsrfReject::PrivateIp},
                         // The narrow predicate: the shared address space passes the photo guard.
                         Row{"https://lh3.googleusercontent.com/a", std::nullopt},
                         Row{"https://x.api.zeph.works/", SsrfReject::DnsFailed}}) {
    auto got = run(guard(url(row.url), list, dns));
    if (row.reject) {
      ASSERT_FALSE(got) << row.url;
      EXPECT_EQ(got.error(), *row.reject) << row.url;
    } else {
      EXPECT_TRUE(got) << row.url << " " << reject_name(got.error());
    }
  }
  // Refused by scheme or list before any lookup.
  std::vector<std::string> asked;
  // Four of the eight rows reach the resolver, once each and in row order.
  for (const auto& [host, port] : dns.lookups()) asked.push_back(host);
  EXPECT_EQ(asked, (std::vector<std::string>{"api.zeph.works", "logo.zeph.works", "lh3.googleusercontent.com",
                                             "x.api.zeph.works"}));
}

TEST_F(Ssrf, CheckDnsAsksAtThePortTheRequestWouldUseAndJudgesWithTheGivenPredicate) {
  dns.script("img.example", {{"203.0.113.5"}});
  dns.script("ztna.example", {{"203.0.113.5", "100.100.1.1"}});
  // check_dns does not look at the scheme, which is the guard's part, so http: and foo: pass here.
  // The scheme only picks the port when the URL names none: 80 for http, 443 for https and also
  // for the unknown foo.
  EXPECT_TRUE(run(check_dns(url("https://img.example:8443/a"), &subscription::ics_fetcher::is_blocked_for_untrusted_url_ip, dns)));
  EXPECT_TRUE(run(check_dns(url("https://img.example/a"), &subscription::ics_fetcher::is_blocked_for_untrusted_url_ip, dns)));
  EXPECT_TRUE(run(check_dns(url("http://img.example/a"), &subscription::ics_fetcher::is_blocked_for_untrusted_url_ip, dns)));
  EXPECT_TRUE(run(check_dns(url("foo://img.example/a"), &subscription::ics_fetcher::is_blocked_for_untrusted_url_ip, dns)));
  // A copy taken here, so the lookups made further down do not change the count.
  const auto lookups = dns.lookups();
  ASSERT_EQ(lookups.size(), 4u);
  EXPECT_EQ(lookups[0].second, 8443);
  EXPECT_EQ(lookups[1].second, 443);
  EXPECT_EQ(lookups[2].second, 80);
  EXPECT_EQ(lookups[3].second, 443);

  auto broad = run(check_dns(url("https://ztna.example/"), &subscription::ics_fetcher::is_blocked_for_untrusted_url_ip, dns));
  ASSERT_FALSE(broad);
  EXPECT_EQ(broad.error(), SsrfReject::PrivateIp);
  EXPECT_TRUE(run(check_dns(url("https://ztna.example/"), &subscription::ics_fetcher::is_private_or_local_ip, dns)));
  auto failed = run(check_dns(url("https://nowhere.example/"), &subscription::ics_fetcher::is_private_or_local_ip, dns));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), SsrfReject::DnsFailed);
  // An opaque URL has no host to look up, which is reported as its own reason and not as a failed
  // lookup.
  auto no_host = run(check_dns(url("foo:opaque"), &subscription::ics_fetcher::is_private_or_local_ip, dns));
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error(), SsrfReject::NoHost);
}

TEST_F(Ssrf, LiteralAddressesResolveToThemselvesAndAreJudged) {
  // The system resolver: literals never reach getaddrinfo, so these hold on a machine without DNS.
  for (const char* text : {"https://127.1/", "https://[::ffff:7f00:1]/", "https://[::1]:8443/", "https://0x0a.1.2.3/",
                           "https://[64:ff9b::a01:203]/", "https://169.254.169.254/", "https://[::ffff:0:7f00:1]/",
                           "https://[::ffff:0:10.0.0.1]/", "https://[2001::f5ff:fffe]/", "https://[ff02::1]/"}) {
    auto got = run(check_dns(url(text), &subscription::ics_fetcher::is_blocked_for_untrusted_url_ip));
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), SsrfReject::PrivateIp) << text;
  }
  EXPECT_TRUE(run(check_dns(url("https://203.0.113.4/"), &subscription::ics_fetcher::is_blocked_for_untrusted_url_ip)));
  EXPECT_TRUE(run(check_dns(url("https://[2001:db8::4]/"), &subscription::ics_fetcher::is_blocked_for_untrusted_url_ip)));
}

// Unlike check_dns, which refuses a host for one blocked answer, this resolver drops the blocked
// answers and fails only if nothing remains.
TEST_F(Ssrf, UntrustedResolverKeepsThePublicAnswersAndRefusesWhenNoneIsLeft) {
  auto scripted = std::make_shared<ScriptedResolver>();
  scripted->script("mixed.example", {{"10.0.0.5", "203.0.113.5", "::ffff:127.0.0.1", "2001:db8::5", "100.64.1.1"}});
  scripted->script("private.example", {{"10.0.0.5"}});
  scripted->script("ztna.example", {{"100.127.0.1", "fd00::1"}});
  const UntrustedHostResolver resolver(scripted);

  auto mixed = run(resolver.resolve("mixed.example", 443));
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->size(), 2u);
  EXPECT_EQ((*mixed)[0].ip.to_string(), "203.0.113.5");
  EXPECT_EQ((*mixed)[1].ip.to_string(), "2001:db8::5");
  EXPECT_EQ((*mixed)[0].port, 443);

  for (const char* host : {"private.example", "ztna.example"}) {
    auto refused = run(resolver.resolve(host, 0));
    ASSERT_FALSE(refused) << host;
    EXPECT_TRUE(refused.error().starts_with("[ssrf-reject]")) << refused.error();
    // The transport may wrap the resolver's error in a message of its own, so the marker has to be
    // recognised inside a longer text and not only at its start.
    EXPECT_TRUE(is_reject_text("transport failed | caused by: " + refused.error()));
  }
  auto failed = run(resolver.resolve("nowhere.example", 0));
  ASSERT_FALSE(failed);
  // A plain lookup failure must stay distinguishable from a refusal.
  EXPECT_FALSE(is_reject_text(failed.error()));
}

TEST(Allowlist, HoldsTheBaseHostsInOrderThenTheTwoDomains) {
  platform::http::BackendEndpoints endpoints{"https://API.zeph.works/v1", "https://mailbox.zeph.works/api/v1",
                                             "not a url", "https://secure.zeph.works:8443/x",
                                             "mailto:nobody", "https://logo.zeph.works", "https://api.quorvane.com"};
  // Seven endpoints give five hosts: the text that is no URL and the mailto: address have no host
  // and are skipped. Hosts are lowercased and lose their port, so secure.zeph.works:8443 is listed
  // without the 8443.
  EXPECT_EQ(build_allowlist(endpoints),
            (Allowlist{"api.zeph.works", "mailbox.zeph.works", "secure.zeph.works", "logo.zeph.works",
                       "api.quorvane.com", std::string(kGooglePhotoDomain), std::string(kDirectoryPhotoDomain)}));
  // Two calls return the same pointer, so callers share one list.
  EXPECT_EQ(allowlist_hosts().get(), allowlist_hosts().get());
}

}  // namespace
}  // namespace brimlet::photo_cache::ssrf
