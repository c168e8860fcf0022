#pragma once
// The photo shrink job on the blocking pool (the job itself is in photo_codec.h), and the codecs for callers that
// make or measure images.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "contacts/vcf_import/photo_codec.h"

namespace brimlet::contacts::vcf_import {

std::expected<std::string, std::string> encode_jpeg_rgb(int width, int height, std::string_view rgb, int quality);
std::expected<std::string, std::string> encode_png(int width, int height, int channels, std::string_view pixels);

// The job on the blocking pool; none when the job itself failed (the caller keeps the photo).
asio::awaitable<std::optional<vcard::PhotoBytes>> downscale_import_photo(vcard::PhotoBytes photo);

}  // namespace brimlet::contacts::vcf_import
