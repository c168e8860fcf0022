#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json_input/json_input.h"
#include "json_input/member_text.h"
#include "json_input/parse_capped.h"

namespace brimlet::json_input {
namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonInput, DepthIsCountedOnBracketsOutsideStrings) {
  struct Case {
    std::string text;
    bool too_deep;
  };
  const std::vector<Case> cases = {
      {nested(256), false},
      {nested(257), true},
      {R"({"a":)" + nested(255) + "}", false},
      {R"({"a":)" + nested(256) + "}", true},
      // Brackets inside strings, also after escaped quotes and backslashes, are text.
      {R"(")" + std::string(1000, '[') + R"(")", false},
      {R"(["\"[[[[", "\\", )" + nested(254) + "]", false},
      {R"(["\\")" + std::string(300, '[') + "]", true},
      // Depth goes back down: many shallow siblings are fine.
      {"[" + std::string(10'000, ' ') + [] {
         std::string many;
         for (int i = 0; i < 1000; ++i) many += (i ? "," : "") + nested(200);
         return many;
       }() + "]",
       false},
      {"]]]]" + nested(10), false},
  };
  for (const auto& c : cases) EXPECT_EQ(nests_deeper_than(c.text), c.too_deep) << c.text.substr(0, 80);
}

TEST(JsonInput, ParseRefusesDeepTextAndReportsSyntaxErrorsWithoutThrowing) {
  auto deep = parse(R"({"id":)" + nested(300'000) + "}");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "nested deeper than 256 levels");
  EXPECT_TRUE(parse_or_discarded(nested(100'000, '{', '}')).is_discarded());

  auto broken = parse("{\"a\":");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("not JSON: ")) << broken.error();
  // In our words: neither the parser's tag nor a quote of the input.
  auto long_token = parse("[" + std::string(100'000, 't') + "]");
  ASSERT_FALSE(long_token.has_value());
  EXPECT_EQ(long_token.error().find("json.exception"), std::string::npos) << long_token.error();
  EXPECT_LT(long_token.error().size(), 200u) << long_token.error();
  EXPECT_TRUE(parse_or_discarded("nope").is_discarded());

  auto fine = parse(R"({"a":[1,{"b":"]]]"}]})");
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ((*fine)["a"][1]["b"], "]]]");
  EXPECT_EQ(parse_or_discarded(nested(256)).size(), 1u);
}

TEST(JsonInput, RepeatedKeysAreNotedByPathAndRefusedWhereReadersAskForIt) {
  std::vector<std::string> repeated;
  auto value = parse_noting_repeats(
      R"({"id":1,"args":{"request":{"to_addr":[{"email":"a","email":"b"}],"subject":"x","subject":"y"},)"
      R"("a/b":{"k":1,"k":2}},"id":2})",
      repeated);
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ((*value)["args"]["request"]["subject"], "y");  // the last one stays, as in parse
  EXPECT_EQ(repeated, (std::vector<std::string>{"/args/request/to_addr/0/email", "/args/request/subject",
                                                "/args/a~1b/k", "/id"}));
  repeated.clear();
  ASSERT_TRUE(parse_noting_repeats(R"([{"a":1},{"a":2},[{"a":3}]])", repeated).has_value());
  EXPECT_TRUE(repeated.empty());
  EXPECT_FALSE(parse_noting_repeats(nested(300), repeated).has_value());

  // A key repeated many times is noted once, and below the top object only the first repeats are noted: a text of
  // repeats costs what its open objects hold, not a path per repeat.
  std::string many = R"({"cmd":1,"cmd":2,"cmd":3,"args":{"a":1,"a":2,"a":3)";
  for (int i = 0; i < 40; ++i) many += ",\"k" + std::to_string(i) + "\":1,\"k" + std::to_string(i) + "\":2";
  many += R"(},"window":1,"window":2})";
  repeated.clear();
  ASSERT_TRUE(parse_noting_repeats(many, repeated).has_value());
  ASSERT_EQ(repeated.size(), 1u + 16u + 1u);
  EXPECT_EQ(repeated[0], "/cmd");
  EXPECT_EQ(repeated[1], "/args/a");
  EXPECT_EQ(repeated[16], "/args/k14");
  EXPECT_EQ(repeated.back(), "/window");

  EXPECT_EQ(parse_unique_keys(R"([{"email":"a","email":"b"}])").error(), "duplicate field `email`");
  EXPECT_TRUE(parse_unique_keys(R"([{"email":"a"},{"email":"b"}])").has_value());
}

// Keys of any length: a repeat under a path of a hundred keys of 64 KiB each is noted (the first one always is),
// and the ones after it only while their paths fit the small budget, so that repeats under long keys cost one path
// of the text's length, not one per repeat.
TEST(JsonInput, RepeatsUnderLongKeysAreNotedOnceAndTheirPathsStayWithinABudget) {
  constexpr int kDepth = 100;
  const std::string long_key(64 * 1024, 'L');
  std::string text = R"({"args":)";
  for (int level = 0; level < kDepth; ++level) text += "{\"" + long_key + std::to_string(level) + "\":";
  text += R"({"r":1,"r":2,"s":1,"s":2,"t":1,"t":2})";
  text += std::string(kDepth, '}');
  text += R"(,"args2":{"short":1,"short":2}})";
  std::vector<std::string> repeated;
  ASSERT_TRUE(parse_noting_repeats(text, repeated).has_value());
  ASSERT_EQ(repeated.size(), 1u);
  EXPECT_TRUE(repeated[0].starts_with("/args/" + long_key + "0/"));
  EXPECT_TRUE(repeated[0].ends_with("99/r"));
  EXPECT_GT(repeated[0].size(), kDepth * long_key.size());

  // Short paths after it fit, up to the count: readers that look for their own key still find it.
  std::string mixed = R"({"args":{"a":{"x":1,"x":2},"b":{"y":1,"y":2}}})";
  repeated.clear();
  ASSERT_TRUE(parse_noting_repeats(mixed, repeated).has_value());
  EXPECT_EQ(repeated, (std::vector<std::string>{"/args/a/x", "/args/b/y"}));
}

// The value text of a top-level member, read as written: strings with brackets, escaped quotes and commas do not end
// it early; a member of the same name nested deeper is not it; a text that breaks off gives nothing.
TEST(JsonInput, MemberTextIsTheValueAsWrittenOfTheLastTopLevelMember) {
  struct Case {
    std::string text;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases{
      {R"({"id":7,"cmd":"x"})", "7"},
      {R"({ "cmd" : "x" , "id" :  -1.5e3  })", "-1.5e3"},
      {R"({"id":"a\"}],{b","cmd":"x"})", R"("a\"}],{b")"},
      {R"({"id":[1,{"k":"]"}],"x":{"id":2}})", R"([1,{"k":"]"}])"},
      {R"({"x":{"id":2},"y":[{"id":3}]})", std::nullopt},
      {R"({"id":1,"id":{"a":null}})", R"({"a":null})"},
      {R"({"\u0069d":true})", "true"},
      {R"({"i\"d":1})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {R"({"id":1)", std::nullopt},
      {R"({"id":"open)", std::nullopt},
      {R"({"id" 1})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = member_text(c.text, "id");
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.value) << c.text;
  }
}

