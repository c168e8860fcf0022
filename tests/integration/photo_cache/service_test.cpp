// The photo service over a real database and the scripted HTTPS host: a download once, then memory; a new memory
// (a restart) answered from the disk row without asking; refused URLs answered as misses without any request;
// misses remembered for their time; an expired row revalidated with its ETag; and the "photo" answers.
#include <gtest/gtest.h>

#include <string>

#include "photo_cache/cache_key.h"
#include "photo_cache/protocol.h"
#include "photo_cache/storage.h"
#include "rt/runtime.h"
#include "support/fake_zeph.h"
#include "support/scripted_resolver.h"
#include "unit/db/db_test_support.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::photo_cache::service {
namespace {

using brimlet::testing::FakeZeph;
using brimlet::testing::ScriptedResolver;

// Two runtimes are at work: the tests block on the fixture's own, while the detached disk writes
// use the process-wide one. A row may therefore appear some time after `get` has returned.
class PhotoService : public ::testing::Test {
 protected:
  // The disk writes run detached on the process's runtime.
  static void SetUpTestSuite() {
    // The guard keeps a runtime that is already installed. It stays in place after the suite, as
    // it belongs to the process and not to a fixture.
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  }
  PhotoService() : port(fake.origin().substr(fake.origin().rfind(':') + 1)) {
    ::setenv("SSL_CERT_FILE", fake.ca_file().c_str(), 1);
    dns->script("localhost", {{"203.0.113.20"}});
    client::ClientSetup setup;
    // The client and `deps()` share this list and the resolver, so scripting `dns` in a test
    // changes what both of them see.
    setup.allowlist = list;
    setup.logo_base = "https://logo.elsewhere.example";
    setup.dns = dns;
    setup.reroute_for_tests = [](const platform::net::IpAddress& ip) {
      return ip.to_string().starts_with("203.0.113.") ? platform::net::IpAddress::v4(127, 0, 0, 1) : ip;
    };
    photo_client = std::make_unique<client::PhotoClient>(setup);
  }
  // Built anew for each call from the current members, which is how a test can swap `mem` and have
  // the next call use the new one. The client is passed as a plain pointer and stays owned by the
  // fixture.
  PhotoDeps deps() {
    return PhotoDeps{pool, mem, permits, list, photo_client.get(), dns};
  }
  mem::Entry get(const std::string& url) { return rt::testing::run_on(runtime.executor(), get_or_fetch(deps(), url)); }
  std::string url(const std::string& path) { return "https://localhost:" + port + path; }
  // Looks at the database directly, past the memory cache. The empty optional means that no row
  // exists for this URL's key.
  std::optional<storage::PhotoCacheRow> row(const std::string& u) {
    return *rt::testing::run_on(runtime.executor(), storage::find(pool, cache_key(u)));
  }

