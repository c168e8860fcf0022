// The next page's token read from a listing's text before its decoding: only the top-level member counts, and a
// token the scan cannot take as written is left to the decoding.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "calendar/google_sync/page_token.h"

namespace brimlet::calendar::google_sync {
namespace {

TEST(GooglePageToken, OnlyAPlainTopLevelStringIsTaken) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"after the items", R"({"kind":"x","items":[{"id":"a"}],"nextPageToken":"p2"})", "p2"},
      {"before the items, with blanks", " {\n \"nextPageToken\" : \"p2\" ,\"items\":[]}", "p2"},
      {"after values of every kind", R"({"a":1,"b":true,"c":null,"d":-2.5e3,"e":{"f":[1,{"g":"}"}]},"nextPageToken":"t"})", "t"},
      {"inside an item only", R"({"items":[{"nextPageToken":"no","description":"\"nextPageToken\":\"no\""}]})",
       std::nullopt},
      {"in a string with brackets and quotes before it", R"({"items":[{"d":"]}\"[{"}],"nextPageToken":"p3"})", "p3"},
      {"none on the last page", R"({"items":[],"nextSyncToken":"s"})", std::nullopt},
      {"written with an escape", R"({"nextPageToken":"p\/2"})", std::nullopt},
      {"a key written with an escape", R"({"next\u0050ageToken":"p2"})", std::nullopt},
      {"not a string", R"({"nextPageToken":12})", std::nullopt},
      {"not an object", R"(["nextPageToken","p2"])", std::nullopt},
      {"cut in the items", R"({"items":[{"id":"a")", std::nullopt},
      {"cut in the token", R"({"nextPageToken":"p2)", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_next_page_token(c.text), c.token);
  }
}

}  // namespace
}  // namespace brimlet::calendar::google_sync
