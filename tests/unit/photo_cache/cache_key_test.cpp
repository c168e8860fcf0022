// The photo cache key: the same photo under another fragment, host case or signature finds the same entry; other
// query pairs keep their order and spelling decides nothing but their encoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "photo_cache/cache_key.h"

namespace brimlet::photo_cache::service {
namespace {

TEST(PhotoCacheKey, EqualForTheSamePhotoDifferentOtherwise) {
  const std::string base = "https://lh3.googleusercontent.com/a/photo.jpg?sz=64";
  EXPECT_EQ(cache_key(base), "photo:776b45fa59e97831732c27d46d514b2a6404cf398b26dec855d4817054f5fdd3");
  EXPECT_EQ(cache_key(base).size(), 70u);
  for (const std::string& same : std::vector<std::string>{
           base + "#frag", "https://LH3.GoogleUserContent.com/a/photo.jpg?sz=64",
           "  https://lh3.googleusercontent.com/a/photo.jpg?sz=64\xe3\x80\x80\n",
           base + "&token=abc", base + "&Signature=1&X-Amz-Date=2&x-amz-credential=3&EXPIRES=4",
           "https://lh3.googleusercontent.com/a/photo.jpg?sig=9&sz=64&expiry=1",
           "https://lh3.googleusercontent.com:443/a/photo.jpg?sz=64", "https://lh3.googleusercontent.com/a/./photo.jpg?sz=64"}) {
    EXPECT_EQ(cache_key(same), cache_key(base)) << same;
  }
  for (const std::string& other : std::vector<std::string>{
           "https://lh3.googleusercontent.com/a/photo.jpg?sz=65", "https://lh3.googleusercontent.com/a/Photo.jpg?sz=64",
           "http://lh3.googleusercontent.com/a/photo.jpg?sz=64", base + "&v=2"}) {
    EXPECT_NE(cache_key(other), cache_key(base)) << other;
  }
  EXPECT_NE(cache_key("https://h.example/p?a=1&b=2"), cache_key("https://h.example/p?b=2&a=1"));
  // Only signed pairs: the query goes with its "?".
  EXPECT_EQ(cache_key("https://h.example/p?token=1&x-amz-signature=2"), cache_key("https://h.example/p"));
  EXPECT_EQ(cache_key("https://h.example/p?"), cache_key("https://h.example/p"));
  // Remaining pairs are written again by the form serializer.
  EXPECT_EQ(cache_key("https://h.example/p?a=b%20c"), cache_key("https://h.example/p?a=b+c"));
  EXPECT_EQ(cache_key("https://h.example/p?flag"), cache_key("https://h.example/p?flag="));
  EXPECT_EQ(cache_key("https://h.example/p?n=%7e"), cache_key("https://h.example/p?n=~"));
  // Not a URL: the trimmed text is hashed.
  EXPECT_EQ(cache_key("  not a url \t"), "photo:d8b5bf9b9fd4760c61234d12614d80c96892c75fe92d8819c6320f1ca6b3533d");
}

}  // namespace
}  // namespace brimlet::photo_cache::service
