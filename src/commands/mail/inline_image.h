#pragma once
// Images the page shows inside a message reach the core as base64 data: URLs. Only a real raster image of a few
// known kinds is accepted, its kind taken from the bytes (a URL may declare anything), and the limits are checked
// before anything large is allocated.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::commands::mail {

inline constexpr std::size_t kInlineUrlPayloadLimit = 34'952'535;
inline constexpr std::size_t kInlineImageByteLimit = 26'214'400;

struct DecodedInlineImage {
  std::string bytes;
  std::string mime;
  std::string extension;
};

std::optional<DecodedInlineImage> decode_inline_image_url(std::string_view url);

// SipHash-1-3, both keys zero, over the byte count (8 bytes little-endian) and the bytes: names cached copies so
// one image always maps to one file.
std::uint64_t inline_image_content_hash(std::string_view bytes);

// "inline_image_image_<hash as 16 hex digits>.<extension>".
std::string inline_open_file_name(const DecodedInlineImage& image);

// The hint made safe, a known image extension replaced by the real one, another kept before it.
std::string inline_save_file_name(const std::optional<std::string>& hint, std::string_view extension);

// The cached copy in `folder`: reused when a non-empty regular file of that name is there, else written (0600,
// through a private temporary file renamed into place, so a concurrent open never sees half an image). True when
// reused; the I/O error text on failure.
std::expected<bool, std::string> place_inline_open_copy(const std::filesystem::path& folder,
                                                        const std::string& name, std::string_view bytes);

}  // namespace brimlet::commands::mail
