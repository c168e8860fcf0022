// The image-proxy service against a scripted host that misbehaves: answers that are not images or too large, cut
// bodies, closed ports, targets and redirects that name private hosts in every spelling, names whose answers are
// private (or turn private between the check and the connection), and the hop-by-hop mode behind a proxy. The
// fake's journal is the trap: a refused target must leave it empty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_proxy/service.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/fake_zeph.h"
#include "support/loopback.h"
#include "support/scripted_resolver.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::image_proxy {
namespace {

using brimlet::testing::FakeAnswer;
using brimlet::testing::FakeZeph;
using brimlet::testing::ScriptedResolver;

// Runs the image-proxy resolver against a scripted host on loopback and compares the kind of
// answer it gives for each target. Names are answered from a script, and the documentation
// addresses they yield are led to the host only when a connection is made, so the address checks
// still judge what the name resolved to. A test scripts its paths first, then loads URLs through
// one cache and one set of dependencies, and finally reads the host's journal to see which
// requests got out. Because the cache lasts for the whole test, loading the same URL again may
// cause no request.
const char* fetch_kind_name(FetchKind kind) {
  switch (kind) {
    case FetchKind::Image: return "Image";
    case FetchKind::NotImage: return "NotImage";
    case FetchKind::Upstream: return "Upstream";
    case FetchKind::Blocked: return "Blocked";
  }
  // Reached only by a value outside the four cases; without a default label, a compiler can warn
  // when a new kind is added and not named here.
  return "?";
}

class HostileHost : public ::testing::Test {
 protected:
  HostileHost() : port(fake.plain_origin().substr(fake.plain_origin().rfind(':') + 1)) {
    dns->script("img.test", {{"203.0.113.10"}});
    dns->script("v6.test", {{"2001:db8::10"}});
    dns->script("mixed-a.test", {{"203.0.113.10", "10.0.0.5"}});
    dns->script("mixed-aaaa.test", {{"2001:db8::10", "fd00::5"}});
    dns->script("ztna.test", {{"100.100.0.1"}});
    dns->script("rebind.test", {{"203.0.113.10"}, {"127.0.0.1"}});
    dns->script("inside.test", {{"10.0.0.7", "::1"}});
  }
  client::SharedClient make_client(bool proxy) {
    client::ClientSetup setup;
    setup.proxy = proxy;
    setup.dns = dns;
    setup.reroute_for_tests = [](const platform::net::IpAddress& ip) {
      const auto text = ip.to_string();
      return text.starts_with("203.0.113.") || text.starts_with("2001:db8:") ? platform::net::IpAddress::v4(127, 0, 0, 1)
                                                                              : ip;
    };
    auto made = client::build_client(setup);
    if (proxy) {
      // Behind a proxy the program's transport keeps the library's resolver; here the scripted one stands in for
      // the proxy's, so that the hop checks are what is under test.
      auto settings = made.http->settings();
      // The resolver and the reroute have to be set together: the scripted names lead to
      // documentation addresses, and only the reroute turns those into the fake's. The remaining
      // settings stay as the client was built with.
      settings.resolver = dns;
      settings.reroute_for_tests = setup.reroute_for_tests;
      made.http = *platform::http::HttpTransport::create(settings);
    }
    return made;
  }
  // Blocks until the resolver's task has finished and reduces the entry to its kind, as text so
  // that a failed row prints a readable word.
  std::string load(const std::string& target) {
    return fetch_kind_name(rt::testing::run_on(runtime.executor(), service::resolve_in(cache, target, deps)).kind);
  }
  mem::Entry entry(const std::string& target) {
    return rt::testing::run_on(runtime.executor(), service::resolve_in(cache, target, deps));
  }
  std::string url(const std::string& host, const std::string& path) {
    return "http://" + host + ":" + port + path;
  }

