// The photo client against a scripted HTTPS host: how each answer is classified (statuses, error documents, the
// 5 MiB limit announced and streamed, empty and cut bodies), the logo service's access header sent to the logo
// host only, redirects that leave https or the allowlist not followed, and a host whose answers are private (or
// turn private at connect time) never contacted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "photo_cache/client.h"
#include "rt/runtime.h"
#include "support/fake_zeph.h"
#include "support/scripted_resolver.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::photo_cache::client {
namespace {

using brimlet::testing::FakeAnswer;
using brimlet::testing::FakeZeph;
using brimlet::testing::ScriptedResolver;

// Lets a failed comparison print names instead of numbers. The "?" after the switch equals none of
// the expected names, so a kind missing from the switch fails its row.
const char* outcome_name(OutcomeKind kind) {
  switch (kind) {
    case OutcomeKind::Fresh: return "Fresh";
    case OutcomeKind::NotModified: return "NotModified";
    case OutcomeKind::NotFound: return "NotFound";
    case OutcomeKind::Transient: return "Transient";
  }
  return "?";
}

const std::string kKey(64, 'a');

// Each test gets its own host, runtime and resolver, so its journal holds that test's requests
// alone.
class PhotoClientHost : public ::testing::Test {
 protected:
  // The port is the text after the last colon, because the scheme has a colon too: an origin
  // ending in ":4443" gives "4443". `fake` is declared before `port` and so is ready here. The
  // certificate variable is process-wide and overwritten by each fixture, and it has to be set
  // before a client connects.
  PhotoClientHost() : port(fake.origin().substr(fake.origin().rfind(':') + 1)) {
    ::setenv("SSL_CERT_FILE", fake.ca_file().c_str(), 1);
    dns->script("localhost", {{"203.0.113.20"}});
  }
  PhotoClient make(const std::string& logo_base) {
    ClientSetup setup;
    // The list names hosts without ports, so the fake's changing port plays no part in it.
    setup.allowlist = std::make_shared<const Allowlist>(Allowlist{"localhost", "photos.example"});
    setup.logo_base = logo_base;
    setup.logo_key = kKey;
    setup.dns = dns;
    // The resolver hands out addresses from a documentation range, which count as public, and this
    // hook turns them into loopback for the connection. It has to act after the address check,
    // since a loopback address would be refused there.
    setup.reroute_for_tests = [](const platform::net::IpAddress& ip) {
      return ip.to_string().starts_with("203.0.113.") ? platform::net::IpAddress::v4(127, 0, 0, 1) : ip;
    };
    return PhotoClient(setup);
  }
  // Goes through the name localhost, so each fetch passes both the allowlist and the scripted
  // resolver. Blocks until the outcome is known.
  FetchOutcome get(const PhotoClient& client, const std::string& path, std::optional<std::string> etag = {}) {
    return rt::testing::run_on(runtime.executor(), client.fetch("https://localhost:" + port + path, etag));
  }

