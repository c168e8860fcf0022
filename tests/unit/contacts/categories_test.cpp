// The stored category text: joining sorts, de-duplicates, trims and escapes; splitting reads the escapes back.
#include <gtest/gtest.h>

#include "contacts/categories.h"

namespace brimlet::contacts::categories {
namespace {

// Brackets around each part keep part limits visible: two parts "a" and "b" give "[a][b]", the
// single part "a,b" gives "[a,b]", and no parts give "".
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += "[" + p + "]";
  return out;
}

TEST(CategoryText, JoinAndSplitTable) {
  EXPECT_EQ(join_categories({"Work", "  ", "Friends", "Work"}), "Friends,Work");
  // When trimming leaves no name, the result is no value rather than an empty text.
  EXPECT_EQ(join_categories({" ", ""}), std::nullopt);
  EXPECT_EQ(join_categories({"x,y"}), "x\\,y");
  EXPECT_EQ(join_categories({"a\\b"}), "a\\\\b");
  EXPECT_EQ(join_categories({"a\nb"}), "a\\nb");
  // Splitting neither sorts nor de-duplicates, so "b,a,b" keeps three parts. A lone backslash at
  // the end stays, and "\\nx\\n" yields "x" because the decoded line breaks are trimmed too.
  struct Case {
    std::optional<std::string> text;
    const char* parts;
  } cases[] = {
      {"x\\,y", "[x,y]"}, {"a\\\\b", "[a\\b]"}, {"a\\nb", "[a\nb]"}, {"a\\Nb", "[a\nb]"}, {"a\\x", "[ax]"},
      {"ab\\", "[ab\\]"},  {",", ""},          {",,", ""},          {"   ", ""},        {"a , b", "[a][b]"},
      {"b,a,b", "[b][a][b]"}, {std::nullopt, ""}, {"\\nx\\n", "[x]"},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(split_categories(c.text)), c.parts) << c.text.value_or("<none>");
}

TEST(CategoryText, ContainsIsExactAndCaseSensitive) {
  const std::optional<std::string> text = "friends,work";
  EXPECT_TRUE(contains_category(text, "work"));
  // The name asked for is trimmed before it is compared.
  EXPECT_TRUE(contains_category(text, " work "));
  EXPECT_FALSE(contains_category(text, "Work"));
  EXPECT_FALSE(contains_category(text, " "));
  EXPECT_FALSE(contains_category(std::nullopt, "work"));
}

}  // namespace
}  // namespace brimlet::contacts::categories
