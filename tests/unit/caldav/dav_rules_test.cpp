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

// A push's outcome is decided by the answer's status alone (0: no answer came): a 4xx other than 401, 408, 412, 425
// and 429 is refused for good, 412 is the caller's to settle, everything else is tried again later.
TEST(DavRules, PushOutcomeByStatus) {
  // The two flags are not opposites: 200, 207, 304 and 600 have both false, so "not temporary"
  // must not be read as "refused". The values 499, 500, 599 and 600 pin the edges of the ranges.
  const struct {
    int status;
    bool temporary;
    bool refused_for_good;
    // Temporary statuses report 0 here, while 412 reports itself although neither flag is set for
    // it.
    int event_status;  // what the failure event reports
  } cases[] = {
      {0, true, false, 0},       {400, false, true, 400},   {401, true, false, 0},     {403, false, true, 403},
      {404, false, true, 404},   {405, false, true, 405},   {408, true, false, 0},     {409, false, true, 409},
      {410, false, true, 410},   {412, false, false, 412},  {415, false, true, 415},   {422, false, true, 422},
      {423, false, true, 423},   {425, true, false, 0},     {429, true, false, 0},     {499, false, true, 499},
      {500, true, false, 0},     {502, true, false, 0},     {503, true, false, 0},     {599, true, false, 0},
      {200, false, false, 0},    {207, false, false, 0},    {304, false, false, 0},    {600, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(errors::is_temporary(c.status), c.temporary);
    EXPECT_EQ(errors::is_refused_for_good(c.status), c.refused_for_good);
    EXPECT_EQ(errors::push_failure_status(c.status), c.event_status);
  }
}

TEST(DavRules, AFailureFormatsAsItsText) {
  // The text mentions 412 while the status is 500, which shows that the two are independent.
  // Formatting prints the text alone, so a log line carries the status field only if the text
  // repeats it.
  const errors::DavFailure failure{500, "error.network.request_failed: PUT HTTP 500 body=412 Precondition Failed"};
  EXPECT_EQ(fmt::format("[{}]", failure), "[error.network.request_failed: PUT HTTP 500 body=412 Precondition Failed]");
  // Status 0 is the value the push rules above count as temporary, so a timeout built this way is
  // worth another try.
  EXPECT_EQ(errors::no_answer("error.network.dav_timeout: x").status, 0);
}

TEST(DavRules, StatusTexts) {
  EXPECT_EQ(errors::status_text(412), "412 Precondition Failed");
  EXPECT_EQ(errors::status_text(207), "207 Multi-Status");
  // The wording is compared exactly, and 203 has no hyphen here.
  EXPECT_EQ(errors::status_text(203), "203 Non Authoritative Information");
  EXPECT_EQ(errors::status_text(413), "413 Payload Too Large");
  EXPECT_EQ(errors::status_text(422), "422 Unprocessable Entity");
  // A code without a known reason keeps its number in front of a placeholder.
  EXPECT_EQ(errors::status_text(599), "599 <unknown status code>");
}

// A pass whose collections failed tells the status only when every one of them was refused with it.
TEST(DavRules, SeveralFailuresShareAStatusOnlyWhenAllCarryIt) {
  using errors::DavFailure;
  // An empty list gives 0; "all carry it" is not taken as true for no failures.
  EXPECT_EQ(errors::shared_status({}), 0);
  EXPECT_EQ(errors::shared_status({DavFailure{403, "a"}, DavFailure{403, "b"}}), 403);
  EXPECT_EQ(errors::shared_status({DavFailure{403, "a"}, DavFailure{404, "b"}}), 0);
  // A failure without an answer counts as status 0, so it breaks the agreement just as a 404
  // would: 403 and 0 together give 0.
  EXPECT_EQ(errors::shared_status({DavFailure{403, "a"}, errors::no_answer("b")}), 0);
}

// A 401 met on any rung is the ladder's status whatever its last text says; a text that names 401 is no 401.
TEST(DavRules, TheLaddersFailureCarriesA401AsItsStatus) {
  // Only the flag decides the status. The text says "HTTP 401", but with false it stays unmarked
  // and the status is 0.
  const auto plain = client::ladder_failure("error.network.caldav_connect_failed: HTTP 401 Unauthorized", false);
  EXPECT_EQ(plain, (errors::DavFailure{0, "error.network.caldav_connect_failed: HTTP 401 Unauthorized"}));
  const auto marked = client::ladder_failure("error.network.caldav_connect_failed: x", true);
  // With the flag set, the original text comes first and the bracketed marker is appended. The
  // marker is compared byte for byte, Korean words included, so rewording it in the client means
  // changing it here too.
  EXPECT_EQ(marked, (errors::DavFailure{
                        401, "error.network.caldav_connect_failed: x [HTTP 후보 401 Unauthorized — 전 후보 소진]"}));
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
    // The base is wrapped in a std::string because two C strings cannot be joined with +.
    SCOPED_TRACE(std::string(c.base) + " + " + c.href);
    EXPECT_EQ(client::resolve_full_url(c.base, c.href), c.expected);
  }
}

