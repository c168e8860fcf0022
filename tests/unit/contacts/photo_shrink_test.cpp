// Photos shrunk for the Google push: the sizes the box gives, each format's path, and headers that claim more
// pixels than are ever decoded.
#include <gtest/gtest.h>

#include <zlib.h>

#include "contacts/vcf_import/photo_shrink.h"
#include "support/process_memory.h"

namespace brimlet::contacts::vcf_import {
namespace {

std::string jpeg(int w, int h) {
  std::string rgb(static_cast<std::size_t>(w) * h * 3, '\0');
  // The values run through 251 steps before repeating, so the picture is not one flat colour. The
  // size above is computed in size_t, because the cast comes before the multiplications.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<char>(i * 7 % 251);
  return *encode_jpeg_rgb(w, h, rgb, 90);
}
std::string png(int w, int h, int channels) {
  return *encode_png(w, h, channels, std::string(static_cast<std::size_t>(w) * h * channels, '\x55'));
}

// Writes the highest byte first, as PNG requires for its numbers: 30000 is 0x7530 and becomes 00
// 00 75 30.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}
std::string chunk(const std::string& type, const std::string& data) {
  std::string out;
  put32(out, static_cast<std::uint32_t>(data.size()));
  // The length counts the data alone, but the checksum covers type and data together, hence the
  // joined body.
  const std::string body = type + data;
  out += body;
  put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  return out;
}
// A well-formed file of about 40 KB whose header claims 30000 x 30000 pixels (its data runs out long before).
std::string huge_png_header() {
  std::string ihdr;
  put32(ihdr, 30000), put32(ihdr, 30000);
  // The explicit length of 5 keeps the zero bytes; a plain C string would end at the first of
  // them.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  const std::string zeros(40u << 20, '\0');
  // compressBound gives the worst-case size for the buffer. compress2 then writes the real length
  // back into size, and the resize cuts off the unused tail, which would otherwise end up inside
  // the IDAT chunk.
  uLongf size = compressBound(zeros.size());
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(zeros.data()), zeros.size(), 9);
  packed.resize(size);
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + chunk("IDAT", packed) + chunk("IEND", "");
}

// The longer side becomes 500 and the other is rounded to the nearest whole pixel, but never below
// 1. So 600x601 gives 600*500/601 = 499.2, hence 499; 1001x1000 gives 499.5, hence 500; and 5000x1
// gives 0.1, raised to 1.
TEST(PhotoShrink, SizesTable) {
  struct Case {
    int w, h, nw, nh;
  } cases[] = {{1000, 400, 500, 200}, {600, 601, 499, 500}, {2000, 1000, 500, 250}, {2000, 1500, 500, 375},
               {5000, 1, 500, 1},     {1, 5000, 1, 500},     {1001, 1000, 500, 500}, {501, 3, 500, 3}};
  for (const auto& c : cases) EXPECT_EQ(shrink_size(c.w, c.h), (std::pair{c.nw, c.nh})) << c.w << "x" << c.h;
}

TEST(PhotoShrink, FormatsTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::pair<int, int>> size;  // after; none: unchanged bytes
    const char* mime;
  } cases[] = {
      {"jpeg 1000x400", jpeg(1000, 400), std::pair{500, 200}, "image/jpeg"},
      {"png 600x601 rgba", png(600, 601, 4), std::pair{499, 500}, "image/png"},
      {"png gray", png(800, 100, 1), std::pair{500, 63}, "image/png"},
      {"jpeg 500x300", jpeg(500, 300), std::nullopt, "image/jpeg"},
      {"gif", "GIF89a" + std::string(100, '\0'), std::nullopt, "image/gif"},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(100, '\0'), std::nullopt, "image/webp"},
      {"30000x30000 header", huge_png_header(), std::nullopt, "image/png"},
      {"cut jpeg", jpeg(1000, 400).substr(0, 600), std::nullopt, "image/jpeg"},
      {"noise", std::string(64, 'x'), std::nullopt, "image/jpeg"},
  };
  // A shrunk photo is encoded anew, so only its dimensions are compared. Photos that already fit,
  // are of another format or cannot be decoded must come back byte for byte, and the declared type
  // stays the same in every case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = c.bytes;
    auto out = shrink_photo(vcard::PhotoBytes{c.bytes, c.mime});
    EXPECT_EQ(out.mime, c.mime);
    if (c.size) {
      EXPECT_EQ(image_size(out.bytes), c.size);
    } else {
      EXPECT_EQ(out.bytes, before);
    }
  }
}

TEST(PhotoShrink, AHeaderClaimingGigapixelsIsNeverDecoded) {
  const std::string bytes = huge_png_header();
  // Building the file already took more than 40 MB, so the peak is reset afterwards; otherwise
  // that work would count against the shrinking.
  brimlet::testing::reset_peak_resident();
  const std::uint64_t before = brimlet::testing::resident_bytes();
  auto out = shrink_photo(vcard::PhotoBytes{bytes, "image/png"});
  EXPECT_EQ(out.bytes, bytes);
  // The claim is 900 million pixels, about 900 MB even at one byte each, so the 64 MiB allowance
  // leaves room for ordinary work but not for such a buffer.
  EXPECT_LT(brimlet::testing::peak_resident_bytes(), before + (64u << 20)) << "no pixel buffer for the claimed size";
}

}  // namespace
}  // namespace brimlet::contacts::vcf_import
