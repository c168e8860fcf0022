// The fetcher's pure rules as tables: content encodings, the bounded gzip decoder (multi-member, truncated, corrupt,
// a bomb), property extraction with folds, URL validation and redirect planning, the host refusals the guard makes
// of every spelling a URL can carry, the error keys, and the log form of a feed URL.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "subscription/fetch_error_map.h"
#include "subscription/gzip_guard.h"
#include "subscription/ics_fetcher.h"

namespace brimlet::subscription {
namespace {

// Builds one complete gzip member in memory. A single deflate call with Z_FINISH is enough because
// the output buffer is sized for the worst case beforehand, so the helper needs no loop. Results
// can be joined with + to make a multi-member body.
std::string feedtest_gzip(const std::string& plain) {
  z_stream zs{};
  // Window bits 31 means 15 plus 16 in zlib: the full 32 KiB window, with a gzip header and
  // trailer in place of the zlib ones.
  deflateInit2(&zs, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  // deflateBound has to follow deflateInit2, since the bound depends on the settings stored in the
  // stream.
  std::string out(deflateBound(&zs, plain.size()) + 64, '\0');
  // zlib declares its input pointer as non-const by default; deflate only reads through it, so the
  // const_cast changes nothing in the caller's string.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Cuts the buffer down to the bytes written. Without this the zero padding would sit between two
  // joined members and break the second one.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Flattens the variant to text so that a table row can hold its expectation as one string. The
// last line assumes the third alternative: std::get throws if the variant ever holds something
// else.
std::string encoding_name(const gzip_guard::ContentEncoding& e) {
  if (std::holds_alternative<gzip_guard::EncodingNone>(e)) return "None";
  if (std::holds_alternative<gzip_guard::EncodingGzip>(e)) return "Gzip";
  return "Unsupported(" + std::get<gzip_guard::EncodingUnsupported>(e).value + ")";
}

// Empty list elements don't count: " , ," leaves no token and so no encoding, while "GZip," leaves
// exactly one. Anything refused keeps its text with the outer blanks trimmed, so " deflate " is
// reported as "deflate" and "gzip, gzip" is reported whole.
TEST(FeedEncoding, OnlyOneGzipTokenIsDecodedAndEverythingElseUnknownIsRefused) {
  struct Row {
    std::optional<std::string> header;
    std::string expected;
  };
  for (const Row& row : std::vector<Row>{{std::nullopt, "None"},
                                         {"", "None"},
                                         {"  \t", "None"},
                                         {" , ,", "None"},
                                         {"gzip", "Gzip"},
                                         {" X-GZIP ", "Gzip"},
                                         {"GZip,", "Gzip"},
                                         {"identity", "None"},
                                         {"br", "Unsupported(br)"},
                                         {"gzip, gzip", "Unsupported(gzip, gzip)"},
                                         {" deflate ", "Unsupported(deflate)"},
                                         {"gzip, br", "Unsupported(gzip, br)"}}) {
    // The view points into the row's own string, which lives as long as the table. The explicit
    // optional type gives both arms of the conditional a common type, and keeps a missing header
    // apart from an empty one.
    const auto got = gzip_guard::detect_content_encoding(
        row.header ? std::optional<std::string_view>(*row.header) : std::nullopt);
    EXPECT_EQ(encoding_name(got), row.expected) << row.header.value_or("<none>");
  }
}

TEST(FeedGzip, MembersFollowOneAnotherAndBrokenStreamsFailAsDecodeErrors) {
  const std::string a = "BEGIN:VCALENDAR\r\n", b = "END:VCALENDAR\r\n";
  // A decoder that stopped at the first end-of-stream mark would return only a, so the comparison
  // with a + b proves that it goes on to the second member.
  auto joined = gzip_guard::gzip_decompress_bounded(feedtest_gzip(a) + feedtest_gzip(b));
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, a + b);

  const std::string whole = feedtest_gzip(std::string(100'000, 'x'));
  // Half of the compressed bytes leaves the header readable but ends the data before its closing
  // block and trailer. The input runs out without any bad byte, and that must still be an error,
  // not a short result.
  auto cut = gzip_guard::gzip_decompress_bounded(whole.substr(0, whole.size() / 2));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, gzip_guard::GzipError::Kind::Decode);
  EXPECT_TRUE(cut.error().text().starts_with("gzip decode 실패: ")) << cut.error().text();

  std::string corrupt = feedtest_gzip("BEGIN:VCALENDAR\r\nX:" + std::string(5000, 'q'));
  // Starts past the ten-byte gzip header and stops before the eight-byte trailer, so only
  // compressed data is damaged. The stream still looks like gzip, and the failure has to come from
  // inflating it or from its checksum.
  for (std::size_t i = 12; i < corrupt.size() - 8; i += 7) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
  auto bad = gzip_guard::gzip_decompress_bounded(corrupt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, gzip_guard::GzipError::Kind::Decode);

  // The first member is whole and valid, but the bytes behind it don't open another one. The
  // entire body is refused; the part already decoded isn't handed back.
  auto trailing = gzip_guard::gzip_decompress_bounded(feedtest_gzip(a) + "garbage!");
  EXPECT_FALSE(trailing.has_value());
}

TEST(FeedGzip, OutputStopsOneBytePastTheBound) {
  const std::size_t bound = gzip_guard::kMaxDecodedBytes;
  // Output of exactly the bound is accepted, so the limit is inclusive and it takes one more byte
  // to be refused.
  auto exact = gzip_guard::gzip_decompress_bounded(feedtest_gzip(std::string(bound, 'a')));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), bound);
  // A bomb: 64 MiB of zeros in about 64 KiB, refused with the bound plus one.
  auto bomb = gzip_guard::gzip_decompress_bounded(feedtest_gzip(std::string(64u << 20, '\0')));
  ASSERT_FALSE(bomb.has_value());
  EXPECT_EQ(bomb.error().kind, gzip_guard::GzipError::Kind::TooLarge);
  // The input would unpack to 67,108,864 bytes, yet the count is 16,777,217: the 16,777,216
  // allowed plus the one that proves the excess. Decoding ends there and doesn't measure the rest.
  EXPECT_EQ(bomb.error().produced, bound + 1);
  EXPECT_EQ(bomb.error().text(), "해제 후 크기 초과: 16777217 bytes 이상");
}

// A matching line needs a colon to count. A name with no colon is passed over and the search goes
// on, but a name with a colon and nothing after it ends the search with no value, even when a
// later line has one.
TEST(FeedProperty, FoldsAreJoinedAndTheFirstMatchWithAColonDecides) {
  struct Row {
    std::string text;
    std::string name;
    std::optional<std::string> expected;
  };
  // A fold loses its line break and the one blank after it, so "Te", break, " am" becomes "Team".
  // CRLF, LF and a lone CR all end a line. Names match without regard to case and from the line's
  // start only, as a prefix: X-WR-CALNAMEX also answers. Backslash escapes are returned as they
  // stand.
  for (const Row& row : std::vector<Row>{
           {"BEGIN:VCALENDAR\r\nX-WR-CALNAME:Te\r\n am\r\nEND:VCALENDAR\r\n", "X-WR-CALNAME", "Team"},
           {"x-wr-calname;VALUE=TEXT:Team\n", "X-WR-CALNAME", "Team"},
           {"X-WR-CALNAME:\r\nX-WR-CALNAME:Later\r\n", "X-WR-CALNAME", std::nullopt},
           {"X-WR-CALNAME\r\nX-WR-CALNAME:Second\r\n", "X-WR-CALNAME", "Second"},
           {"X-WR-CALNAME:  spaced  \r", "x-wr-calname", "spaced"},
           {"X-WR-CALNAME:a\\,b\r\n", "X-WR-CALNAME", "a\\,b"},
           {"X-WR-CALNAMEX:long\r\n", "X-WR-CALNAME", "long"},
           {"X-WR-TIMEZONE:Asia/Seoul\rX-WR-CALNAME:cr\r", "X-WR-CALNAME", "cr"},
           {"X-WR-TIMEZONE:Asia/\r\n\tSeoul\r\n", "X-WR-TIMEZONE", "Asia/Seoul"},
           {"SUMMARY:X-WR-CALNAME:no\r\n", "X-WR-CALNAME", std::nullopt},
           {"", "X-WR-CALNAME", std::nullopt}}) {
    EXPECT_EQ(ics_fetcher::extract_property(row.text, row.name), row.expected) << row.text;
  }
}

TEST(FeedUrl, OnlyHttpAndHttpsWithAHostPass) {
  struct Row {
    std::string input;
    // An empty value means that the input must pass, and it also decides how the text field of the
    // row is read.
    std::optional<ics_fetcher::FetchErrorKind> error;
    std::string text;  // the error's text, or the normalised URL
  };
  using K = ics_fetcher::FetchErrorKind;
  for (const Row& row : std::vector<Row>{{"ftp://feeds.test/a.ics", K::SchemeUnsupported, "ftp"},
                                         {"file:///etc/passwd", K::SchemeUnsupported, "file"},
                                         {"not a url", K::InvalidUrl, "not a url"},
                                         {"https://", K::InvalidUrl, "https://"},
                                         {"HTTPS://Feeds.Test:443/a b.ics", std::nullopt,
                                          "https://feeds.test/a%20b.ics"},
                                         {"http://127.1/x", std::nullopt, "http://127.0.0.1/x"}}) {
    auto got = ics_fetcher::validate_url(row.input);
    if (row.error) {
      ASSERT_FALSE(got.has_value()) << row.input;
      EXPECT_EQ(got.error().kind, *row.error) << row.input;
      // An unsupported scheme reports the scheme alone, while an invalid URL reports the whole
      // input.
      EXPECT_EQ(got.error().text, row.text) << row.input;
    } else {
      ASSERT_TRUE(got.has_value()) << row.input;
      EXPECT_EQ(got->url, row.text);
    }
  }
}

TEST(FeedRedirect, RelativeTargetsResolveAndUnsafeOnesAreRefused) {
  // The rows point at these two hops, so both must outlive the loop. One is https on its default
  // port; the other is http on port 8080, to show what a relative target inherits.
  const auto https_hop = *ics_fetcher::validate_url("https://feeds.test/team/a.ics");
  const auto http_hop = *ics_fetcher::validate_url("http://feeds.test:8080/team/a.ics");
  struct Row {
    const ics_fetcher::Hop* hop;
    int status;
    std::optional<std::string> location;
    // Redirects already followed before this one: with 4 one more is allowed, with 5 the same kind
    // of answer is refused.
    unsigned followed;
    std::string expected;  // "final", "→url" or "Kind:text"
  };
  // "b.ics" replaces only the last segment of /team/a.ics, and "/other/c.ics?x=1" replaces the
  // path. "//mirror.test/x" takes the hop's scheme but not its port 8080. Going from http to https
  // is allowed, the reverse is refused. A 302 with no Location, or with a control character in it,
  // counts as the final answer and not as an error.
  for (const Row& row : std::vector<Row>{
           {&https_hop, 302, "b.ics", 0, "→https://feeds.test/team/b.ics"},
           {&https_hop, 301, "/other/c.ics?x=1", 4, "→https://feeds.test/other/c.ics?x=1"},
           {&https_hop, 308, "https://mirror.test/a.ics", 0, "→https://mirror.test/a.ics"},
           {&https_hop, 307, "http://feeds.test/a.ics", 0, "Redirect:https to http"},
           {&http_hop, 303, "https://feeds.test/a.ics", 0, "→https://feeds.test/a.ics"},
           {&http_hop, 302, "//mirror.test/x", 0, "→http://mirror.test/x"},
           {&https_hop, 302, "ftp://feeds.test/a", 0, "SchemeUnsupported:ftp"},
           {&https_hop, 302, "https://", 0, "InvalidUrl:https://"},
           {&https_hop, 302, "b.ics", 5, "Redirect:too many redirects (>5)"},
           {&https_hop, 302, std::nullopt, 0, "final"},
           {&https_hop, 302, "b\x01.ics", 0, "final"},
           {&https_hop, 300, "b.ics", 0, "final"},
           {&https_hop, 200, "b.ics", 0, "final"}}) {
    auto got = ics_fetcher::plan_feed_redirect(*row.hop, row.status, row.location, row.followed);
    std::string text;
    if (!got) {
      text = std::string(got.error().kind_name()) + ":" + got.error().text;
    } else if (auto* follow = std::get_if<ics_fetcher::FollowTo>(&*got)) {
      text = "→" + follow->next.url;
    } else {
      text = "final";
    }
    EXPECT_EQ(text, row.expected) << row.status << " " << row.location.value_or("<none>");
  }
}

// Every spelling of a local or private host a user (or another device) can put in a feed URL is refused by the
// host check once the URL parser has normalised it, before any lookup.
TEST(FeedGuard, PrivateHostsInEverySpellingAreRefusedAfterNormalisation) {
  // 127.1, 0x7f.1, 2130706433 (127 × 16777216 + 1) and 017700000001 are all 127.0.0.1. Several
  // IPv6 entries carry an IPv4 address inside, with 7f00:1 as the same loopback in hex. The 2001::
  // entry holds it with its bits inverted: 7f000001 becomes 80fffffe.
  for (const char* host : {"127.0.0.1", "127.1", "0x7f.1", "2130706433", "[::1]", "localhost", "LOCALHOST",
                           "feeds.localhost", "10.0.0.1", "172.16.0.1", "192.168.1.1", "169.254.169.254",
                           "198.18.0.1", "0.0.0.0", "[::ffff:127.0.0.1]", "[::127.0.0.1]", "[64:ff9b::7f00:1]",
                           "[2002:7f00:1::]", "[fe80::1]", "[fd00::1]", "017700000001", "[::ffff:0:7f00:1]",
                           "[::ffff:0:10.0.0.1]", "[2001::80ff:fffe]", "[ff02::1]"}) {
    // Validation must accept these hosts, as the refusal is the host check's task. A parse error
    // here would leave that check untested.
    auto hop = ics_fetcher::validate_url(std::string("https://") + host + "/secret/team.ics");
    ASSERT_TRUE(hop.has_value()) << host;
    // The result reads the other way round from validate_url: a value is the refusal, and an empty
    // optional means that the host passes.
    auto refused = ics_fetcher::check_host(hop->host);
    ASSERT_TRUE(refused.has_value()) << host << " as " << hop->host;
    EXPECT_EQ(refused->kind, ics_fetcher::FetchErrorKind::Blocked);
  }
  // The shared address space is refused only once resolved; public documentation addresses pass.
  for (const char* host : {"feeds.test", "198.51.100.7", "[2001:db8::7]", "100.64.0.1"}) {
    auto hop = ics_fetcher::validate_url(std::string("https://") + host + "/team.ics");
    ASSERT_TRUE(hop.has_value()) << host;
    EXPECT_FALSE(ics_fetcher::check_host(hop->host).has_value()) << host;
  }
  using platform::net::IpAddress;
  auto at = [](const char* text) { return platform::net::SocketAddress{*IpAddress::parse(text), 443}; };
  EXPECT_FALSE(ics_fetcher::check_addresses("feeds.test", {at("198.51.100.7"), at("2001:db8::7")}).has_value());
  for (const char* inside : {"127.0.0.1", "100.64.0.1", "::1", "::ffff:100.64.0.1", "10.1.1.1", "fd00::3"}) {
    // The public address comes first on purpose. One inside address among the answers refuses the
    // whole name, so the order of the lookup results can't let it through.
    auto mixed = ics_fetcher::check_addresses("feeds.test", {at("198.51.100.7"), at(inside)});
    ASSERT_TRUE(mixed.has_value()) << inside;
    // The detail gives the host name that was asked for, not the address it resolved to.
    EXPECT_EQ(manager::map_fetch_error(*mixed).detail, std::optional<std::string>("address blocked: feeds.test"));
  }
}

TEST(FeedErrors, EachKindMapsToItsKeyAndDetail) {
  using K = ics_fetcher::FetchErrorKind;
  struct Row {
    ics_fetcher::FetchError error;
    std::string key;
    std::string detail;
    // Rows that leave the code out expect NETWORK; only the VALIDATION rows spell it out.
    std::string code = "NETWORK";
  };
  const std::string failed = "error.calendar.subscription_fetch_failed";
  // The two numbers in each error are the HTTP status and the byte count, each used by its own
  // kind. A status with a known reason phrase prints it, 599 prints only the number. Blocked
  // shares the general key with the network failures but keeps the VALIDATION code.
  for (const Row& row : std::vector<Row>{
           {{K::InvalidUrl, "x y", 0, 0}, "error.calendar.subscription_invalid_url", "invalid url: x y", "VALIDATION"},
           {{K::SchemeUnsupported, "ftp", 0, 0}, "error.calendar.subscription_scheme_unsupported",
            "scheme not supported: ftp", "VALIDATION"},
           {{K::Dns, "feeds.test: no address", 0, 0}, failed, "dns resolve failed: feeds.test: no address"},
           {{K::Http, {}, 404, 0}, failed, "http 404 Not Found"},
           {{K::Http, {}, 304, 0}, failed, "http 304 Not Modified"},
           {{K::Http, {}, 599, 0}, failed, "http 599"},
           {{K::ContentType, "text/html; charset=utf-8", 0, 0}, failed,
            "content-type rejected: text/html; charset=utf-8"},
           {{K::TooLarge, {}, 0, 16777217}, failed, "size too large: 16777217 bytes"},
           {{K::Redirect, "too many redirects (>5)", 0, 0}, failed, "redirect blocked: too many redirects (>5)"},
           {{K::Redirect, "https to http", 0, 0}, failed, "redirect blocked: https to http"},
           {{K::Request, "Connection refused", 0, 0}, failed, "request failed: Connection refused"},
           {{K::Decompression, "unsupported content-encoding: br", 0, 0}, failed,
            "content-encoding not handled: unsupported content-encoding: br"},
           {{K::Blocked, "127.0.0.1", 0, 0}, failed, "address blocked: 127.0.0.1", "VALIDATION"}}) {
    const auto mapped = manager::map_fetch_error(row.error);
    EXPECT_EQ(error::code_text(mapped.code), row.code) << row.detail;
    EXPECT_EQ(mapped.message, row.key);
    EXPECT_EQ(mapped.detail, std::optional<std::string>(row.detail));
  }
}

TEST(FeedLog, AFeedUrlIsLoggedWithoutItsPathOrQuery) {
  const std::string url = "https://Feeds.Test/s3cr3t-token/team.ics?key=hunter2";
  const std::string shown = ics_fetcher::feed_url_for_log(url);
  // The log form writes the port even when it is the scheme's default, and the host in lower case.
  EXPECT_TRUE(shown.starts_with("https://feeds.test:443 #")) << shown;
  EXPECT_EQ(shown.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(shown.find("hunter2"), std::string::npos);
  // Both URLs have the same scheme, host and port, so the difference must come from the part after
  // the # sign. Two feeds on one host can still be told apart in a log.
  EXPECT_NE(shown, ics_fetcher::feed_url_for_log("https://feeds.test/other.ics"));
  // Text that doesn't parse as a URL has no host to show, and it must not be echoed into the log
  // instead.
  EXPECT_EQ(ics_fetcher::feed_url_for_log("not a url /secret").find("secret"), std::string::npos);
}

}  // namespace
}  // namespace brimlet::subscription
