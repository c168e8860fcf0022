// The pure rules of the DAV client: which failures are worth retrying, status texts, the 401 marker, where an href
// may send credentials, host-less paths and their keys, body escapes, Authorization forms and base URLs from
// app configurations.
#include <gtest/gtest.h>

#include "caldav/client/credentials.h"
#include "caldav/client/roots.h"
#include "caldav/client/unauthorized.h"
#include "caldav/client/urls.h"
#include "caldav/dav_path.h"
#include "caldav/errors.h"

namespace brimlet::caldav {
namespace {

TEST(DavRules, TransportFailureTable) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"error.network.request_failed: PUT 412 Precondition Failed (resource already exists)", false},
      {"error.network.request_failed: PUT HTTP 503 Service Unavailable url=x body=", true},
      {"error.network.request_failed: DELETE HTTP 404 Not Found", false},
      {"error.network.request_failed: HEAD HTTP 502 Bad Gateway url=x", true},
      {"error.network.dav_timeout: caldav principal (120s)", true},  // 120 follows "(": not standalone
      {"Connection RESET by peer", true},
      {"", false},
      {"error.network.request_failed: couldn't connect", true},
      {"HTTP 4040 weird", false},               // four digits are not a status
      {"x 399 then 404 done", false},           // 399 passed over, 404 decides
      {"x 600 then 500 done", true},            // 600 passed over, 500 decides
      {"a401 not standalone", false},
      {"dns error: failed to lookup address", true},
      {"error.network.response_parse_failed: principal URL not found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(errors::is_transport_failure(c.text), c.expected);
  }
}