  // The order of these members matters: the port is cut from the fake's origin, the direct client
  // takes the resolver while it is being built, and the dependencies keep plain pointers to the
  // client and the semaphore.
  FakeZeph fake;
  rt::Runtime runtime{3};
  std::shared_ptr<ScriptedResolver> dns = std::make_shared<ScriptedResolver>();
  std::string port;
  client::SharedClient direct = make_client(false);
  rt::Semaphore loads{service::kLoadPermits};
  service::Deps deps{&direct, dns, &loads, &rt::system_clock()};
  mem::ImageProxyMemCache cache;
};

TEST_F(HostileHost, AnswersBecomeImagesOnlyWhenTheyAreImagesWithinTheLimit) {
  // The upper-case type must be accepted as an image and come back unchanged, so matching ignores
  // case without rewriting the value.
  const FakeAnswer png{.status = 200, .headers = {{"Content-Type", "IMAGE/PNG"}}, .body = "PNG-bytes"};
  fake.script("/png", {png});
  fake.script("/svg", {{.status = 200, .headers = {{"Content-Type", "image/svg+xml"}}, .body = "<svg/>"}});
  fake.script("/html", {{.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<html>"}});
  fake.script("/none", {{.status = 200, .body = "no type"}});
  // Has an image type and a body, so only the status can be the reason for refusing it.
  fake.script("/missing", {{.status = 404, .headers = {{"Content-Type", "image/png"}}, .body = "x"}});
  fake.script("/empty", {{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = ""}});
  // The limit is inclusive: a body of exactly kMaxImageBytes is an image, one byte more is not.
  fake.script("/limit", {{.status = 200, .headers = {{"Content-Type", "image/gif"}}, .body_size = kMaxImageBytes}});
  fake.script("/over", {{.status = 200, .headers = {{"Content-Type", "image/gif"}}, .body_size = kMaxImageBytes + 1}});
  // A chunked answer announces no length, so the excess can only be noticed while the body is
  // being read.
  fake.script("/over-chunked", {{.status = 200, .headers = {{"Content-Type", "image/gif"}},
                                 .body_size = kMaxImageBytes + 1, .chunked = true}});
  // The body ends after 3000 of its 8000 bytes. That is a failed transfer, hence Upstream, and not
  // an answer judged to be no image.
  fake.script("/cut", {{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = std::string(8000, 'p'),
                        .truncate_after = 3000}});
  struct Row {
    std::string target;
    const char* kind;
  };
  for (const Row& row : std::vector<Row>{{url("img.test", "/png"), "Image"},
                                         {url("v6.test", "/svg"), "Image"},
                                         {url("img.test", "/html"), "NotImage"},
                                         {url("img.test", "/none"), "NotImage"},
                                         {url("img.test", "/missing"), "NotImage"},
                                         {url("img.test", "/empty"), "NotImage"},
                                         {url("img.test", "/limit"), "Image"},
                                         {url("img.test", "/over"), "NotImage"},
                                         {url("img.test", "/over-chunked"), "NotImage"},
                                         {url("img.test", "/cut"), "Upstream"},
                                         {"http://img.test:" + std::to_string(testing::closed_port()) + "/x",
                                          "Upstream"}}) {
    EXPECT_EQ(load(row.target), row.kind) << row.target;
  }
  const auto image = entry(url("img.test", "/png"));  // from the cache: the script answered once
  ASSERT_EQ(image.kind, FetchKind::Image);
  EXPECT_EQ(image.content_type, "IMAGE/PNG");
  EXPECT_EQ(*image.bytes, "PNG-bytes");
  EXPECT_EQ(entry(url("img.test", "/limit")).bytes->size(), kMaxImageBytes);
  // The cache weighs a body by its size, so it holds no room beyond its bytes, announced or chunked.
  fake.script("/large", {{.status = 200, .headers = {{"Content-Type", "image/gif"}}, .body_size = kMaxImageBytes - 7}});
  fake.script("/large-chunked", {{.status = 200, .headers = {{"Content-Type", "image/gif"}},
                                  .body_size = kMaxImageBytes - 7, .chunked = true}});
  for (const char* path : {"/large", "/large-chunked"}) {
    const auto large = entry(url("img.test", path));
    ASSERT_EQ(large.kind, FetchKind::Image) << path;
    EXPECT_EQ(large.bytes->size(), kMaxImageBytes - 7) << path;
    // A size just under the limit is unlikely to match a buffer's growth step, so one that grew
    // while reading and was never trimmed would show spare capacity here.
    EXPECT_EQ(large.bytes->capacity(), large.bytes->size()) << path;
  }
}

TEST_F(HostileHost, PrivateTargetsInEverySpellingAreRefusedBeforeAnyConnection) {
  std::vector<std::string> targets;
  // Many of these hide an IPv4 address. 2130706433 is 0x7f000001, and 017700000001 is the same
  // number in octal, so both mean 127.0.0.1. In 64:ff9b::a01:203 and 2002:a01:203::1 the groups
  // a01:203 are 10.1.2.3. A Teredo address stores the client inverted: 80ff:fffe becomes
  // 7f00:0001, again 127.0.0.1. The mixed names show that one private address condemns the whole
  // answer, and nowhere.test has no scripted answer at all.
  for (const char* host : {"localhost", "a.localhost", "127.0.0.1", "127.1", "2130706433", "0x7f.0.0.1",
                           "017700000001", "[::1]", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "10.1.2.3",
                           "169.254.169.254", "100.64.0.9", "198.18.0.1", "[fe80::1]", "[fd00::9]", "[::127.0.0.1]",
                           "[64:ff9b::a01:203]", "[2002:a01:203::1]", "[::ffff:0:7f00:1]", "[::ffff:0:10.0.0.1]",
                           "[2001::80ff:fffe]", "[ff02::1]", "mixed-a.test", "mixed-aaaa.test",
                           "ztna.test", "nowhere.test", "rebind.test"}) {
    targets.push_back(url(host, "/png"));
  }
  // An unsupported scheme or an unreadable URL counts as Blocked when it is the target itself; as
  // a redirect, the ftp address in the next test gives NotImage instead.
  for (const char* other : {"ftp://img.test/png", "file:///etc/passwd", "data:image/png;base64,AAAA", "not a url",
                            "https://", "javascript:alert(1)"}) {
    targets.emplace_back(other);
  }
  // With times at 0 the answer can be given without limit, so a target that slipped through would
  // load as an image and fail its row.
  fake.script("/png", {{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = "x", .times = 0}});
  for (const auto& target : targets) EXPECT_EQ(load(target), "Blocked") << target;
  EXPECT_TRUE(fake.journal().empty());
  // The name that turned private between the check and the connection was looked up twice, refused the second time.
  int rebind_lookups = 0;
  for (const auto& [host, p] : dns->lookups()) rebind_lookups += host == "rebind.test";
  EXPECT_EQ(rebind_lookups, 2);
}

TEST_F(HostileHost, RedirectsToPrivateHostsAreRefusedAndFourAreFollowedAtMost) {
  std::vector<std::string> locations = {"http://127.0.0.1:" + port + "/png", "http://10.1.2.3/png",
                                        "http://[::1]:" + port + "/png", "http://169.254.169.254/latest",
                                        "http://[::ffff:127.0.0.1]:" + port + "/png", "http://100.64.0.1/",
                                        "http://localhost:" + port + "/png", "http://2130706433:" + port + "/png",
                                        url("inside.test", "/png"), url("ztna.test", "/png")};
  for (std::size_t i = 0; i < locations.size(); ++i) {
    // Each location gets its own path, so no result can come from the cache entry of another row.
    fake.script("/r" + std::to_string(i), {{.status = 302, .redirect = locations[i]}});
  }
  fake.script("/png", {{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = "x", .times = 0}});
  for (std::size_t i = 0; i < locations.size(); ++i) {
    EXPECT_EQ(load(url("img.test", "/r" + std::to_string(i))), "Blocked") << locations[i];
  }
  // Only the first hops reached the host.
  for (const auto& request : fake.journal()) EXPECT_TRUE(request.path.starts_with("/r")) << request.path;

  fake.clear_journal();
  // /chain0 leads through /chain1, /chain2 and /chain3 to /chain4, which is four redirects and
  // five requests. Entering by /five adds one more redirect. The chain is walked twice, so its
  // answers must not run out.
  for (int i = 0; i < 4; ++i) {
    fake.script("/chain" + std::to_string(i),
                {{.status = 301, .redirect = "/chain" + std::to_string(i + 1), .times = 0}});
  }
  fake.script("/chain4", {{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = "end", .times = 0}});
  fake.script("/five", {{.status = 302, .redirect = "/chain0"}});
  fake.script("/ftp", {{.status = 302, .redirect = "ftp://img.test/x"}});
  EXPECT_EQ(load(url("img.test", "/chain0")), "Image");    // four redirects
  EXPECT_EQ(load(url("img.test", "/five")), "NotImage");  // a fifth is not followed
  EXPECT_EQ(load(url("img.test", "/ftp")), "NotImage");
}

TEST_F(HostileHost, OneDownloadForEqualTargetsAndFailuresServedFromMemory) {
  // The delay keeps the first download open while the other loads arrive, so they have to join it.
  // The script answers only once, and a second request would not get this image.
  fake.script("/slow", {{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = "slow",
                         .delay = std::chrono::milliseconds(300)}});
  fake.script("/html", {{.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<html>", .times = 0}});
  std::vector<rt::TaskHandle<mem::Entry>> tasks;
  for (int i = 0; i < 10; ++i) tasks.push_back(rt::spawn(runtime.executor(), service::resolve_in(cache, url("img.test", "/slow"), deps)));
  for (auto& task : tasks) {
    auto got = rt::testing::run_on(runtime.executor(), task.join());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, FetchKind::Image);
  }
  EXPECT_EQ(load(url("img.test", "/html")), "NotImage");
  EXPECT_EQ(load(url("img.test", "/html")), "NotImage");
  std::vector<std::string> paths;
  for (const auto& request : fake.journal()) paths.push_back(request.path);
  // Ten loads of /slow and two of /html leave one request each; /html could be answered again, so
  // its single entry comes from the remembered failure.
  EXPECT_EQ(paths, (std::vector<std::string>{"/slow", "/html"}));
  // Emptying the cache drops remembered failures too, so the next load asks the host again and the
  // journal grows from two requests to three.
  cache.invalidate_all();
  EXPECT_EQ(load(url("img.test", "/html")), "NotImage");
  EXPECT_EQ(fake.journal().size(), 3u);
}

TEST_F(HostileHost, BehindAProxyEveryHopIsCheckedAndFiveRedirectsAreTheMost) {
  auto proxied = make_client(true);
  // The dependencies hold only a pointer, so the local client must outlive the loads below. The
  // fixture is built anew for each test, and nothing has to be put back.
  deps.client = &proxied;
  // /hop0 to /hop5 takes five redirects, one more than the direct client follows; /six0 puts a
  // sixth in front.
  for (int i = 0; i < 5; ++i) {
    fake.script("/hop" + std::to_string(i), {{.status = 302, .redirect = "/hop" + std::to_string(i + 1), .times = 0}});
  }
  fake.script("/hop5", {{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = "end", .times = 0}});
  fake.script("/six0", {{.status = 302, .redirect = "/hop0"}});
  fake.script("/to-private", {{.status = 307, .redirect = "http://10.0.0.1/x"}});
  fake.script("/to-private-name", {{.status = 307, .redirect = url("mixed-aaaa.test", "/x")}});
  // The location carries raw UTF-8 bytes outside ASCII; such a redirect is not followed and ends
  // as NotImage.
  fake.script("/bad-location", {{.status = 302, .headers = {{"Location", "/caf\xc3\xa9"}}}});
  // A 3xx status without a Location has nowhere to go and is treated as an answer that is no
  // image.
  fake.script("/no-location", {{.status = 304}});
  EXPECT_EQ(load(url("img.test", "/hop0")), "Image");   // five redirects served
  EXPECT_EQ(load(url("img.test", "/six0")), "NotImage");  // a sixth
  EXPECT_EQ(load(url("img.test", "/to-private")), "Blocked");
  EXPECT_EQ(load(url("img.test", "/to-private-name")), "Blocked");
  EXPECT_EQ(load(url("img.test", "/bad-location")), "NotImage");
  EXPECT_EQ(load(url("img.test", "/no-location")), "NotImage");
  // Both private redirects end in /x. The one by name could really arrive, since mixed-aaaa.test
  // also has the public 2001:db8::10 that is led to the fake, so this shows the refusal came
  // before the request.
  for (const auto& request : fake.journal()) EXPECT_NE(request.path, "/x");
}

}  // namespace
}  // namespace brimlet::image_proxy