// Sites that catch the parser's exception, or pass it a callback, get the refusal as that same exception.
TEST(JsonInput, ParseCappedThrowsTheParserExceptionForDeepText) {
  EXPECT_THROW(parse_capped(nested(300)), nlohmann::json::parse_error);
  EXPECT_THROW(parse_capped("{\"a\":"), nlohmann::json::parse_error);
  std::vector<std::string> keys;
  nlohmann::json::parser_callback_t collect = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key) keys.push_back(parsed.get<std::string>());
    return true;
  };
  EXPECT_THROW(parse_capped(R"({"a":)" + nested(300) + "}", collect), nlohmann::json::parse_error);
  EXPECT_TRUE(keys.empty());  // refused before the parser ran
  EXPECT_EQ(parse_capped(R"({"a":1,"b":)" + nested(255) + "}", collect)["a"], 1);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
}

// The parser types a number by how it is written: an integer above the signed range stays unsigned, and one with a
// fraction or exponent is a float even when its value is whole. Only the written whole numbers of the signed range
// are taken.
TEST(JsonInput, Signed64TakesWrittenWholeNumbersOfTheSignedRangeOnly) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"0", 0},
      {"-1", -1},
      {"42", 42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"5\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto value = parse(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(signed_64(*value), expected) << text;
  }
}

// A reader that takes a number however it is written holds it to the signed range: the bounds for what lies
// beyond, toward zero for a fraction.
TEST(JsonInput, Saturated64HoldsEveryNumberToTheSignedRange) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"42", 42},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", INT64_MAX},
      {"18446744073709551615", INT64_MAX},
      {"100.9", 100},
      {"-100.9", -100},
      {"1e2", 100},
      {"9.3e18", INT64_MAX},
      {"-9.3e18", INT64_MIN},
      {"\"5\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto value = parse(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(saturated_64(*value), expected) << text;
  }
  // 2^63 is the first double above the range, and the largest one below it is taken as itself.
  EXPECT_EQ(saturated_64(9223372036854775808.0), INT64_MAX);
  EXPECT_EQ(saturated_64(9223372036854774784.0), 9223372036854774784);
  EXPECT_EQ(saturated_64(-9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(saturated_64(std::nan("")), 0);
  EXPECT_EQ(saturated_64(-HUGE_VAL), INT64_MIN);
}

}  // namespace
}  // namespace brimlet::json_input