// Only an answer the same bytes would get again is final; a body quoting a status decides nothing.
TEST(DavRules, RefusalsForGood) {
  const struct {
    const char* text;
    int status;
  } cases[] = {
      {"error.network.request_failed: PUT HTTP 400 Bad Request url=https://h/x.ics body=no", 400},
      {"error.network.request_failed: PUT HTTP 415 Unsupported Media Type url=u", 415},
      {"error.network.request_failed: PUT HTTP 422 Unprocessable Entity url=u", 422},
      {"error.network.request_failed: PUT HTTP 404 Not Found url=u", 404},
      {"error.network.request_failed: PUT HTTP 401 Unauthorized url=u", 0},
      {"error.network.request_failed: PUT HTTP 403 Forbidden url=u", 403},
      {"error.network.request_failed: PUT HTTP 408 Request Timeout url=u", 0},
      {"error.network.request_failed: PUT HTTP 409 Conflict url=u", 409},
      {"error.network.request_failed: PUT HTTP 412 Precondition Failed url=u", 0},
      {"error.network.request_failed: PUT HTTP 423 Locked url=u", 423},
      {"error.network.request_failed: PUT HTTP 425 Too Early url=u", 0},
      {"error.network.request_failed: PUT HTTP 429 Too Many Requests url=u", 0},
      {"error.network.request_failed: PUT HTTP 503 Service Unavailable url=u body=HTTP 400 Bad Request", 0},
      {"error.network.request_failed: PUT HTTP 4000 url=u", 0},
      {"error.network.dav_timeout: PUT url=u body=400 Bad Request", 0},
      {"error.network.request_failed: Connection refused", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(errors::refused_for_good_status(c.text), c.status);
  }
  EXPECT_EQ(errors::push_failure_status("error.network.request_failed: PUT HTTP 412 Precondition Failed url=u"), 412);
  EXPECT_EQ(errors::push_failure_status("error.network.request_failed: PUT HTTP 400 Bad Request url=u"), 400);
}

TEST(DavRules, TheAnswersStatusIsTheNumberAfterHttp) {
  const struct {
    const char* text;
    int status;
  } cases[] = {
      {"error.network.request_failed: REPORT HTTP 503 Service Unavailable", 503},
      {"error.network.request_failed: REPORT HTTP 500", 500},
      {"error.network.request_failed: PUT HTTP 412 Precondition Failed url=u", 412},
      {"error.network.request_failed: REPORT HTTP 5031", 0},
      {"error.network.request_failed: REPORT HTTP 50", 0},
      {"error.network.response_parse_failed: REPORT multistatus XML 500 lines", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(errors::answer_status(c.text), c.status);
  }
}

TEST(DavRules, StatusTexts) {
  EXPECT_EQ(errors::status_text(412), "412 Precondition Failed");
  EXPECT_EQ(errors::status_text(207), "207 Multi-Status");
  EXPECT_EQ(errors::status_text(203), "203 Non Authoritative Information");
  EXPECT_EQ(errors::status_text(413), "413 Payload Too Large");
  EXPECT_EQ(errors::status_text(422), "422 Unprocessable Entity");
  EXPECT_EQ(errors::status_text(599), "599 <unknown status code>");
}

TEST(DavRules, UnauthorizedMarker) {
  EXPECT_TRUE(client::is_unauthorized_error("error.network.request_failed: PROPFIND HTTP 401 UNAUTHORIZED"));
  EXPECT_FALSE(client::is_unauthorized_error("error.network.request_failed: 403 Forbidden"));
  const auto plain = client::surface_unauthorized("error.network.caldav_connect_failed: x", false);
  EXPECT_EQ(plain, "error.network.caldav_connect_failed: x");
  EXPECT_FALSE(client::is_unauthorized_error(plain));
  const auto marked = client::surface_unauthorized("error.network.caldav_connect_failed: x", true);
  EXPECT_EQ(marked, "error.network.caldav_connect_failed: x [HTTP 후보 401 Unauthorized — 전 후보 소진]");
  EXPECT_TRUE(client::is_unauthorized_error(marked));
}

TEST(DavRules, ResolveFullUrlNeverLeavesTheBaseOrigin) {
  struct Case {
    const char* base;
    const char* href;
    const char* expected;
  };
  const Case cases[] = {
      {"https://dav.example.com", "/cal/a.ics", "https://dav.example.com/cal/a.ics"},
      {"https://dav.example.com//", "/cal/a.ics", "https://dav.example.com/cal/a.ics"},
      {"https://dav.example.com", "cal/a.ics", "https://dav.example.comcal/a.ics"},  // no "/" is inserted
      {"https://dav.example.com", "https://DAV.example.com:443/cal/", "https://DAV.example.com:443/cal/"},
      {"https://dav.example.com", "https://evil.example.net/cal/x.ics?a=1#f", "https://dav.example.com/cal/x.ics?a=1#f"},
      {"https://dav.example.com:8443", "https://dav.example.com/cal/", "https://dav.example.com:8443/cal/"},
      {"https://dav.example.com", "http://dav.example.com/cal/", "https://dav.example.com/cal/"},
      {"https://dav.example.com", "https://evil.example.net", "https://dav.example.com"},
      {"not a url", "https://evil.example.net/x", "https://evil.example.net/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.href);
    EXPECT_EQ(client::resolve_full_url(c.base, c.href), c.expected);
  }
}

TEST(DavRules, AMoveDestinationWritesTheEscapedAtOfItsPathPlainly) {
  struct Case {
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"https://dav.test/a%40b.test/home/x.ics", "https://dav.test/a@b.test/home/x.ics"},
      {"https://dav.test:8443/a%40b/c%40d/x.ics", "https://dav.test:8443/a@b/c@d/x.ics"},
      {"https://dav.test/a%2540b/x%20y.ics", "https://dav.test/a%2540b/x%20y.ics"},  // other escapes stay
      {"https://dav.test/a%4/x%4", "https://dav.test/a%4/x%4"},                      // cut-short escapes stay
      {"https://dav.test/x.ics?to=a%40b#f%40", "https://dav.test/x.ics?to=a%40b#f%40"},  // query and fragment stay
      {"https://us%40er@dav.test/a%40b/", "https://us%40er@dav.test/a@b/"},
      {"/a%40b/x.ics", "/a@b/x.ics"},
  };
  for (const auto& c : cases) EXPECT_EQ(client::move_destination(c.url), c.expected) << c.url;
}

TEST(DavRules, OriginsQueriesAndEscapes) {
  EXPECT_EQ(client::scheme_host("https://h.example/x/y"), "https://h.example");
  EXPECT_EQ(client::scheme_host("https://h.example?q=/x"), "https://h.example?q=");
  EXPECT_EQ(client::scheme_host("ftp://h"), std::nullopt);
  EXPECT_TRUE(client::origin_equal("HTTPS://H.example:443", "https://h.example"));
  EXPECT_TRUE(client::origin_equal("http://h.example:80", "http://h.example"));
  EXPECT_FALSE(client::origin_equal("https://h.example:80", "https://h.example"));
  EXPECT_EQ(client::append_query("https://h/x", "a=1"), "https://h/x?a=1");
  EXPECT_EQ(client::append_query("https://h/x?b=2", "a=1"), "https://h/x?b=2&a=1");
  EXPECT_EQ(client::escape_xml_text("a<b&c>'\""), "a&lt;b&amp;c&gt;'\"");
  EXPECT_EQ(client::escape_xml_attr("a<b&c>'\""), "a&lt;b&amp;c&gt;'&quot;");
}

TEST(DavRules, HostlessPathsAndKeys) {
  struct Case {
    const char* text;
    const char* path;
    const char* key;
  };
  const Case cases[] = {
      {"https://h.example/cal/work/?x=1#f", "/cal/work/", "/cal/work"},
      {"  /cal/work/  ", "/cal/work/", "/cal/work"},
      {"/cal/work?x=1#f", "/cal/work", "/cal/work"},
      {"?x=1", "", ""},
      {"", "", ""},
      {"/", "/", "/"},
      {"//", "//", "/"},
      {"HTTPS://h.example/a/../b/c d", "/b/c%20d", "/b/c%20d"},
      {"\xC2\xA0/cal/\xE3\x80\x80", "/cal/", "/cal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dav_path::to_dav_path(c.text), c.path);
    EXPECT_EQ(dav_path::dav_key(c.text), c.key);
  }
  const std::vector<std::string> list{"https://h.example/cal/a/", "/cal/a", "", "?q", "/cal/b"};
  EXPECT_EQ(dav_path::to_dav_path_list(list), (std::vector<std::string>{"/cal/a/", "/cal/b"}));
}

TEST(DavRules, AuthorizationForms) {
  EXPECT_EQ(client::authorization_header("alice@example.com", client::BasicAuth{"p\xC3\xA4ss:w"}),
            "Basic YWxpY2VAZXhhbXBsZS5jb206cMOkc3M6dw==");
  EXPECT_EQ(client::authorization_header("alice@example.com", client::OAuthAuth{"tok"}),
            "XOAUTH2 dXNlcj1hbGljZUBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB0b2sBAQ==");
}

TEST(DavRules, BaseUrlFromAppConfig) {
  constexpr const char* kKey = "AppCalDAVConfiguration";
  struct Case {
    const char* json;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"AppCalDAVConfiguration":{"ServerAddress":" dav.example.com ","ServerPort":8443}})",
       "https://dav.example.com:8443"},
      {R"({"AppCalDAVConfiguration":{"ServerAddress":"dav.example.com","ServerPort":443}})", "https://dav.example.com"},
      {R"({"AppCalDAVConfiguration":{"ServerAddress":"dav.example.com","ServerPort":0}})", "https://dav.example.com"},
      {R"({"AppCalDAVConfiguration":{"ServerAddress":"dav.example.com","ServerPort":"8443"}})",
       "https://dav.example.com"},
      {R"({"AppCalDAVConfiguration":{"ServerAddress":"dav.example.com","ServerPort":8443.5}})",
       "https://dav.example.com"},
      {R"({"AppCalDAVConfiguration":{"ServerAddress":"   "}})", std::nullopt},
      {R"({"AppCalDAVConfiguration":{"ServerAddress":5}})", std::nullopt},
      {R"({"AppCalDAVConfiguration":"dav.example.com"})", std::nullopt},
      {R"({"AppCardDAVConfiguration":{"ServerAddress":"dav.example.com"}})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(client::base_url_from_app_config(c.json, kKey), c.expected);
  }
}

TEST(DavRules, RememberedBaseUrlsIgnoreTheEmailsCase) {
  client::testing::forget_dav_base_urls();
  client::remember_dav_base_url("Alice@Example.com", "AppCalDAVConfiguration", "https://dav.example.com");
  EXPECT_EQ(client::last_good_dav_base_url("alice@example.COM", "AppCalDAVConfiguration"), "https://dav.example.com");
  EXPECT_EQ(client::last_good_dav_base_url("alice@example.com", "AppCardDAVConfiguration"), std::nullopt);
  client::testing::forget_dav_base_urls();
}

}  // namespace
}  // namespace brimlet::caldav

