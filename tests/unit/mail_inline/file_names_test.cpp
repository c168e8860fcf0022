// Safe file names, the inline file shape, the raster sniffer and the retired link scheme.
#include <gtest/gtest.h>

#include <string>

#include "mail/inline/file_names.h"

namespace brimlet::mail::inline_images {
namespace {

TEST(SanitizeAttachmentFilename, Table) {
  struct Case {
    std::string name, expected;
  };
  // Only the part after the last slash or backslash is kept, then forbidden characters become one
  // underscore each: the seven of "q"*|<> give _q_____. Device names get a leading underscore in
  // any letter case and with any extension; com10 is not one, but lpt with a superscript three (C2
  // B3) is. Dots and blanks are trimmed at both ends, and if nothing remains the fallback is used.
  const Case cases[] = {
      {"../../passwd", "passwd"},
      {"C:\\Users\\x\\a:b?.png", "a_b_.png"},
      {"con.txt", "_con.txt"},
      {"Com1", "_Com1"},
      {"com10.txt", "com10.txt"},
      {"lpt\xC2\xB3.log", "_lpt\xC2\xB3.log"},
      {" ..hidden. ", "hidden"},
      {"...", "fb"},
      {"   ", "fb"},
      {"", "fb"},
      {"evil\xE2\x80\xAEgpj.exe", "evilgpj.exe"},  // right-to-left override removed
      {"a\tb.png", "ab.png"},                       // a tab is removed, not replaced
      {"\"q\"*|<>.txt", "_q_____.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_attachment_filename(c.name, "fb"), c.expected) << c.name;
  // The fallback is not cleaned in turn: its leading blanks and dot survive, so the caller answers
  // for its form.
  EXPECT_EQ(sanitize_attachment_filename("", "  .fallback is kept as given"), "  .fallback is kept as given");
}

TEST(FitFilenameLen, CutsOnBoundariesAndKeepsShortExtensions) {
  EXPECT_EQ(fit_filename_len(std::string(200, 'a')), std::string(200, 'a'));
  const std::string with_ext = std::string(245, 'a') + ".jpeg";
  // The limit is 200 bytes with the extension included: 200 - 5 for ".jpeg" leaves 195 bytes of
  // stem.
  EXPECT_EQ(fit_filename_len(with_ext), std::string(195, 'a') + ".jpeg");

  const std::string long_ext = std::string(230, 'a') + "." + std::string(19, 'e');  // 20-byte "extension"
  // A suffix this long is not taken for an extension, so the name is simply cut at 200 bytes.
  EXPECT_EQ(fit_filename_len(long_ext), std::string(200, 'a'));

  std::string korean;
  for (int i = 0; i < 80; ++i) korean += "\xEA\xB0\x80";  // 240 bytes of three-byte characters
  const std::string cut = fit_filename_len(korean + ".png");
  // The limit leaves 200 - 4 = 196 bytes for the stem. Sixty-five characters of three bytes fill
  // 195, and the last byte goes unused.
  EXPECT_EQ(cut, korean.substr(0, 195) + ".png");  // 196 would split a character
  EXPECT_LE(cut.size(), 200u);

  // The 196-byte cut falls inside the run of dots and blanks after the 190 letters. Those are
  // trimmed before ".txt" is put back, so the result is 194 bytes long.
  const std::string dotted = std::string(190, 'a') + ". . . . " + std::string(50, 'b') + ".txt";
  EXPECT_EQ(fit_filename_len(dotted), std::string(190, 'a') + ".txt");
}

TEST(SniffImageMime, Table) {
  struct Case {
    std::string bytes;
    std::optional<std::string_view> expected;
  };
  // Each format comes with a near miss: a signature one byte short, a wrong GIF version, or a RIFF
  // container of another kind. For WebP the four size bytes after "RIFF" may hold anything, and
  // "WEBP" must follow them.
  const Case cases[] = {
      {std::string("\x89PNG\r\n\x1A\n", 8), "image/png"},
      {std::string("\x89PNG\r\n\x1A", 7), std::nullopt},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"\xFF\xD8", std::nullopt},
      {"GIF89a...", "image/gif"},
      {"GIF88a", std::nullopt},
      {"RIFF\x01\x02\x03\x04WEBPVP8", "image/webp"},
      {"RIFF\x01\x02\x03\x04WAVE", std::nullopt},
      {"BM", "image/bmp"},
      {"B", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_image_mime(c.bytes), c.expected) << c.bytes;
}

TEST(LegacyInlineAssetUrl, PercentEncodesEveryReservedByte) {
  // Slashes are encoded as well, so the whole path becomes a single segment of the link. The
  // Korean letter below is escaped byte by byte, while "~" stays.
  EXPECT_EQ(legacy_inline_asset_url("/a b/c.png"), "brimlet-inline://localhost/%2Fa%20b%2Fc.png");
  EXPECT_EQ(legacy_inline_asset_url("\xED\x95\x9C~x"), "brimlet-inline://localhost/%ED%95%9C~x");
}

TEST(InlineNames, ShapeOfWrittenFilesAndFolderNames) {
  const std::string hex32(32, 'a');
  // The shape is a number, a hyphen, 32 hex digits in either case, an underscore and a rest that
  // may be empty.
  EXPECT_TRUE(has_inline_file_shape("0-" + hex32 + "_logo.png"));
  EXPECT_TRUE(has_inline_file_shape("12-" + std::string(32, 'F') + "_"));
  EXPECT_FALSE(has_inline_file_shape("0-" + std::string(31, 'a') + "_logo.png"));
  EXPECT_FALSE(has_inline_file_shape("-" + hex32 + "_x"));
  EXPECT_FALSE(has_inline_file_shape("x1-" + hex32 + "_x"));
  EXPECT_FALSE(has_inline_file_shape("image.png"));
  // Names built by inline_file_name must pass the check, or the sweep would not recognise them as
  // inline files.
  EXPECT_TRUE(has_inline_file_shape(inline_file_name(3, hex32, std::nullopt)));
  EXPECT_EQ(inline_file_name(3, hex32, std::string("../a:b.png")), "3-" + hex32 + "_a_b.png");

  for (const char* ok : {"0b9c2d7e-1f1a-4c3e-9b1a-0f5e6d7c8b9a", "abc_DEF-1"}) EXPECT_TRUE(is_plain_folder_name(ok));
  for (const char* bad : {"", "..", "a/b", "a b", "x.y", "a\\b"}) EXPECT_FALSE(is_plain_folder_name(bad)) << bad;
  // The explicit length keeps the NUL byte in the string. A plain literal would end there and test
  // just "a".
  EXPECT_FALSE(is_plain_folder_name(std::string("a\0b", 3)));
  // Blanks and repeated angle brackets are stripped from both ends.
  EXPECT_EQ(bare_content_id("  <<logo1>> "), "logo1");
}

}  // namespace
}  // namespace brimlet::mail::inline_images
