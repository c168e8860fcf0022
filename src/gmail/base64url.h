#pragma once
// The URL-safe base64 alphabet of RFC 4648 as Gmail carries whole messages in it: strict decoders (padded in
// canonical form, or unpadded) that refuse everything else, and the encoder the write calls use.
#include <expected>
#include <string>
#include <string_view>

namespace brimlet::gmail::base64url {

// Whole four-character groups, "=" or "==" exactly where the data ends short, left-over bits zero.
std::expected<std::string, std::string> decode_padded(std::string_view text);
// No "=", no lone character in the last group, left-over bits zero.
std::expected<std::string, std::string> decode_unpadded(std::string_view text);
std::string encode(std::string_view bytes, bool padded);

}  // namespace brimlet::gmail::base64url