TEST(DavRules, AMoveDestinationWritesTheEscapedAtOfItsPathPlainly) {
  struct Case {
    const char* url;
    const char* expected;
  };
  // Only %40 inside the path is rewritten, and in a single pass: %2540 is an escaped percent sign
  // followed by 40, and turning it into an @ would name another resource. An escape in the user
  // part before the host stays, and a bare path without a host is accepted.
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
  // Scheme and host compare without regard to case, and a missing port is filled in from the
  // scheme: 443 for https, 80 for http. That is why :80 on https is a different origin below.
  EXPECT_TRUE(client::origin_equal("HTTPS://H.example:443", "https://h.example"));
  EXPECT_TRUE(client::origin_equal("http://h.example:80", "http://h.example"));
  EXPECT_FALSE(client::origin_equal("https://h.example:80", "https://h.example"));
  EXPECT_EQ(client::append_query("https://h/x", "a=1"), "https://h/x?a=1");
  // The separator depends on the URL: "?" starts a query, "&" extends one already there.
  EXPECT_EQ(client::append_query("https://h/x?b=2", "a=1"), "https://h/x?b=2&a=1");
  EXPECT_EQ(client::escape_xml_text("a<b&c>'\""), "a&lt;b&amp;c&gt;'\"");
  // The attribute form differs from the text form just in the double quote. The apostrophe stays
  // plain in both, so an attribute built with it has to be enclosed in double quotes.
  EXPECT_EQ(client::escape_xml_attr("a<b&c>'\""), "a&lt;b&amp;c&gt;'&quot;");
}

TEST(DavRules, HostlessPathsAndKeys) {
  struct Case {
    const char* text;
    const char* path;
    const char* key;
  };
  // The path keeps its trailing slash and the key drops it, so /cal/work/ and /cal/work share one
  // key; the root keeps a single slash. Query and fragment belong to neither. In an absolute URL,
  // dot segments are resolved and a space is escaped: /a/../b/c d gives /b/c%20d. Trimming covers
  // spaces outside ASCII too, as in the last row.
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
  // Duplicates are found by key, and the first spelling wins: /cal/a is dropped because /cal/a/
  // came before it. Entries with an empty path are left out.
  const std::vector<std::string> list{"https://h.example/cal/a/", "/cal/a", "", "?q", "/cal/b"};
  EXPECT_EQ(dav_path::to_dav_path_list(list), (std::vector<std::string>{"/cal/a/", "/cal/b"}));
}

TEST(DavRules, AuthorizationForms) {
  // Basic encodes user, colon and password as UTF-8 bytes. The colon inside the password needs no
  // escape, because the receiver splits at the first one.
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
  // The address is trimmed, and the port is written only when it is a JSON integer other than 0
  // and 443. A port given as a string or a fraction is ignored, and the address still counts. A
  // blank or non-string address, a key that holds no object, another service's key or invalid JSON
  // gives no URL.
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
  // The remembered URLs outlive a single test, so they are cleared before and after to keep tests
  // independent of their order.
  client::testing::forget_dav_base_urls();
  client::remember_dav_base_url("Alice@Example.com", "AppCalDAVConfiguration", "https://dav.example.com");
  EXPECT_EQ(client::last_good_dav_base_url("alice@example.COM", "AppCalDAVConfiguration"), "https://dav.example.com");
  // The configuration key is part of the lookup, so a URL learned for one service is not offered
  // to the other.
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
  // The PEM framing is valid but the body is not a certificate: the block is counted as an error
  // and adds no root.
  const std::string pem = "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(parse_pem_roots(pem).count, 0u);
  EXPECT_EQ(parse_pem_roots(pem).errors.size(), 1u);

  // The cache reads this variable through the loader, so the test moves time forward without
  // sleeping. The variables captured by reference are declared before the cache and therefore
  // outlive it.
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(10));
  int native_loads = 0;
  std::size_t native_count = 0;
  RootLoaders loaders;
  loaders.native = [&] {
    ++native_loads;
    LoadedRoots r;
    r.count = native_count;
    // The text carries the number of the load, which lets the checks below tell a cached set from
    // a fresh one.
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

  // No time has passed, yet the store is asked again: an empty result is not kept for the 30
  // minutes. This is the second load, hence native-2.
  native_count = 3;
  auto loaded = cache.choose();
  EXPECT_EQ(loaded.source, RootsSource::Native);
  EXPECT_EQ(loaded.pem, "native-2");
  now += std::chrono::seconds(1799);
  EXPECT_EQ(cache.choose().pem, "native-2");  // from the cache, not loaded again
  EXPECT_EQ(native_loads, 2);

  // The set expires at exactly 1800 seconds, one second after the check above. The third load
  // finds nothing, so the set from the second is served.
  now += std::chrono::seconds(1);
  native_count = 0;
  auto last_good = cache.choose();
  EXPECT_EQ(last_good.source, RootsSource::LastGoodNative);
  EXPECT_EQ(last_good.pem, "native-2");
  // Serving the last good set does not start a new 30 minutes, so this call makes the fourth load
  // with the clock unchanged.
  cache.choose();  // the store is asked again at the next creation
  EXPECT_EQ(native_loads, 4);
}

}  // namespace
}  // namespace brimlet::caldav::client