  FakeZeph fake;
  rt::Runtime runtime{2};
  std::shared_ptr<ScriptedResolver> dns = std::make_shared<ScriptedResolver>();
  std::string port;
};

TEST_F(PhotoClientHost, EachAnswerIsClassified) {
  // The logo base is a different host, which is what the check for a missing `crauth` at the end
  // of this test relies on.
  const auto client = make("https://logo.elsewhere.example");
  // Left out of the table below and fetched once, near the end. Two of the redirects point here,
  // so following either would add a request to this path's journal.
  fake.script("/fresh", {{.status = 200, .headers = {{"Content-Type", "Image/PNG"}, {"ETag", "\"v1\""}}, .body = "img"}});
  // `file-content-type` outranks `Content-Type`: this answer is Fresh although its ordinary type
  // says JSON.
  fake.script("/typed", {{.status = 200, .headers = {{"file-content-type", "image/png"}, {"Content-Type", "application/json"}},
                          .body = "img"}});
  // A JSON type marks an error document even with status 200; letter case and the charset
  // parameter make no difference.
  fake.script("/error-doc", {{.status = 200, .headers = {{"file-content-type", "Application/JSON; charset=utf-8"}},
                              .body = "{}"}});
  fake.script("/304", {{.status = 304}});
  fake.script("/204", {{.status = 204}});
  // An empty 200 is classed with 204 and 304 as NotModified, not as a photo of zero bytes.
  fake.script("/empty", {{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = ""}});
  fake.script("/429", {{.status = 429, .body = "slow down"}});
  fake.script("/503", {{.status = 503, .body = "down"}});
  fake.script("/404", {{.status = 404, .body = "no"}});
  fake.script("/403", {{.status = 403, .body = "no"}});
  // The limit is inclusive: exactly `kMaxPhotoBytes` is Fresh, one byte more is NotFound.
  fake.script("/limit", {{.status = 200, .headers = {{"Content-Type", "image/jpeg"}}, .body_size = kMaxPhotoBytes}});
  fake.script("/over", {{.status = 200, .headers = {{"Content-Type", "image/jpeg"}}, .body_size = kMaxPhotoBytes + 1}});
  // A chunked answer announces no length, so the excess can only be noticed while the body is
  // being read.
  fake.script("/over-chunked", {{.status = 200, .headers = {{"Content-Type", "image/jpeg"}},
                                 .body_size = kMaxPhotoBytes + 1, .chunked = true}});
  // The connection ends after 3000 of 8000 bytes. That must come out as Transient, or a partial
  // image would pass for a whole one.
  fake.script("/cut", {{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = std::string(8000, 'p'),
                        .truncate_after = 3000}});
  // Each redirect breaks one rule: the first leaves https, the second names a host off the list,
  // and the third reaches this very server but by an address that is not on the list.
  fake.script("/to-http", {{.status = 302, .redirect = "http://localhost:" + port + "/fresh"}});
  fake.script("/to-outside", {{.status = 302, .redirect = "https://outside.example/x"}});
  fake.script("/to-local", {{.status = 302, .redirect = "https://127.0.0.1:" + port + "/fresh"}});
  struct Row {
    const char* path;
    const char* kind;
  };
  for (const Row& row : {Row{"/typed", "Fresh"}, Row{"/error-doc", "NotFound"}, Row{"/304", "NotModified"},
                         Row{"/204", "NotModified"}, Row{"/empty", "NotModified"}, Row{"/429", "Transient"},
                         Row{"/503", "Transient"}, Row{"/404", "NotFound"}, Row{"/403", "NotFound"},
                         Row{"/limit", "Fresh"}, Row{"/over", "NotFound"}, Row{"/over-chunked", "NotFound"},
                         Row{"/cut", "Transient"}, Row{"/to-http", "NotFound"}, Row{"/to-outside", "NotFound"},
                         Row{"/to-local", "NotFound"}}) {
    EXPECT_STREQ(outcome_name(get(client, row.path).kind), row.kind) << row.path;
  }
  // A body is kept as it was read, and the memory cache weighs it by its size: it holds no room beyond its bytes,
  // whether its length was announced or not.
  fake.script("/large", {{.status = 200, .headers = {{"Content-Type", "image/jpeg"}}, .body_size = kMaxPhotoBytes - 7}});
  // Seven bytes below the limit, so a buffer reserved at the full limit would show a capacity
  // larger than its size.
  fake.script("/large-chunked", {{.status = 200, .headers = {{"Content-Type", "image/jpeg"}},
                                  .body_size = kMaxPhotoBytes - 7, .chunked = true}});
  for (const char* path : {"/large", "/large-chunked"}) {
    const auto large = get(client, path);
    ASSERT_EQ(large.bytes.size(), kMaxPhotoBytes - 7) << path;
    EXPECT_EQ(large.bytes.capacity(), large.bytes.size()) << path;
  }
  // The caller's validator "v0" goes out with the request, while the outcome carries the "v1" of
  // the answer.
  const auto fresh = get(client, "/fresh", std::string("\"v0\""));
  ASSERT_EQ(fresh.kind, OutcomeKind::Fresh);
  EXPECT_EQ(fresh.bytes, "img");
  // The type is passed on in the letter case the host used; the JSON test above ignores case
  // without rewriting the value.
  EXPECT_EQ(fresh.mime_type, "Image/PNG");
  EXPECT_EQ(fresh.etag, "\"v1\"");
  EXPECT_EQ(get(client, "/typed").mime_type, std::nullopt);  // the script answered once: a 404 now
  const auto requests = fake.journal_for("/fresh");
  ASSERT_EQ(requests.size(), 1u);  // the redirect to http was never followed
  EXPECT_EQ(requests[0].header("If-None-Match"), "\"v0\"");
  for (const auto& r : fake.journal()) EXPECT_FALSE(r.header("crauth")) << r.path;
}

TEST_F(PhotoClientHost, TheAccessHeaderGoesToTheLogoHostOnly) {
  // `times = 0` keeps the answer available for repeated requests, as both clients ask for the same
  // path.
  fake.script("/logo.png", {{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = "logo", .times = 0}});
  // The upper-case host checks that the logo host is matched without regard to letter case.
  const auto logo_client = make("https://LOCALHOST:" + port);
  EXPECT_EQ(get(logo_client, "/logo.png").kind, OutcomeKind::Fresh);
  const auto other_client = make("https://logo.elsewhere.example");
  EXPECT_EQ(get(other_client, "/logo.png").kind, OutcomeKind::Fresh);
  const auto requests = fake.journal_for("/logo.png");
  ASSERT_EQ(requests.size(), 2u);
  // The fetches ran one after the other, so the first entry belongs to the client whose logo base
  // is this host.
  EXPECT_EQ(requests[0].header("crauth"), kKey);
  EXPECT_FALSE(requests[1].header("crauth"));
}

TEST_F(PhotoClientHost, AHostWithAPrivateAnswerIsNeverContacted) {
  fake.script("/p.png", {{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = "p", .times = 0}});
  const auto client = make("https://logo.elsewhere.example");
  // One private address spoils an answer even beside a public one. The next two cases are loopback
  // written as an IPv4-mapped IPv6 address and a link-local address; in the last, the name has no
  // answer at all.
  for (const std::vector<std::vector<std::string>>& answers :
       {std::vector<std::vector<std::string>>{{"203.0.113.20", "10.0.0.5"}},
        std::vector<std::vector<std::string>>{{"::ffff:127.0.0.1"}}, std::vector<std::vector<std::string>>{{"fe80::1"}},
        std::vector<std::vector<std::string>>{}}) {
    dns->script("localhost", answers);
    EXPECT_EQ(get(client, "/p.png").kind, OutcomeKind::Transient);
  }
  // Transient alone could also mean a failed connection; the empty journal shows that no request
  // reached the host.
  EXPECT_TRUE(fake.journal().empty());
  // Public answers only: contacted.
  dns->script("localhost", {{"203.0.113.20"}});
  // The same client and path now succeed, so the failures above came from the addresses, and a
  // refusal does not stick to the host.
  EXPECT_EQ(get(client, "/p.png").kind, OutcomeKind::Fresh);
}

}  // namespace
}  // namespace brimlet::photo_cache::client
