// Pure readings of the backend session: JWT time claims, provider names, the classification of the backend's
// answers to its token mutations, and the rotation margin with its saturating arithmetic.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <limits>

#include "auth/api_client.h"
#include "auth/oauth2/jwt_claims.h"
#include "auth/oauth2_provider/provider_name.h"
#include "auth/rework/classify.h"
#include "auth/rework/token_provider.h"
#include "auth/workspace_config.h"
#include "db/encryption.h"

namespace brimlet::auth {
namespace {

using Json = nlohmann::json;
using oauth2::JwtTimeClaims;
using rework::refresh::AuthVerdict;

std::string url64(std::string_view bytes, bool keep_padding = false) {
  std::string s = db::encryption::encode_base64(bytes, keep_padding);
  for (auto& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}
std::string jwt(const std::string& payload, bool keep_padding = false) {
  return url64(R"({"alg":"HS256"})") + "." + url64(payload, keep_padding) + ".sig";
}

TEST(JwtTimeClaims, ReadsExpAndOptionalIat) {
  struct Case {
    std::string token;
    std::optional<JwtTimeClaims> want;
  };
  const std::vector<Case> cases = {
      {jwt(R"({"exp":10})"), JwtTimeClaims{10, std::nullopt}},
      {jwt(R"({"exp":10,"iat":4})"), JwtTimeClaims{10, 4}},
      {jwt(R"({"exp":-5})"), JwtTimeClaims{-5, std::nullopt}},
      {jwt(R"({"exp":9223372036854775807,"iat":-9223372036854775808})"),
       JwtTimeClaims{INT64_MAX, INT64_MIN}},
      {jwt(R"({"exp":10,"iat":"4"})"), JwtTimeClaims{10, std::nullopt}},
      {jwt(R"({"exp":10,"iat":4.5})"), JwtTimeClaims{10, std::nullopt}},
      {jwt(R"({"exp":10.5})"), std::nullopt},
      {jwt(R"({"exp":"10"})"), std::nullopt},
      {jwt(R"({"exp":9223372036854775808})"), std::nullopt},
      {jwt(R"({"iat":4})"), std::nullopt},
      {jwt(R"([10])"), std::nullopt},
      {jwt(R"({"exp":10})", true), std::nullopt},  // "=" kept: not the JWT form
      {"onlyonesegment", std::nullopt},
      {"a.!!!.c", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(oauth2::jwt_time_claims(c.token), c.want) << c.token;
}

TEST(ProviderName, MapsBySubstringIgnoringCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Google Workspace", "gmail"}, {"GMAIL", "gmail"},        {"Microsoft 365", "ms365"},
      {"microsoft", "ms365"},        {"Exchange 2019", "quorvane"}, {"", "quorvane"},
      {"Quorvane Mail", "quorvane"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(oauth2_provider::map_provider_name(name), want) << name;
}

Json errors(std::initializer_list<Json> list) {
  Json array = Json::array();
  for (const auto& e : list) array.push_back(e);
  return Json{{"errors", array}};
}
Json err(const std::string& message, Json code = nullptr) {
  Json e = {{"message", message}};
  if (!code.is_null()) e["extensions"] = {{"code", code}};
  return e;
}

TEST(AuthVerdict, ClassifiesStatusAndErrors) {
  struct Case {
    const char* name;
    int status;
    Json body;
    AuthVerdict want;
  };
  const std::vector<Case> cases = {
      {"2xx without errors", 200, {{"data", Json::object()}}, AuthVerdict::Success},
      {"5xx without errors", 502, {{"data", Json::object()}}, AuthVerdict::Transient},
      {"errors not an array", 200, {{"errors", "oops"}}, AuthVerdict::Transient},
      {"errors null", 200, {{"errors", nullptr}}, AuthVerdict::Success},
      {"errors empty", 401, {{"errors", Json::array()}}, AuthVerdict::Transient},
      {"body not an object", 200, Json::array(), AuthVerdict::Success},
      {"600 quoting 401", 200, errors({err("Result.Status_Code: 401", "600")}), AuthVerdict::Rejected},
      {"600 quoting 500", 200, errors({err("result.status_code 500", 600)}), AuthVerdict::Transient},
      {"600 quoting a huge number", 200, errors({err("result.status_code: 99999401", 600)}), AuthVerdict::Transient},
      {"600 not match access token", 200, errors({err("Not Match Access Token", 600)}), AuthVerdict::Rejected},
      {"600 beats the message", 200, errors({err("refresh token has expired", 600)}), AuthVerdict::Transient},
      {"e3q8 in capitals", 401, errors({err("signature has expired", "E3Q8")}), AuthVerdict::Transient},
      {"text 402 with blanks", 200, errors({err("x", " 402 ")}), AuthVerdict::Rejected},
      {"text -402 is a text", 200, errors({err("Signature has expired", "-402")}), AuthVerdict::Permanent},
      {"graced and permanent", 200, errors({err("refresh token has expired"), err("token has been revoked")}),
       AuthVerdict::Permanent},
      {"700 whatever the status", 500, errors({err("x", 700)}), AuthVerdict::Rejected},
      {"refresh token has expired", 200, errors({err("Refresh token has expired")}), AuthVerdict::Graced},
      {"401 matching nothing", 401, errors({err("who knows")}), AuthVerdict::Transient},
      {"not enough segments", 401, errors({err("Not enough segments")}), AuthVerdict::Permanent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rework::refresh::classify_auth_response(c.status, c.body), c.want) << c.name;
  }
}

TEST(AuthVerdict, KnownTransientCodesRotationAndSummary) {
  using namespace rework::refresh;
  EXPECT_TRUE(has_known_transient_code(errors({err("a", 600), err("b", "e3q8")})));
  EXPECT_FALSE(has_known_transient_code(errors({err("a", 600), err("b")})));
  EXPECT_FALSE(has_known_transient_code(Json{{"errors", Json::array()}}));

  EXPECT_EQ(classify_rotation(Json{{"data", {{"refreshToken", {{"refreshToken", nullptr}}}}}}, "r"), "absent");
  EXPECT_EQ(classify_rotation(Json{{"data", {{"refreshToken", {{"refreshToken", "r"}}}}}}, "r"), "same");
  EXPECT_EQ(classify_rotation(Json{{"data", {{"refreshToken", {{"refreshToken", "r2"}}}}}}, "r"), "rotated");

  EXPECT_EQ(unclassified_error_summary(Json::object()), "errors 없음");
  const std::string long_message(121, 'm');
  auto five = errors({err("  a \n b  ", 7), err(long_message, "abcdefghijklmnopqrstuvwxyz"), err("mail bob@example.com"),
                      err("d"), err("e")});
  const std::string summary = unclassified_error_summary(five);
  EXPECT_EQ(summary.find("code=7 message=\"a b\"; code=abcdefghijklmnopqrst message=\"" +
                         std::string(120, 'm') + "…\"; code=- message=\""),
            0u)
      << summary;
  EXPECT_EQ(summary.find("bob@example.com"), std::string::npos) << summary;
  EXPECT_TRUE(summary.ends_with("\" (+2)")) << summary;
}

TEST(RotationMargin, HalfTheLifetimeAtMostThirtyAndSaturating) {
  using namespace rework::token_provider;
  const std::int64_t now = 1'900'000'000;
  struct Case {
    const char* name;
    JwtTimeClaims claims;
    bool rotate;
  };
  const std::vector<Case> cases = {
      {"40 s token, 21 s left", {now + 21, now + 21 - 40}, false},
      {"40 s token, 20 s left", {now + 20, now + 20 - 40}, true},
      {"no iat, 31 s left", {now + 31, std::nullopt}, false},
      {"no iat, 30 s left", {now + 30, std::nullopt}, true},
      {"exp before iat uses 30", {now + 30, now + 100}, true},
      {"1 s token, 1 s left", {now + 1, now}, false},
      {"1 s token at exp", {now, now - 1}, true},
      {"expired", {now - 100, std::nullopt}, true},
      {"3600 s token, 31 s left", {now + 31, now + 31 - 3600}, false},
      {"exp far in the future, iat far in the past", {INT64_MAX, INT64_MIN}, false},
      {"exp far in the past", {INT64_MIN, std::nullopt}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(needs_rotation(c.claims, now), c.rotate) << c.name;
  EXPECT_EQ(rotation_margin({INT64_MAX, INT64_MIN}), 30);
  EXPECT_EQ(rotation_margin({now + 40, now}), 20);
  EXPECT_EQ(remaining_seconds({INT64_MIN, std::nullopt}, now), INT64_MIN);
  EXPECT_EQ(remaining_seconds({INT64_MAX, std::nullopt}, -now), INT64_MAX);
}

// An answer nested 300 levels deep is refused as unreadable before it is parsed (copying or dumping it later
// would recurse once per level); the same answer without the deep member is read, so the depth alone refuses it.
TEST(DeepAnswers, RefusedLikeUnparsableTextAtEachReader) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    const char* site;
    std::string shallow;  // a readable answer ending in '}', the deep member is spliced in before it
    std::function<bool(const std::string&)> reads;
  };
  const std::vector<Case> cases = {
      {"jwt claims", R"({"exp":10})", [](const std::string& t) { return oauth2::jwt_time_claims(jwt(t)).has_value(); }},
      {"imap verification", R"({"code":200,"message":"ok"})",
       [](const std::string& t) {
         auto r = api_client::parse_verify_imap_response(t);
         if (!r) {
           EXPECT_NE(r.error().find("nested deeper than 256 levels"), std::string::npos) << r.error();
         }
         return r.has_value();
       }},
      {"workspace config", R"({"code":0,"data":{"config":{}}})",
       [](const std::string& t) { return workspace_config::parse_workspace_response(t).has_value(); }},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.reads(c.shallow)) << c.site;
    std::string with_deep = c.shallow;
    with_deep.insert(with_deep.size() - 1, R"(,"x":)" + deep);
    EXPECT_FALSE(c.reads(with_deep)) << c.site;
  }
}

}  // namespace
}  // namespace brimlet::auth
