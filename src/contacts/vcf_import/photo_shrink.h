#pragma once
// Photos imported into a Google book shrunk to at most 500 pixels on the longer side (JPEG stays JPEG at
// quality 85, PNG stays PNG), on the blocking pool. Only JPEG and PNG are decoded, and never one whose header
// claims more than 40 megapixels: such a photo is kept as it came.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include "contacts/vcard/vcard.h"

namespace brimlet::contacts::vcf_import {

inline constexpr int kShrinkBox = 500;
inline constexpr std::uint64_t kMaxDecodePixels = 40'000'000;

enum class ImageFormat { jpeg, png, gif, webp, bmp, unknown };
ImageFormat sniff_format(std::string_view bytes);

// The new size for a photo larger than the box: the factor of the longer side, each side rounded half away
// from zero and at least 1.
std::pair<int, int> shrink_size(int width, int height);

// The codecs the job uses, for callers that make or measure images: 8-bit RGB to JPEG, 8-bit gray, gray+alpha,
// RGB or RGBA to PNG, and the size a JPEG or PNG header states.
std::expected<std::string, std::string> encode_jpeg_rgb(int width, int height, std::string_view rgb, int quality);
std::expected<std::string, std::string> encode_png(int width, int height, int channels, std::string_view pixels);
std::optional<std::pair<int, int>> image_size(std::string_view bytes);

// The job itself (blocking): the photo to store, shrunk or unchanged.
vcard::PhotoBytes shrink_photo(vcard::PhotoBytes photo);

// The job on the blocking pool; none when the job itself failed (the caller keeps the photo).
asio::awaitable<std::optional<vcard::PhotoBytes>> downscale_import_photo(vcard::PhotoBytes photo);

}  // namespace brimlet::contacts::vcf_import
