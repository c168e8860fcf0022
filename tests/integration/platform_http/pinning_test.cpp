// The transport with a resolver of the caller's and a redirect rule, against the fake backend's plain listener: the
// connection goes to the resolver's answer and nowhere else (a socket to any other address is refused, marked),
// every redirect hop is resolved again, and the rule follows, stops or fails each redirect.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "photo_cache/ssrf.h"
#include "platform/http/transport.h"
#include "rt/runtime.h"
#include "support/fake_zeph.h"
#include "support/scripted_resolver.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::platform::http {
namespace {

using namespace std::chrono_literals;
using brimlet::testing::FakeAnswer;
using brimlet::testing::FakeZeph;
using brimlet::testing::ScriptedResolver;

// Names under `.test` are answered by the scripted resolver, and the journal of the fake shows
// which requests really arrived. Each test builds its transport with `make`, choosing the redirect
// rule and whether the resolver is wrapped in the refusing one.
class Pinning : public ::testing::Test {
 protected:
  Pinning() : port(std::to_string(std::stoi(fake.plain_origin().substr(fake.plain_origin().rfind(':') + 1)))) {
    dns->script("img.test", {{"203.0.113.10"}});
    dns->script("other.test", {{"203.0.113.11"}});
    // A private address, which the wrapped resolver refuses; the two above pass it.
    dns->script("inside.test", {{"10.0.0.7"}});
  }
  std::shared_ptr<HttpTransport> make(RedirectRule rule = {}, bool untrusted = false) {
    auto settings = settings_from_environment(5000ms, 15000ms);
    settings.origin_bound_headers = {"crauth"};
    settings.allow_http = true;
    settings.http1_only = true;
    // Without the cast the two branches would have different pointer types and the conditional
    // would not compile.
    settings.resolver = untrusted ? std::shared_ptr<const net::HostResolver>(
                                        std::make_shared<photo_cache::ssrf::UntrustedHostResolver>(dns))
                                  : dns;
    // The documentation addresses stand for public hosts; the fake listens on loopback.
    settings.reroute_for_tests = [](const net::IpAddress& ip) {
      return ip.to_string().starts_with("203.0.113.") ? net::IpAddress::v4(127, 0, 0, 1) : ip;
    };
    settings.redirect_rule = std::move(rule);
    auto made = HttpTransport::create(std::move(settings));
    EXPECT_TRUE(made);
    return *made;
  }
  // "<status>" or "error: <text>".
  std::string get(const std::shared_ptr<HttpTransport>& transport, const std::string& url, Headers headers = {}) {
    // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns
    // them across its suspensions. The body of the answer is not read: the status is enough here.
    auto task = [](std::shared_ptr<HttpTransport> t, std::string u, Headers h) -> asio::awaitable<std::string> {
      Request request;
      request.url = std::move(u);
      request.headers = std::move(h);
      auto sent = co_await t->send(std::move(request));
      if (!sent) co_return "error: " + sent.error().text;
      co_return std::to_string(sent->status());
    };
    return rt::testing::run_on(runtime.executor(), task(transport, url, std::move(headers)));
  }
  // One "path host" entry per request in order of arrival. The path comes without its query, and
  // the host is the name the client sent, not the address it connected to.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : fake.journal()) out.push_back(r.path + " " + r.header("Host").value_or(""));
    return out;
  }

  FakeZeph fake;
  rt::Runtime runtime{2};
  std::shared_ptr<ScriptedResolver> dns = std::make_shared<ScriptedResolver>();
  std::string port;
};

TEST_F(Pinning, TheConnectionGoesToTheResolversAnswerUnderTheNameOfTheUrl) {
  fake.script("/img/a.png", {{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = "png"}});
  auto transport = make();
  EXPECT_EQ(get(transport, "http://img.test:" + port + "/img/a.png"), "200");
  EXPECT_EQ(paths(), (std::vector<std::string>{"/img/a.png img.test:" + port}));
  // Guards the index on the next line: with no lookup recorded there would be no first element.
  ASSERT_FALSE(dns->lookups().empty());
  EXPECT_EQ(dns->lookups()[0], (std::pair<std::string, std::uint16_t>{"img.test", std::stoi(port)}));
}

TEST_F(Pinning, ASocketToAnAddressTheResolverDidNotGiveIsRefusedMarked) {
  // The URL names the address itself; the resolver answers another one, so the library's own connect is refused.
  dns->script("127.0.0.1", {{"127.0.0.2"}});
  auto transport = make();
  const auto got = get(transport, "http://127.0.0.1:" + port + "/img/a.png");
  EXPECT_TRUE(got.starts_with("error: [ssrf-reject]")) << got;
  EXPECT_TRUE(fake.journal().empty());
}

