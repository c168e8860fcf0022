// The image client's pure rules: which hosts a redirect may not go to as written, the automatic redirect rule,
// the host kept for log lines, the category a refused Content-Type is logged under, and the cache's weights and
// lifetimes.
#include <gtest/gtest.h>

#include <string>

#include "image_proxy/client.h"
#include "image_proxy/mem.h"

namespace brimlet::image_proxy {
namespace {

TEST(ImageRules, RedirectHostsBlockedAsWritten) {
  struct Row {
    const char* host;
    bool blocked;
  };
  for (const Row& row : {Row{"localhost", true}, Row{"a.localhost", true}, Row{"127.0.0.1", true},
                         Row{"10.1.2.3", true}, Row{"100.64.0.9", true}, Row{"100.127.255.255", true},
                         Row{"[::1]", true}, Row{"[::ffff:127.0.0.1]", true}, Row{"[::ffff:100.64.0.1]", true},
                         Row{"[fd00::9]", true}, Row{"169.254.169.254", true}, Row{"198.18.0.1", true},
                         Row{"100.128.0.0", false}, Row{"203.0.113.5", false}, Row{"[2001:db8::1]", false},
                         Row{"img.example", false}, Row{"localhost.example", false}}) {
    EXPECT_EQ(client::redirect_host_literal_blocked(row.host), row.blocked) << row.host;
  }
}

TEST(ImageRules, AutomaticRedirectsFollowAtMostFourAndFailMarkedOnAPrivateHost) {
  using platform::http::RedirectAction;
  struct Row {
    const char* target;
    std::size_t visited;
    RedirectAction action;
  };
  for (const Row& row : {Row{"https://cdn.example/a.png", 1, RedirectAction::follow},
                         Row{"http://cdn.example/a.png", 4, RedirectAction::follow},
                         Row{"http://cdn.example/a.png", 5, RedirectAction::stop},
                         Row{"ftp://cdn.example/a.png", 1, RedirectAction::stop},
                         Row{"data:image/png,xx", 1, RedirectAction::stop}, Row{"", 1, RedirectAction::stop},
                         Row{"http://10.0.0.1/a.png", 1, RedirectAction::fail},
                         Row{"http://127.0.0.1/a.png", 9, RedirectAction::fail},
                         Row{"https://[::1]/", 1, RedirectAction::fail},
                         Row{"https://100.64.0.1/", 1, RedirectAction::fail},
                         Row{"https://localhost/", 1, RedirectAction::fail}}) {
    const auto verdict = client::redirect_rule({row.target, 302, row.visited});
    EXPECT_EQ(verdict.action, row.action) << row.target << " " << row.visited;
    if (row.action == RedirectAction::fail) {
      EXPECT_TRUE(verdict.error.starts_with("[ssrf-reject]")) << verdict.error;
    }
  }
}

TEST(ImageRules, LogLinesKeepTheHostOnly) {
  EXPECT_EQ(client::log_host("https://user:pw@CDN.Example:8443/a/b.png?token=secret#x"), "cdn.example");
  // The host is normalised as well as cut out: 2130706433 is 127 * 2^24 + 1, so it comes back in
  // dotted form.
  EXPECT_EQ(client::log_host("https://2130706433/x"), "127.0.0.1");
  EXPECT_EQ(client::log_host("not a url"), "");
  // A mailto URL has a scheme but no host, and gives the same empty result as text that is no URL.
  EXPECT_EQ(client::log_host("mailto:x@y"), "");
  struct Row {
    std::optional<std::string> type;
    const char* category;
  };
  // The category is the part before the slash, trimmed and in lower case. A value with no slash
  // and the x-evil row share one fallback, so none of their text reaches the log, while a missing
  // header has its own marker.
  for (const Row& row : {Row{std::nullopt, "(없음)"}, Row{"text/html; charset=utf-8", "text"},
                         Row{" Application /json", "application"}, Row{"VIDEO/mp4", "video"},
                         Row{"font/woff2", "font"}, Row{"model/gltf", "model"},
                         Row{"secret-token-value", "(기타)"}, Row{"x-evil/<script>", "(기타)"}}) {
    EXPECT_EQ(client::content_type_category(row.type), row.category) << row.type.value_or("none");
  }
}

TEST(ImageRules, WeightsAndLifetimesByKind) {
  const std::string key(100, 'k');
  const auto image = mem::Entry::from(ImageFetch{FetchKind::Image, std::string(1000, 'x'), "image/png"});
  // An image weighs its key plus its body: 100 + 1000.
  EXPECT_EQ(mem::weight(key, image), 1100u);
  EXPECT_EQ(mem::expiry(image), std::chrono::seconds(86'400));
  struct Row {
    FetchKind kind;
    long seconds;
  };
  for (const Row& row : {Row{FetchKind::NotImage, 600}, Row{FetchKind::Upstream, 60}, Row{FetchKind::Blocked, 60}}) {
    // Results other than images drop the body and type they are given. The weight is the key plus
    // 1, so 101; counting the seven bytes of "ignored" would give at least 107.
    const auto entry = mem::Entry::from(ImageFetch{row.kind, "ignored", "ignored"});
    EXPECT_EQ(mem::weight(key, entry), 101u);
    EXPECT_EQ(mem::expiry(entry), std::chrono::seconds(row.seconds));
    EXPECT_EQ(entry.bytes, nullptr);
  }
  // A copy of an entry shares its body.
  const auto copy = image;
  EXPECT_EQ(copy.bytes.get(), image.bytes.get());
}

}  // namespace
}  // namespace brimlet::image_proxy