namespace brimlet::caldav::client {
namespace {

// The discovery service's roots: the OS store once per 30 minutes, the last good set while the store yields
// nothing, the built-in list only when nothing was ever loaded.
TEST(DavRoots, CacheAndFallbacks) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(parse_pem_roots(pem).count, 0u);
  EXPECT_EQ(parse_pem_roots(pem).errors.size(), 1u);

  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(10));
  int native_loads = 0;
  std::size_t native_count = 0;
  RootLoaders loaders;
  loaders.native = [&] {
    ++native_loads;
    LoadedRoots r;
    r.count = native_count;
    r.pem = native_count ? "native-" + std::to_string(native_loads) : "";
    return r;
  };
  loaders.built_in = [] { return LoadedRoots{"built-in", 136, {}}; };
  loaders.now = [&] { return now; };
  RootsCache cache(loaders);

  auto first = cache.choose();  // nothing in the store, nothing cached
  EXPECT_EQ(first.source, RootsSource::BuiltInRoots);
  EXPECT_EQ(first.pem, "built-in");
  EXPECT_TRUE(cache.fallback_reported());

  native_count = 3;
  auto loaded = cache.choose();
  EXPECT_EQ(loaded.source, RootsSource::Native);
  EXPECT_EQ(loaded.pem, "native-2");
  now += std::chrono::seconds(1799);
  EXPECT_EQ(cache.choose().pem, "native-2");  // from the cache, not loaded again
  EXPECT_EQ(native_loads, 2);

  now += std::chrono::seconds(1);
  native_count = 0;
  auto last_good = cache.choose();
  EXPECT_EQ(last_good.source, RootsSource::LastGoodNative);
  EXPECT_EQ(last_good.pem, "native-2");
  cache.choose();  // the store is asked again at the next creation
  EXPECT_EQ(native_loads, 4);
}

}  // namespace
}  // namespace brimlet::caldav::client