// Both hosts fail, but for different reasons: `inside.test` resolves to a refused address and
// carries the marker, while `nowhere.test` has no scripted answer and must fail without it. A
// failed lookup is thereby not mistaken for a refusal.
TEST_F(Pinning, AResolverRefusalFailsTheRequestWithTheMarkerInItsCauses) {
  auto transport = make({}, true);
  for (const char* host : {"inside.test", "nowhere.test"}) {
    const auto got = get(transport, std::string("http://") + host + ":" + port + "/img/a.png");
    ASSERT_TRUE(got.starts_with("error: ")) << got;
    EXPECT_EQ(photo_cache::ssrf::is_reject_text(got), std::string(host) == "inside.test") << got;
  }
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(Pinning, EveryRedirectHopIsResolvedAndJudgedByTheRule) {
  // The rule keeps a reference to this vector, so it is declared before the transport that holds
  // the rule.
  std::vector<std::string> seen;
  RedirectRule rule = [&seen](const RedirectAttempt& a) {
    // The target arrives as an absolute URL, even when the Location was relative. `visited` is 1
    // at the first redirect and 2 at the second.
    seen.push_back(std::string(a.target) + " " + std::to_string(a.status) + " " + std::to_string(a.visited));
    if (a.target.find("/stop") != std::string_view::npos) return RedirectVerdict{RedirectAction::stop, {}};
    if (a.target.find("/fail") != std::string_view::npos) return RedirectVerdict{RedirectAction::fail, "refused hop"};
    return RedirectVerdict{RedirectAction::follow, {}};
  };
  auto transport = make(rule, true);
  // `times = 0` keeps a script in force for any number of requests. The Location names a host but
  // no scheme, so the hop takes over http from the URL before it.
  fake.script("/r1", {{.status = 302, .redirect = "//other.test:" + port + "/r2", .times = 0}});
  fake.script("/r2", {{.status = 301, .redirect = "/img/b.png?x=1", .times = 0}});
  fake.script("/img/b.png", {{.status = 200, .body = "b", .times = 0}});
  EXPECT_EQ(get(transport, "http://img.test:" + port + "/r1"), "200");
  EXPECT_EQ(seen, (std::vector<std::string>{"http://other.test:" + port + "/r2 302 1",
                                            "http://other.test:" + port + "/img/b.png?x=1 301 2"}));
  EXPECT_EQ(paths(), (std::vector<std::string>{"/r1 img.test:" + port, "/r2 other.test:" + port,
                                               "/img/b.png other.test:" + port}));

  // The second half starts with an empty journal, so the list at its end holds just the three
  // requests made below.
  fake.clear_journal();
  fake.script("/to-stop", {{.status = 307, .redirect = "/stop", .times = 0}});
  fake.script("/to-fail", {{.status = 302, .redirect = "/fail", .times = 0}});
  fake.script("/to-inside", {{.status = 302, .redirect = "http://inside.test:" + port + "/x", .times = 0}});
  // `stop` hands the redirect answer itself to the caller, hence 307, whereas `fail` turns the
  // text of the verdict into the request's error.
  EXPECT_EQ(get(transport, "http://img.test:" + port + "/to-stop"), "307");
  EXPECT_EQ(get(transport, "http://img.test:" + port + "/to-fail"), "error: refused hop");
  // The rule says follow here, and the resolver still refuses the new host: a permissive rule does
  // not get round the address check.
  const auto inside = get(transport, "http://img.test:" + port + "/to-inside");
  EXPECT_TRUE(photo_cache::ssrf::is_reject_text(inside)) << inside;
  // Just the three starting paths arrived; none of the targets was requested.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/to-stop img.test:" + port, "/to-fail img.test:" + port,
                                               "/to-inside img.test:" + port}));
}

TEST_F(Pinning, AnOriginBoundHeaderStaysWithItsOrigin) {
  RedirectRule follow = [](const RedirectAttempt&) { return RedirectVerdict{RedirectAction::follow, {}}; };
  auto transport = make(follow, true);
  fake.script("/logo", {{.status = 302, .redirect = "/logo-same", .times = 0}});
  // Both names lead to the same listener and port, so just the host name makes this a different
  // origin. The header must survive the first hop and be gone after the second.
  fake.script("/logo-same", {{.status = 302, .redirect = "//other.test:" + port + "/logo-other", .times = 0}});
  fake.script("/logo-other", {{.status = 200, .body = "x", .times = 0}});
  EXPECT_EQ(get(transport, "http://img.test:" + port + "/logo", {{"crauth", "secret"}}), "200");
  std::vector<std::string> seen;
  // A missing header is written as "-", which keeps it distinct from one that was sent empty.
  for (const auto& r : fake.journal()) seen.push_back(r.path + " " + r.header("crauth").value_or("-"));
  EXPECT_EQ(seen, (std::vector<std::string>{"/logo secret", "/logo-same secret", "/logo-other -"}));
}

}  // namespace
}  // namespace brimlet::platform::http