  FakeZeph fake;
  rt::Runtime runtime{2};
  test::TempDir dir;
  // Needs `dir` to be declared first, and is destroyed before it.
  db::pool::PoolHandle pool = test::migrated_pool(dir.path());
  std::shared_ptr<ScriptedResolver> dns = std::make_shared<ScriptedResolver>();
  std::shared_ptr<const Allowlist> list = std::make_shared<const Allowlist>(Allowlist{"localhost"});
  std::shared_ptr<mem::PhotoMemCache> mem = std::make_shared<mem::PhotoMemCache>();
  std::shared_ptr<rt::Semaphore> permits = std::make_shared<rt::Semaphore>(4);
  std::unique_ptr<client::PhotoClient> photo_client;
  std::string port;
};

TEST_F(PhotoService, DownloadedOnceThenMemoryThenDiskAfterARestart) {
  // The script would answer any number of times, so a second download would still look like a hit;
  // only the request count at the end can reveal it.
  fake.script("/a.png", {{.status = 200, .headers = {{"Content-Type", "image/webp"}, {"ETag", "\"e\""}}, .body = "A",
                          .times = 0}});
  // Query and fragment are not part of the key: `?token=one`, `?token=two#x` and the bare path all
  // lead to the same entry.
  const auto first = get(url("/a.png?token=one"));
  ASSERT_TRUE(first.hit);
  EXPECT_EQ(*first.bytes, "A");
  EXPECT_EQ(first.mime_type, "image/webp");
  EXPECT_TRUE(get(url("/a.png?token=two#x")).hit);  // the same key: from memory
  // The row is written in the background. Dropping the memory before it exists would leave the
  // next call nothing to read, and it would download again.
  ASSERT_TRUE(brimlet::rt::testing::eventually([&] { return row(url("/a.png")).has_value(); }));
  mem = std::make_shared<mem::PhotoMemCache>();  // what a restart leaves
  const auto again = get(url("/a.png"));
  ASSERT_TRUE(again.hit);
  EXPECT_EQ(*again.bytes, "A");
  EXPECT_EQ(fake.journal_for("/a.png").size(), 1u);
}

TEST_F(PhotoService, RefusedUrlsAreMissesWithoutARequestOrARow) {
  dns->script("inside.localhost", {{"10.0.0.5"}});
  // Four reasons for refusal: plain http, a host off the list, an address in place of a name, and
  // text that is no URL.
  for (const std::string& refused : {std::string("http://localhost:") + port + "/a.png", std::string("https://elsewhere.example/a.png"),
                                     std::string("https://127.0.0.1:") + port + "/a.png", std::string("not a url")}) {
    EXPECT_FALSE(get(refused).hit) << refused;
    // Refusals leave no row, unlike the misses that come from a host's answer in the next test.
    EXPECT_FALSE(row(refused)) << refused;
  }
  // Here the host is on the list, and the private address beside the public one is what refuses
  // it.
  dns->script("localhost", {{"203.0.113.20", "192.168.1.1"}});
  EXPECT_FALSE(get(url("/a.png")).hit);
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(PhotoService, MissesAreRememberedForTheirTimeAndAnExpiredRowIsRevalidated) {
  fake.script("/gone", {{.status = 404, .body = "no"}});
  fake.script("/down", {{.status = 503, .body = "down"}});
  // Taken before the fetches, so the time they need can only add to the differences checked below;
  // five seconds of tolerance cover it.
  const auto now = storage::now_seconds();
  EXPECT_FALSE(get(url("/gone")).hit);
  EXPECT_FALSE(get(url("/down")).hit);
  ASSERT_TRUE(brimlet::rt::testing::eventually([&] { return row(url("/gone")) && row(url("/down")); }));
  // The two misses last for different times: an hour for a photo that is not there (404), a minute
  // for a host that is failing (503).
  EXPECT_NEAR(static_cast<double>(row(url("/gone"))->expires_at - now), 3600, 5);
  EXPECT_NEAR(static_cast<double>(row(url("/down"))->expires_at - now), 60, 5);
  EXPECT_TRUE(row(url("/gone"))->is_miss);

  // An image row whose day has passed: asked with its ETag, confirmed, served from the row and extended.
  ASSERT_TRUE(rt::testing::run_on(runtime.executor(),
                                  storage::upsert_hit(pool, cache_key(url("/old.png")), "OLD", "image/gif",
                                                      std::string("\"old\""), now - 2 * storage::kHitLifetime)));
  // The row above is dated two lifetimes back, so it has expired. A 304 carries no image, which
  // means the bytes and the type checked below can only come from that row.
  fake.script("/old.png", {{.status = 304}});
  const auto revalidated = get(url("/old.png"));
  ASSERT_TRUE(revalidated.hit);
  EXPECT_EQ(*revalidated.bytes, "OLD");
  EXPECT_EQ(revalidated.mime_type, "image/gif");
  EXPECT_EQ(fake.journal_for("/old.png").at(0).header("If-None-Match"), "\"old\"");
  // The new expiry is also written in the background, hence the wait. The old row remains readable
  // throughout, so the lambda always has one to look at.
  ASSERT_TRUE(brimlet::rt::testing::eventually([&] { return row(url("/old.png"))->expires_at > now; }));
}

TEST_F(PhotoService, ThePhotoSchemeAnswers) {
  fake.script("/p.png", {{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = "P", .times = 0}});
  const auto answer = [&](const std::string& uri) {
    return rt::testing::run_on(runtime.executor(), protocol::build_response(deps(), uri));
  };
  // The photo's URL is percent-encoded whole, so its colons and slashes cannot be mistaken for
  // parts of the outer URI.
  const std::string encoded = "https%3A%2F%2Flocalhost%3A" + port + "%2Fp.png";
  // The host and path of the photo URI play no part, and parameters other than `u` are skipped.
  const auto image = answer("photo://any/where?x=1&u=" + encoded);
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.body, "P");
  // Compares the complete list, so an additional header or a changed order fails as well.
  EXPECT_EQ(image.headers, (std::vector<std::pair<std::string, std::string>>{{"content-type", "image/png"},
                                                                             {"access-control-allow-origin", "*"}}));
  EXPECT_EQ(answer("photo://other/?%75=" + encoded).status, 200);  // an escaped key is still `u`
  // The first `u` decides even when it is empty, and the key is case-sensitive. `url` is a
  // different key, and a URI without a query or one that cannot be parsed gives 400 too.
  for (const std::string& bad : {std::string("photo://x/?u=&u=") + encoded, std::string("photo://x/?U=") + encoded,
                                 std::string("photo://x/?url=") + encoded, std::string("photo://x/"), std::string("%%")}) {
    const auto refused = answer(bad);
    EXPECT_EQ(refused.status, 400) << bad;
    // The origin header is present on refusals as well, but there is no content type.
    EXPECT_EQ(refused.headers, (std::vector<std::pair<std::string, std::string>>{{"access-control-allow-origin", "*"}}));
  }
  // The request itself is well formed, so a refused photo URL is a miss with 404 and not a 400.
  EXPECT_EQ(answer("photo://x/?u=https%3A%2F%2Felsewhere.example%2Fa.png").status, 404);
  // A stored type that is no header value is never sent.
  ASSERT_TRUE(rt::testing::run_on(runtime.executor(),
                                  storage::upsert_hit(pool, cache_key(url("/evil.png")), "E", "image/png\r\nX: y",
                                                      std::nullopt, storage::now_seconds())));
  // The row is fresh and holds an image, yet its type contains a line break that would start a
  // second header, `X`. The answer is the same 404 as for a miss.
  EXPECT_EQ(answer("photo://x/?u=https%3A%2F%2Flocalhost%3A" + port + "%2Fevil.png").status, 404);
}

}  // namespace
}  // namespace brimlet::photo_cache::service
