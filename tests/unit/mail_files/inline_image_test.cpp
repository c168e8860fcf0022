// Decoding the page's image data: URLs: the kind comes from the bytes, every malformed or oversized URL is refused,
// and the names of saved and cached copies.
#include <gtest/gtest.h>

#include "commands/mail/inline_image.h"
#include "db/encryption.h"

namespace brimlet::commands::mail {
namespace {

const std::string kPng("\x89PNG\r\n\x1A\nIHDR", 12);
const std::string kPngBase64 = "iVBORw0KGgpJSERS";

TEST(InlineImageUrl, AcceptsRealImagesWhateverTheUrlDeclares) {
  struct Case {
    std::string url;
    std::string mime;
    std::string extension;
  };
  const std::vector<Case> cases = {
      {"data:image/png;base64," + kPngBase64, "image/png", "png"},
      {"DATA:IMAGE/PNG;BASE64," + kPngBase64, "image/png", "png"},
      {"data:image/jpeg;base64," + kPngBase64, "image/png", "png"},
      {"data:image/png;base64," + db::encryption::encode_base64("\xFF\xD8\xFF\xE0xx", true), "image/jpeg", "jpg"},
      {"data:image/x;base64," + db::encryption::encode_base64("GIF89a..", true), "image/gif", "gif"},
      {"data:image/x;base64," + db::encryption::encode_base64(std::string("RIFF\0\0\0\0WEBPVP8 ", 16), true), "image/webp", "webp"},
      {"data:image/x;charset=a;base64," + db::encryption::encode_base64("BM....", true), "image/bmp", "bmp"},
      {"data:image/bmp;base64,Qk0=", "image/bmp", "bmp"},
  };
  for (const auto& c : cases) {
    auto got = decode_inline_image_url(c.url);
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(got->mime, c.mime) << c.url;
    EXPECT_EQ(got->extension, c.extension) << c.url;
  }
  EXPECT_EQ(decode_inline_image_url("data:image/png;base64," + kPngBase64)->bytes, kPng);
}

TEST(InlineImageUrl, RefusesWhatIsNotABase64Image) {
  const std::vector<std::string> urls = {
      "data:image/png," + kPngBase64,                                   // no base64 marker
      "cid:part1@example",                                              // not a data: URL
      "https://example.com/a.png",                                      // web address
      "data:image/png;base64" + kPngBase64,                             // no comma
      "data:text/html;base64," + kPngBase64,                            // not an image type
      "data:image/;base64," + kPngBase64.substr(0, 0),                  // empty payload
      "data:image/png;base64,iVBORw0K\nGgpJSERS",                       // line break
      "data:image/png;base64, iVBORw0KGgpJSERS",                        // blank
      "data:image/png;base64,iVBORw0KGgpJSER",                          // unpadded length
      "data:image/bmp;base64,Qk1=",                                     // "BM" with non-canonical padding bits
      "data:image/png;base64,aGVsbG8gd29ybGQ=",                         // text
      "data:image/png;base64,QlA=",                                     // too short for any kind
  };
  for (const auto& url : urls) EXPECT_FALSE(decode_inline_image_url(url)) << url;
}

TEST(InlineImageUrl, PayloadLimitHoldsBeforeDecoding) {
  // The largest payload that passes the length check decodes to one byte less than 25 MiB.
  std::string largest = kPng + std::string(kInlineImageByteLimit - 1 - kPng.size(), '\0');
  std::string url = "data:image/png;base64," + db::encryption::encode_base64(largest, true);
  ASSERT_LE(url.size() - 22, kInlineUrlPayloadLimit);
  auto got = decode_inline_image_url(url);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes.size(), kInlineImageByteLimit - 1);

  largest.push_back('\0');  // 25 MiB exactly: its base64 is one character over the limit
  url = "data:image/png;base64," + db::encryption::encode_base64(largest, true);
  EXPECT_EQ(url.size() - 22, kInlineUrlPayloadLimit + 1);
  EXPECT_FALSE(decode_inline_image_url(url));
  // Over the limit is refused even when the characters are not base64 at all.
  EXPECT_FALSE(decode_inline_image_url("data:image/png;base64," + std::string(kInlineUrlPayloadLimit + 1, '!')));
}

TEST(InlineImageNames, CachedCopyIsNamedByKeylessSipHash13) {
  // Reference values from another SipHash-1-3 implementation with both keys zero, over length then bytes.
  EXPECT_EQ(inline_image_content_hash(""), 0xbd60acb658c79e45u);
  EXPECT_EQ(inline_image_content_hash(kPng), 0xd3b6a992cf03a9feu);
  EXPECT_EQ(inline_open_file_name(DecodedInlineImage{kPng, "image/png", "png"}),
            "inline_image_image_d3b6a992cf03a9fe.png");
}

TEST(InlineImageNames, HintIsCleanedAndTakesTheRealExtension) {
  struct Case {
    std::optional<std::string> hint;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "image.png"},
      {"Unknown", "image.png"},
      {"unknown", "unknown.png"},
      {"photo.JPEG", "photo.png"},
      {"scan.tiff", "scan.tiff.png"},
      {"../../etc/pic.gif", "pic.png"},
      {"dir\\sub\\pic.bmp", "pic.png"},
      {".png", "png.png"},
      {"", "image.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_save_file_name(c.hint, "png"), c.expected) << c.hint.value_or("<none>");
}

}  // namespace
}  // namespace brimlet::commands::mail
