// Internal: decoding through an ICU converter by its ICU name.
#pragma once

#include <string>
#include <string_view>

namespace brimlet::mime_parser::charsets {

std::string multi_byte_decoder(const char* icu_name, std::string_view bytes, bool* had_errors);

}  // namespace brimlet::mime_parser::charsets
