#pragma once
// The photo shrink job itself, blocking and free of std::expected so the fuzz compiler builds it too: photos
// imported into a Google book shrunk to at most 500 pixels on the longer side (JPEG stays JPEG at quality 85, PNG
// stays PNG). Only JPEG and PNG are decoded, and never one whose header claims more than 40 megapixels: such a
// photo is kept as it came.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "contacts/vcard/vcard.h"

namespace brimlet::contacts::vcf_import {

inline constexpr int kShrinkBox = 500;
inline constexpr std::uint64_t kMaxDecodePixels = 40'000'000;

enum class ImageFormat { jpeg, png, gif, webp, bmp, unknown };
ImageFormat sniff_format(std::string_view bytes);

// The new size for a photo larger than the box: the factor of the longer side, each side rounded half away
// from zero and at least 1.
std::pair<int, int> shrink_size(int width, int height);

// 8-bit RGB to JPEG; 8-bit gray, gray+alpha, RGB or RGBA to PNG; none with the reason in `error`.
std::optional<std::string> encode_jpeg_rgb_or(int width, int height, std::string_view rgb, int quality,
                                              std::string& error);
std::optional<std::string> encode_png_or(int width, int height, int channels, std::string_view pixels,
                                         std::string& error);
// The size a JPEG or PNG header states.
std::optional<std::pair<int, int>> image_size(std::string_view bytes);

// The job: the photo to store, shrunk or unchanged.
vcard::PhotoBytes shrink_photo(vcard::PhotoBytes photo);

}  // namespace brimlet::contacts::vcf_import
