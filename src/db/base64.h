#pragma once
// Standard base64 (RFC 4648 alphabet), the one routine the store's salt, inline images and the vCard codec share.
// Kept free of std::expected so the codecs that read outside input build under the fuzz compiler too.
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::db::base64 {

// Canonical "=" padding only (the length a multiple of four, the bits the padding hides zero); on refusal `error`
// names the problem and its offset.
std::optional<std::string> decode_strict(std::string_view text, std::string& error);
std::string encode(std::string_view bytes, bool padded);

}  // namespace brimlet::db::base64
