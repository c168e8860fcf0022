/*
 * Wraps the codec functions for the rest of the program: an optional with a separate error string
 * becomes std::expected, and the blocking shrink becomes an awaitable.
 */
#include "contacts/vcf_import/photo_shrink.h"

#include "logging/log.h"
#include "rt/blocking.h"

namespace brimlet::contacts::vcf_import {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::contacts::import";

}  // namespace

std::expected<std::string, std::string> encode_jpeg_rgb(int width, int height, std::string_view rgb, int quality) {
  std::string error;
  auto written = encode_jpeg_rgb_or(width, height, rgb, quality, error);
  if (!written) return std::unexpected(std::move(error));
  return std::move(*written);
}

std::expected<std::string, std::string> encode_png(int width, int height, int channels, std::string_view pixels) {
  std::string error;
  auto written = encode_png_or(width, height, channels, pixels, error);
  if (!written) return std::unexpected(std::move(error));
  return std::move(*written);
}

asio::awaitable<std::optional<vcard::PhotoBytes>> downscale_import_photo(vcard::PhotoBytes photo) {
  // The photo is moved into the job, and mutable lets the job move it on, so the image bytes are
  // not copied.
  auto work = [photo = std::move(photo)]() mutable { return shrink_photo(std::move(photo)); };
  try {
    auto shrunk = co_await rt::spawn_blocking(std::move(work));
    co_return std::optional<vcard::PhotoBytes>(std::move(shrunk));
  } catch (const std::exception& e) {
    // By now the photo belongs to the failed job and can't be handed back, so a caller who wants
    // to keep it needs its own copy.
    logging::warn(kTarget, "[contacts/import] shrink job failed: {}", e.what());
  }
  co_return std::nullopt;
}

}  // namespace brimlet::contacts::vcf_import
