// The web sign-in's readings of outside text, as tables: the session's final redirect, the token message and its
// accessors, the landing answer, base and block check, and the listener's request reader and routes.
#include <gtest/gtest.h>

#include "auth/oauth2/landing.h"
#include "auth/oauth2/listener_request.h"
#include "auth/oauth2_provider/token_access.h"

namespace brimlet::auth {
namespace {

using namespace oauth2;
using namespace oauth2_provider;

TEST(SessionRedirect, ConversionTable) {
  struct Case {
    const char* address;
    const char* json;     // the token message, or null
    const char* key;      // the error's key otherwise
    const char* detail;   // the error's detail ("" for none)
  } cases[] = {
      {"derarevu-dorodi://cb?accessToken=T&email=a%40b.c&exp=3600&refreshToken=R&x=1",
       R"({"params":{"accessToken":"T","email":"a@b.c","expires_on":"3600"}})", nullptr, nullptr},
      {"DERAREVU-DORODI://cb?accessToken=T&allowedScope=a+b%2Fc", R"({"params":{"accessToken":"T","allowedScope":"a b/c"}})",
       nullptr, nullptr},
      {"derarevu-dorodi://cb?accessToken=T&exp=1&exp=2&username=u", R"({"params":{"accessToken":"T","expires_on":"2","username":"u"}})",
       nullptr, nullptr},
      {"derarevu-dorodi://cb?accessToken=T\xF3x%FF", "{\"params\":{\"accessToken\":\"T\xEF\xBF\xBDx\xEF\xBF\xBD\"}}", nullptr, nullptr},
      {"derarevu-dorodi://cb?accessToken=&email=a", nullptr, "error.auth.token_parse_failed", "redirect_without_token"},
      {"derarevu-dorodi://cb?error=access_denied", nullptr, "error.auth.oauth_cancelled", ""},
      {"derarevu-dorodi://cb?error=server_error", nullptr, "error.auth.token_parse_failed", "redirect_without_token error=server_error"},
      {"derarevu-dorodi://cb?error=", nullptr, "error.auth.token_parse_failed", "redirect_without_token error="},
      {"https://evil.example/?accessToken=T", nullptr, "error.auth.oauth_callback_failed", "unexpected_scheme https"},
      {"no scheme here", nullptr, "error.auth.oauth_callback_failed", "redirect_unparsable"},
  };
  for (const auto& c : cases) {
    auto got = vavi_redirect_to_token_json(c.address);
    if (c.json) {
      ASSERT_TRUE(got) << c.address << " " << got.error().message;
      EXPECT_EQ(*got, c.json);
      continue;
    }
    ASSERT_FALSE(got) << c.address;
    EXPECT_EQ(got.error().message, c.key) << c.address;
    EXPECT_EQ(got.error().detail.value_or(""), c.detail) << c.address;
  }
}

TEST(TokenMessage, FlatAndWrappedFormsAgreeAndFaultsAreTyped) {
  auto flat = parse_token_message(R"({"accessToken":"A","email":"e@x"})");
  auto wrapped = parse_token_message(R"({"function":"f","params":{"accessToken":"A","email":"e@x"}})");
  ASSERT_TRUE(flat && wrapped);
  EXPECT_EQ(flat->access_token, wrapped->access_token);
  EXPECT_EQ(flat->email, wrapped->email);
  auto only_result = parse_token_message(R"({"result":"x"})");
  ASSERT_TRUE(only_result);
  EXPECT_EQ(only_result->result, "x");

  for (const char* bad : {R"({"params":null})", R"({"workspace_id":"7"})", "not json", "[1]"}) {
    auto got = parse_token_message(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message, "error.auth.token_parse_failed") << bad;
  }
  EXPECT_FALSE(parse_token_message(R"({"params":null})").error().detail);
}

TEST(TokenMessage, UnreadableMessagesNameThePlaceOrFieldNeverTheText) {
  struct Case {
    const char* text;
    const char* detail;
  } cases[] = {
      {R"({"params":{"accessToken":"secret-token")", "syntax error at byte 40"},
      {"secret-token", "syntax error at byte 1"},
      {R"({"params":{"accessToken":["secret-token"]}})", "invalid type for field `accessToken`: expected a string"},
      {R"({"params":{"email":"a","email":"secret-token"}})", "duplicate field `email`"},
      {R"(["secret-token"])", "invalid type: expected a map"},
  };
  for (const auto& c : cases) {
    auto got = parse_token_message(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message, "error.auth.token_parse_failed") << c.text;
    EXPECT_EQ(got.error().detail.value_or(""), c.detail) << c.text;
  }
}

TEST(TokenMessage, ExpiryTable) {
  const std::int64_t now = 1'700'000'000;
  struct Case {
    nlohmann::json value;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {3600, 3600},          {"3600", 3600},      {" +3600 ", 3600}, {"-5", std::nullopt},
      {"abc", std::nullopt}, {"", std::nullopt},  {true, std::nullopt}, {-1, std::nullopt},
      {3.9, 3},              {315360000, 315360000}, {now + 100, 100}, {now - 1, std::nullopt},
      {nullptr, std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    OAuthTokenParams p;
    p.expires_on = c.value;
    EXPECT_EQ(expires_in_secs(p, now), c.want) << c.value.dump();
  }
}

TEST(TokenMessage, ScopeDecodingAndImapTokenPreference) {
  OAuthTokenParams p;
  p.allowed_scope = "a+b%2Fc";
  EXPECT_EQ(decoded_allowed_scope(p), "a b/c");
  p.allowed_scope = "x+%FF+y";
  EXPECT_EQ(decoded_allowed_scope(p), "x %FF y");
  p.allowed_scope = "%zz+%4";
  EXPECT_EQ(decoded_allowed_scope(p), "%zz %4");

  p.access_token = "top";
  EXPECT_EQ(imap_access_token(p), "top");
  p.p_access_token = "";
  EXPECT_EQ(imap_access_token(p), "");
  p.quorvane = QuorvaneToken{std::string("nested"), std::nullopt};
  EXPECT_EQ(imap_access_token(p), "nested");
}

TEST(Landing, BaseTable) {
  const std::string def = "https://api.zeph.works/v1";
  struct Case {
    std::optional<std::string> candidate;
    const char* want;  // null: refused as not https
  } cases[] = {
      {std::nullopt, "https://api.zeph.works/v1"},
      {"https://org.example/", "https://org.example/v1"},
      {"https://org.example/v1/", "https://org.example/v1"},
      {"  https://org.example/v1  ", "https://org.example/v1"},
      {"HTTPS://org.example", "HTTPS://org.example/v1"},
      {"http://org.example", nullptr},
      {"javascript:alert(1)//", nullptr},
      {"https:///v1", nullptr},
  };
  for (const auto& c : cases) {
    auto got = landing_base_from(c.candidate, def);
    if (!c.want) {
      ASSERT_FALSE(got) << *c.candidate;
      EXPECT_EQ(got.error().message, "error.auth.oauth_config_missing");
      EXPECT_EQ(got.error().detail, "landing base not https");
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Landing, BodiesAnswersAndBlocks) {
  EXPECT_EQ(landing_body(LandingProvider::gmail, "a@b", "ko-KR"), R"({"email":"a@b","scheme":"web","type":"rework"})");
  EXPECT_EQ(landing_body(LandingProvider::quorvane, "a@b", "ja_JP"), R"({"email":"a@b","lo":"ja","scheme":"","type":null})");
  EXPECT_EQ(landing_body(LandingProvider::quorvane, "a@b", ""), R"({"email":"a@b","scheme":"","type":null})");

  struct Case {
    const char* body;
    const char* want;    // the sign-in address, or null
    const char* key;
    const char* detail;
  } cases[] = {
      {R"({"code":200,"data":{"auth_url":"https://a","url":"https://u"}})", "https://a", nullptr, nullptr},
      {R"({"code":200,"data":{"url":"https://u"}})", "https://u", nullptr, nullptr},
      {R"({"code":200})", nullptr, "error.auth.oauth_config_missing", "quorvane landing code: 200"},
      {R"({"code":500,"data":{"auth_url":"https://a"}})", nullptr, "error.auth.oauth_config_missing", "quorvane landing code: 500"},
      {R"({"code":403})", nullptr, "error.auth.oauth_config_missing", "quorvane landing code: 403"},
      {R"({"code":200,"code":500})", nullptr, "error.auth.token_parse_failed", "duplicate field"},
      {R"({"code":"200"})", nullptr, "error.auth.token_parse_failed", "invalid type for field `code`: expected i32"},
      {R"({"data":{}})", nullptr, "error.auth.token_parse_failed", "missing field `code`"},
      {"<html>secret</html>", nullptr, "error.auth.token_parse_failed", "syntax error at byte 1"},
  };
  for (const auto& c : cases) {
    auto got = read_landing_answer(LandingProvider::quorvane, c.body);
    if (c.want) {
      ASSERT_TRUE(got) << c.body;
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().message, c.key) << c.body;
    EXPECT_EQ(got.error().detail, c.detail) << c.body;
  }

  auto blocked = check_landing_ip_block(403, "<html>Forbidden</html>");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->message, "error.auth.oauth_ip_blocked");
  EXPECT_EQ(blocked->detail, "landing http 403 body_len=22");
  EXPECT_FALSE(check_landing_ip_block(403, R"({"code":403})"));
  EXPECT_FALSE(check_landing_ip_block(500, "<html/>"));

  EXPECT_EQ(apply_locale_hint("https://g/?hl=en&x=hl=en", "ja-JP"), "https://g/?hl=ja&x=hl=ja");
  for (const char* locale : {"en-US", "en_GB", ""}) EXPECT_EQ(apply_locale_hint("https://g/?hl=en", locale), "https://g/?hl=en");
}

// --- the listener's request reader and routes ---

constexpr std::string_view kSecret = "00112233445566778899aabbccddeeff";
constexpr std::uint16_t kPort = 40000;

struct Read {
  ReadStatus status;
  ListenerRequest request;
};

Read read_all(std::string_view bytes, bool close_after = true, std::size_t piece = 7) {
  RequestReader reader;
  ReadStatus s = ReadStatus::need_more;
  for (std::size_t at = 0; at < bytes.size() && s == ReadStatus::need_more; at += piece)
    s = reader.feed(bytes.substr(at, piece));
  if (s == ReadStatus::need_more && close_after) s = reader.finish();
  return {s, reader.request()};
}

std::string get(std::string_view target, std::string_view host = "127.0.0.1:40000") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
}

TEST(ListenerReader, HeadsBodiesAndRefusals) {
  struct Case {
    std::string bytes;
    ReadStatus want;
  } cases[] = {
      {"", ReadStatus::empty},
      {"\r\n", ReadStatus::empty},
      {get("/x"), ReadStatus::complete},
      {"POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", ReadStatus::complete},
      {"POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", ReadStatus::early_eof},
      {"POST /x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", ReadStatus::too_large},
      {"POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", ReadStatus::refused},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", ReadStatus::refused},
      {"GET /x\r\n\r\n", ReadStatus::refused},
      {"GET /\xFF HTTP/1.1\r\n\r\n", ReadStatus::refused},
      {"GET " + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", ReadStatus::refused},
      {"GET /x HTTP/1.1\r\n" + std::string(20000, 'h') + ": v\r\n\r\n", ReadStatus::refused},
      {"GET /x HTTP/1.1\r\nHost: a", ReadStatus::refused},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(c.bytes).status, c.want) << c.bytes.substr(0, 60);

  auto exact = read_all("POST /x HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + std::string(1048576, 'z'), true, 65536);
  EXPECT_EQ(exact.status, ReadStatus::complete);
  EXPECT_EQ(exact.request.body.size(), 1048576u);
  // A head that never ends is refused once it passes the caps, without waiting for the peer.
  EXPECT_EQ(read_all(std::string(30000, 'x'), false, 1000).status, ReadStatus::refused);
}

TEST(ListenerReader, RoutesNeedTheSecretExactPathsMethodsAndHost) {
  const std::string s = "/" + std::string(kSecret);
  struct Case {
    std::string bytes;
    RouteKind want;
  } cases[] = {
      {get(s + "/oauth-debug?msg=click%20%3Cbutton%3E&i=1"), RouteKind::debug},
      {get(s + "/oauth-external?url=https%3A%2F%2Fx"), RouteKind::external},
      {"POST " + s + "/oauth-token HTTP/1.1\r\nHost: 127.0.0.1:40000\r\nContent-Length: 2\r\n\r\n{}", RouteKind::token_body},
      {get(s + "/oauth-token?token=%7B%7D"), RouteKind::token_query},
      {get(s + "/oauth-blocked?host=h&via=title"), RouteKind::blocked},
      {get(s + "/oauth-cancel"), RouteKind::cancel},
      // Foreign: no or wrong secret, wrong host, wrong method, near-miss paths, a second Host.
      {get("/oauth-token?token=%7B%7D"), RouteKind::not_found},
      {get("/ffffffffffffffffffffffffffffffff/oauth-cancel"), RouteKind::not_found},
      {get(s + "/oauth-cancel", "localhost:40000"), RouteKind::not_found},
      {get(s + "/oauth-cancel", "127.0.0.1:40001"), RouteKind::not_found},
      {get(s + "/oauth-cancel", "evil.example"), RouteKind::not_found},
      {"DELETE " + s + "/oauth-cancel HTTP/1.1\r\nHost: 127.0.0.1:40000\r\n\r\n", RouteKind::not_found},
      {get(s + "/oauth-cancel/x"), RouteKind::not_found},
      {get(s + "/favicon.ico"), RouteKind::not_found},
      {get("/x?next=" + s + "/oauth-cancel"), RouteKind::not_found},
      {"GET " + s + "/oauth-cancel HTTP/1.1\r\nHost: 127.0.0.1:40000\r\nHost: 127.0.0.1:40000\r\n\r\n", RouteKind::not_found},
  };
  for (const auto& c : cases) {
    auto read = read_all(c.bytes);
    ASSERT_EQ(read.status, ReadStatus::complete) << c.bytes;
    EXPECT_EQ(route_request(read.request, kSecret, kPort).kind, c.want) << c.bytes;
  }
  auto debug = route_request(read_all(get(s + "/oauth-debug?msg=click%20%3Cbutton%3E&i=1")).request, kSecret, kPort);
  EXPECT_EQ(debug.msg, "click <button>");
  EXPECT_TRUE(debug.click);
  auto blocked = route_request(read_all(get(s + "/oauth-blocked?host=" + std::string(150, 'h'))).request, kSecret, kPort);
  EXPECT_EQ(blocked.host.size(), 100u);
  EXPECT_EQ(blocked.via, "");
  auto no_token = route_request(read_all(get(s + "/oauth-token?x=1")).request, kSecret, kPort);
  EXPECT_EQ(no_token.kind, RouteKind::token_query);
  EXPECT_FALSE(no_token.token);
}

TEST(ListenerReader, AnswersAreByteExact) {
  EXPECT_EQ(kDonePage.size(), 196u);
  EXPECT_EQ(kNoContent.size(), 59u);
  EXPECT_EQ(kTooLarge.size(), 53u);
}

}  // namespace
}  // namespace brimlet::auth
