#pragma once
// A .vcf file's bytes as text: a byte-order mark (UTF-8, UTF-16LE, UTF-16BE) decides first, then valid UTF-8 stands
// as it is, then the first "CHARSET=" label the WHATWG encoding list knows; damaged sequences become U+FFFD.
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::contacts::vcard {

// None when the bytes are not UTF-8 and name no known charset: the file is refused, never guessed at.
std::optional<std::string> decode_vcf_text(std::string_view bytes);

}  // namespace brimlet::contacts::vcard
