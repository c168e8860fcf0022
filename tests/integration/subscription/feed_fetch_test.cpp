// The feed fetcher over the network: validators and 304, answers that are not feeds or too large (declared, streamed
// or decompressed), gzip with and without its header, a body cut short, redirect chains, loops and their limit,
// and the address guard on every hop: a private target in any spelling, a name resolving to loopback (alone or
// beside a public address), a redirect to any of them, and a name re-pointed between two fetches. The fake's
// journal is the trap: a refused target must never be asked.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "rt/runtime.h"
#include "subscription/fetch_error_map.h"
#include "subscription/ics_fetcher.h"
#include "support/fake_zeph.h"
#include "support/process_memory.h"
#include "support/scripted_resolver.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::subscription::ics_fetcher {
namespace {

using brimlet::testing::FakeAnswer;
using brimlet::testing::FakeZeph;
using brimlet::testing::ScriptedResolver;

// gzip of `size` copies of `fill`, deflated in pieces so that a large bomb never exists uncompressed.
std::string fetchtest_gzip_of(std::string_view prefix, std::size_t size, char fill) {
  // Zeroed fields matter here: with null zalloc, zfree and opaque, deflateInit2 falls back to
  // zlib's own allocator.
  z_stream zs{};
  // Window bits of 31 are 15, the largest window, plus 16, which asks zlib for a gzip header and
  // trailer instead of the zlib wrapper. The fetch tests rely on that gzip signature.
  deflateInit2(&zs, 6, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  std::string piece(1 << 20, fill);
  std::array<unsigned char, 1 << 16> buffer{};
  // Feeds one piece of input to the shared stream and appends whatever it yields to `out`. The
  // stream state lives across calls, so prefix and filling end up in a single gzip member.
  auto pump = [&](const std::string_view in, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    // A full buffer means deflate may hold more output, so it is called again with a fresh one.
    // Stopping earlier would drop compressed bytes, or part of the trailer under Z_FINISH.
    do {
      zs.next_out = buffer.data();
      zs.avail_out = buffer.size();
      deflate(&zs, flush);
      out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  };
  pump(prefix, Z_NO_FLUSH);
  // With `size` 0 the loop is skipped and the member holds the prefix alone, which is how a plain
  // feed is compressed. Otherwise the last round takes only what remains of `size`.
  for (std::size_t done = 0; done < size;) {
    const std::size_t take = std::min(piece.size(), size - done);
    pump(std::string_view(piece).substr(0, take), Z_NO_FLUSH);
    done += take;
  }
  // No input is left, but only Z_FINISH makes deflate emit its final block and the checksum and
  // length trailer.
  pump({}, Z_FINISH);
  deflateEnd(&zs);
  return out;
}

// The calendar name is folded as iCalendar allows: a line break followed by one space continues
// the line, so "Te" and "am" must be read back as "Team".
const std::string kFeed =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nX-WR-CALNAME:Te\r\n am\r\nX-WR-TIMEZONE:Asia/Seoul\r\n"
    "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20260105T093000Z\r\nSUMMARY:Standup\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// Each test gets its own fake server, resolver and fetcher, so scripts and journal entries do not
// carry over from one test to the next. Test URLs use made-up host names; the resolver turns them
// into addresses and the reroute hook then leads the public ones to the fake.
class FeedFetch : public ::testing::Test {
 protected:
  // The origin ends in ":<port>", so the text after the last colon is the port. The initializer
  // reads `fake`, which therefore has to stay declared before `port`.
  FeedFetch() : port(fake.plain_origin().substr(fake.plain_origin().rfind(':') + 1)) {
    dns->script("feeds.test", {{"198.51.100.7"}});
    dns->script("mirror.test", {{"198.51.100.8", "2001:db8::7"}});
    dns->script("loopback.test", {{"127.0.0.1"}});
    // One public and one loopback address in the same answer: a check that looked only at the
    // first would let this name through.
    dns->script("mixed.test", {{"198.51.100.7", "127.0.0.1"}});
    dns->script("mixed6.test", {{"2001:db8::7", "::1"}});
    dns->script("ztna.test", {{"100.64.0.1"}});
    // Two answers, given in turn: the first lookup yields the public address, the next one
    // loopback.
    dns->script("rebind.test", {{"198.51.100.7"}, {"127.0.0.1"}});
  }
  // Blocks until the fetch ends. The result has two layers: the outer one is an error or an
  // answer, the inner one is empty for a 304 and holds the feed otherwise.
  FetchOutcome fetch(const std::string& url, std::optional<std::string> etag = {},
                     std::optional<std::string> last_modified = {}) {
    return rt::testing::run_on(runtime.executor(), fetcher.fetch_conditional(url, etag, last_modified));
  }
  std::string url(const std::string& host, const std::string& path) { return "http://" + host + ":" + port + path; }
  // The outcome as one comparable text: "ok <len>", "not-modified" or the mapped error's detail.
  std::string outcome(const std::string& target) {
    auto got = fetch(target);
    // The detail comes from the manager's error mapping, so the expected texts in these tests
    // check that mapping as well as the fetcher.
    if (!got) return manager::map_fetch_error(got.error()).detail.value_or("");
    if (!got->has_value()) return "not-modified";
    return "ok " + std::to_string((*got)->ics_text.size());
  }

  FakeZeph fake;
  rt::Runtime runtime{2};
  std::shared_ptr<ScriptedResolver> dns = std::make_shared<ScriptedResolver>();
  std::string port;
  IcsFetcher fetcher{FetcherSetup{.resolver = dns, .reroute_for_tests = [](const platform::net::IpAddress& ip) {
                                    const auto text = ip.to_string();
                                    return text.starts_with("198.51.100.") || text.starts_with("2001:db8:")
                                               ? platform::net::IpAddress::v4(127, 0, 0, 1)
                                               : ip;
                                  }}};
};

// The three scripted answers are used up in order by the three fetches below: a full feed, a 304
// to a request with validators, and a 304 to a request without them.
TEST_F(FeedFetch, AFeedComesWithItsNameZoneAndValidatorsAndA304OnlyCountsAfterValidators) {
  fake.script("/s3cr3t/team.ics",
              {{.status = 200,
                .headers = {{"Content-Type", "text/calendar; charset=utf-8"},
                            {"ETag", "\"v1\""},
                            {"Last-Modified", "Mon, 05 Jan 2026 09:30:00 GMT"}},
                .body = kFeed},
               {.status = 304, .headers = {{"ETag", "\"v1\""}}, .body = ""},
               {.status = 304, .body = ""}});
  auto first = fetch(url("feeds.test", "/s3cr3t/team.ics"));
  ASSERT_TRUE(first.has_value()) << first.error().kind_name() << " " << first.error().text;
  ASSERT_TRUE(first->has_value());
  const FetchResult& r = **first;
  EXPECT_EQ(r.ics_text, kFeed);
  EXPECT_EQ(r.calname, std::optional<std::string>("Team"));
  EXPECT_EQ(r.timezone, std::optional<std::string>("Asia/Seoul"));
  EXPECT_EQ(r.etag, std::optional<std::string>("\"v1\""));
  EXPECT_EQ(r.last_modified, std::optional<std::string>("Mon, 05 Jan 2026 09:30:00 GMT"));

  auto again = fetch(url("feeds.test", "/s3cr3t/team.ics"), "\"v1\"", "Mon, 05 Jan 2026 09:30:00 GMT");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  // No validators are sent this time, so there is no earlier copy a 304 could refer to, and it has
  // to surface as an HTTP error with its status.
  auto unasked = fetch(url("feeds.test", "/s3cr3t/team.ics"));
  ASSERT_FALSE(unasked.has_value());
  EXPECT_EQ(unasked.error().kind, FetchErrorKind::Http);
  EXPECT_EQ(unasked.error().status, 304);

  const auto journal = fake.journal_for("/s3cr3t/team.ics");
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_FALSE(journal[0].header("If-None-Match").has_value());
  EXPECT_EQ(journal[1].header("If-None-Match"), std::optional<std::string>("\"v1\""));
  EXPECT_EQ(journal[1].header("If-Modified-Since"), std::optional<std::string>("Mon, 05 Jan 2026 09:30:00 GMT"));
  EXPECT_EQ(journal[0].header("User-Agent"), std::optional<std::string>("Brimlet Desktop ICS Subscription/1.0"));
  // One connection per fetch: nothing pooled carries over.
  EXPECT_NE(journal[0].client_port, journal[1].client_port);
}

TEST_F(FeedFetch, AnswersThatAreNotFeedsOrTooLargeAreRefusedAndGzipIsReadByItsSignature) {
  // 16 MiB, that is 16,777,216 bytes. "/exact" sends just that and passes; "/declared" announces
  // one byte more and is refused with 16777217 in the text.
  const std::size_t limit = 16u << 20;
  const std::string gz = fetchtest_gzip_of(kFeed, 0, ' ');
  std::string corrupt = fetchtest_gzip_of(kFeed + std::string(4000, 'x'), 0, ' ');
  // Flips bits in every fifth byte from offset 14 up to the last eight. The ten-byte gzip header
  // and the trailer stay intact, so the body is still recognised as gzip and fails while being
  // decoded.
  for (std::size_t i = 14; i + 8 < corrupt.size(); i += 5) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x33);
  struct Row {
    std::string path;
    FakeAnswer answer;
    std::string expected;
  };
  // `expected` is compared as a prefix, so rows whose text ends in a colon leave the variable
  // remainder open, such as the byte count for "/streamed" or the decoder's message for
  // "/corrupt".
  const std::vector<Row> rows = {
      {"/html", {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<html>"},
       "content-type rejected: text/html"},
      {"/ics-type", {.status = 200, .headers = {{"Content-Type", "application/ics"}}, .body = kFeed},
       "content-type rejected: application/ics"},
      {"/plain-caps", {.status = 200, .headers = {{"Content-Type", "TEXT/PLAIN"}}, .body = kFeed},
       "ok " + std::to_string(kFeed.size())},
      {"/octets", {.status = 200, .headers = {{"Content-Type", "application/octet-stream"}}, .body = kFeed},
       "ok " + std::to_string(kFeed.size())},
      {"/declared", {.status = 200, .headers = {{"Content-Type", "text/calendar"}}, .body_size = limit + 1},
       "size too large: 16777217 bytes"},
      {"/streamed",
       {.status = 200, .headers = {{"Content-Type", "text/calendar"}}, .body_size = limit + 100, .chunked = true},
       "size too large:"},
      {"/exact", {.status = 200, .headers = {{"Content-Type", "text/calendar"}}, .body_size = limit},
       "ok " + std::to_string(limit)},
      {"/gzip-no-header", {.status = 200, .headers = {{"Content-Type", "text/calendar"}}, .bytes = gz},
       "ok " + std::to_string(kFeed.size())},
      {"/x-gzip", {.status = 200, .headers = {{"Content-Type", "text/calendar"}, {"Content-Encoding", "x-gzip"}},
                   .bytes = gz},
       "ok " + std::to_string(kFeed.size())},
      {"/gzip-plain", {.status = 200, .headers = {{"Content-Type", "text/calendar"}, {"Content-Encoding", "gzip"}},
                       .body = kFeed},
       "ok " + std::to_string(kFeed.size())},
      {"/br", {.status = 200, .headers = {{"Content-Type", "text/calendar"}, {"Content-Encoding", "br"}},
               .body = kFeed},
       "content-encoding not handled: unsupported content-encoding: br"},
      {"/gzip-twice",
       {.status = 200, .headers = {{"Content-Type", "text/calendar"}, {"Content-Encoding", "gzip, gzip"}},
        .bytes = gz},
       "content-encoding not handled: unsupported content-encoding: gzip, gzip"},
      {"/corrupt", {.status = 200, .headers = {{"Content-Type", "text/calendar"}}, .bytes = corrupt},
       "content-encoding not handled: gzip decode 실패:"},
      {"/missing", {.status = 404, .headers = {{"Content-Type", "text/calendar"}}, .body = "gone"},
       "http 404 Not Found"},
      {"/no-location", {.status = 302, .body = "moved"}, "http 302 Found"},
      {"/cut", {.status = 200, .headers = {{"Content-Type", "text/calendar"}}, .body = kFeed + std::string(9000, 'x'),
                .truncate_after = 3000},
       "request failed:"},
  };
  for (const Row& row : rows) fake.script(row.path, {row.answer});
  for (const Row& row : rows) {
    const std::string got = outcome(url("feeds.test", row.path));
    EXPECT_TRUE(got.starts_with(row.expected)) << row.path << ": " << got;
  }
}

TEST_F(FeedFetch, InvalidUtf8IsReplacedAndABombStopsOneBytePastTheLimitWithoutGrowingMemory) {
  fake.script("/latin1", {{.status = 200, .headers = {{"Content-Type", "text/calendar"}},
                           .bytes = "BEGIN:VCALENDAR\r\nX-WR-CALNAME:Caf\xe9\r\nEND:VCALENDAR\r\n"}});
  auto latin = fetch(url("feeds.test", "/latin1"));
  ASSERT_TRUE(latin.has_value() && latin->has_value());
  // The lone byte E9 is no valid UTF-8 sequence before a carriage return, so it becomes U+FFFD,
  // encoded as EF BF BD.
  EXPECT_EQ((*latin)->calname, std::optional<std::string>("Caf\xEF\xBF\xBD"));

  // 1 GiB of zeros behind a calendar header, about a megabyte on the wire: 1,024 members of 1 MiB each.
  std::string bomb_bytes = fetchtest_gzip_of("BEGIN:VCALENDAR\r\n", std::size_t{1} << 20, '\0');
  // Concatenated gzip members decode as one stream. The first sixteen unpack to 17 + 16 ×
  // 1,048,576 = 16,777,233 bytes, so the limit is crossed only by a decoder that carries on past
  // the first member.
  const std::string member = fetchtest_gzip_of("", std::size_t{1} << 20, '\0');
  for (int i = 1; i < 1024; ++i) bomb_bytes += member;
  fake.script("/bomb", {{.status = 200, .headers = {{"Content-Type", "text/calendar"}, {"Content-Encoding", "gzip"}},
                         .bytes = bomb_bytes}});
  [[maybe_unused]] const auto before = brimlet::testing::resident_bytes();
  // The peak is reset after the body has been built and scripted, so that work does not count
  // towards the fetch's own growth.
  brimlet::testing::reset_peak_resident();
  auto bomb = fetch(url("feeds.test", "/bomb"));
  [[maybe_unused]] const auto after = brimlet::testing::peak_resident_bytes();
  ASSERT_FALSE(bomb.has_value());
  EXPECT_EQ(bomb.error().kind, FetchErrorKind::TooLarge);
  // The limit plus one: decoding stops at the first byte too many instead of measuring the whole
  // gibibyte.
  EXPECT_EQ(bomb.error().bytes, 16777217u);
#if !defined(BRIMLET_SANITIZED_PROGRAM)
  // 64 MiB leaves room for the compressed body and the 16 MiB of text, yet lies far below the full
  // gibibyte. Sanitized builds skip the check, hence the maybe_unused marks on both readings.
  EXPECT_LT(after, before + (64u << 20));
#endif
}

TEST_F(FeedFetch, FiveRedirectsAreFollowedAcrossHostsAndTheSixthOrALoopIsRefused) {
  // Odd hops answer 302 and even ones 307, with path-only targets until the fifth, which names
  // another host in a full URL. From "/hop1" that makes exactly five redirects before the feed.
  for (int i = 1; i <= 5; ++i) {
    const std::string next = i == 5 ? url("mirror.test", "/final.ics") : "/hop" + std::to_string(i + 1);
    fake.script("/hop" + std::to_string(i), {{.status = i % 2 ? 302 : 307, .redirect = next, .times = 0}});
  }
  fake.script("/final.ics", {{.status = 200, .headers = {{"Content-Type", "text/calendar"}}, .body = kFeed, .times = 0}});
  EXPECT_EQ(outcome(url("feeds.test", "/hop1")), "ok " + std::to_string(kFeed.size()));
  // One more hop in front makes six. Its target "hop1" has no leading slash, so it must be
  // resolved against the current URL.
  fake.script("/hop0", {{.status = 301, .redirect = "hop1", .times = 0}});
  EXPECT_EQ(outcome(url("feeds.test", "/hop0")), "redirect blocked: too many redirects (>5)");
  // The single request is from the five-redirect chain; the longer one was stopped before reaching
  // the feed.
  EXPECT_TRUE(fake.journal_for("/final.ics").size() == 1u);
  fake.script("/loop", {{.status = 302, .redirect = "/loop", .times = 0}});
  EXPECT_EQ(outcome(url("feeds.test", "/loop")), "redirect blocked: too many redirects (>5)");
  // The first request plus five followed redirects make six; the sixth redirect is refused without
  // another request.
  EXPECT_EQ(fake.journal_for("/loop").size(), 6u);
  fake.script("/to-ftp", {{.status = 302, .redirect = "ftp://feeds.test/a.ics"}});
  EXPECT_EQ(outcome(url("feeds.test", "/to-ftp")), "scheme not supported: ftp");
}

TEST_F(FeedFetch, PrivateTargetsAndRedirectsToThemAreRefusedBeforeAnyConnection) {
  fake.script("/trap", {{.status = 200, .headers = {{"Content-Type", "text/calendar"}}, .body = kFeed, .times = 0}});
  // Many entries are loopback in disguise: 2130706433 is 127 × 2^24 + 1, and several IPv6 forms
  // embed 7f00:1, the hex of 127.0.0.1. In "[2001::80ff:fffe]" the embedded address is stored
  // inverted, as Teredo does: 80ff:fffe xor ffff:ffff gives 7f00:1.
  std::vector<std::string> hosts = {"127.0.0.1", "127.1", "0x7f.1", "2130706433", "[::1]", "localhost",
                                    "10.0.0.1", "172.16.0.1", "192.168.1.1", "169.254.169.254", "100.64.0.1",
                                    "198.18.0.1", "0.0.0.0", "[::ffff:127.0.0.1]", "[::127.0.0.1]",
                                    "[64:ff9b::7f00:1]", "[2002:7f00:1::]", "[fe80::1]", "[fd00::1]",
                                    "[::ffff:0:7f00:1]", "[::ffff:0:10.0.0.1]", "[2001::80ff:fffe]",
                                    "loopback.test", "mixed.test", "mixed6.test", "ztna.test"};
  int n = 0;
  for (const auto& host : hosts) {
    const std::string target = url(host, "/trap");
    const std::string got = outcome(target);
    EXPECT_TRUE(got.starts_with("address blocked: ")) << host << ": " << got;
    // The same target reached through a redirect from a public feed.
    const std::string hop = "/to-private-" + std::to_string(n++);
    fake.script(hop, {{.status = 302, .redirect = target}});
    const std::string via = outcome(url("feeds.test", hop));
    EXPECT_TRUE(via.starts_with("address blocked: ")) << "redirect to " << host << ": " << via;
  }
  EXPECT_TRUE(fake.journal_for("/trap").empty());
  // One request per host means the direct attempts reached the fake not even once, and each
  // redirect was asked for only once.
  EXPECT_EQ(fake.journal().size(), hosts.size());  // the redirecting answers alone

  // A name that answers publicly first and with loopback later: the second fetch never connects.
  EXPECT_EQ(outcome(url("rebind.test", "/trap")), "ok " + std::to_string(kFeed.size()));
  // The refusal shows that the name is resolved afresh for each fetch; reusing the first lookup
  // would have returned the feed again.
  EXPECT_EQ(outcome(url("rebind.test", "/trap")), "address blocked: rebind.test");
  EXPECT_EQ(fake.journal_for("/trap").size(), 1u);
}

}  // namespace
}  // namespace brimlet::subscription::ics_fetcher
