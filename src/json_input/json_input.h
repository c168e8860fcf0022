#pragma once
// JSON that comes from outside the program (IPC frames, server answers, files, stored documents) is parsed here.
// Copying, dumping and comparing a JSON value recurses once per level of nesting, so a small text nested a hundred
// thousand levels deep overflows the stack long after it parsed. Such text is refused before the parser sees it.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::json_input {

// Deeper than any document the program reads or writes, far below what the stack can take.
inline constexpr std::size_t kMaxDepth = 256;

// Whether arrays and objects in the text nest deeper than `max_depth` (brackets inside strings do not count). A
// cheap scan without parsing; meant to run before a parser that cannot take a depth limit itself.
bool nests_deeper_than(std::string_view text, std::size_t max_depth = kMaxDepth);

// The reason a text was refused, as it reads in an error answer or a log line.
std::string too_deep_text(std::size_t max_depth = kMaxDepth);

// The reason a parse failed, in the program's words: "not JSON: syntax error at byte <n>" for a syntax error.
std::string not_json_text(const std::exception& e);

// Parses the text; the error is a short reason ("not JSON: ...", or the nesting refusal). Never throws.
std::expected<nlohmann::json, std::string> parse(std::string_view text);

// The same as a discarded value on any failure, for callers that only test `is_discarded()` or the type.
nlohmann::json parse_or_discarded(std::string_view text);

// Like parse (the last of a repeated key is kept), and `repeated` receives the JSON Pointers (RFC 6901) of the keys
// an object names more than once, e.g. "/args/request/subject": each such key once, every one of the top object's,
// and below it the first one and the next few while their paths fit 64 KiB, so that a text of repeats costs no more
// than its open objects' keys and one path, whatever the length of its keys.
std::expected<nlohmann::json, std::string> parse_noting_repeats(std::string_view text,
                                                               std::vector<std::string>& repeated);

// Like parse, but an object that names one key twice is refused ("duplicate field `<key>`") instead of keeping
// the last value: for documents whose readers must see every key that was written.
std::expected<nlohmann::json, std::string> parse_unique_keys(std::string_view text);

// A number written without fraction or exponent that fits 64 signed bits. The parser keeps a larger one unsigned
// and one with a fraction or exponent as a float: neither is taken, nor a value of another type.
std::optional<std::int64_t> signed_64(const nlohmann::json& value);

// Any JSON number as a 64-bit signed integer, for readers that take a number however it is written: a whole number
// of the signed range as itself, a larger one as the nearest bound, one with a fraction or exponent toward zero and
// held to the bounds. None for a value of another type.
std::optional<std::int64_t> saturated_64(const nlohmann::json& value);
// The same rule for a number read from text: toward zero, held to the bounds; NaN is 0.
std::int64_t saturated_64(double value);

}  // namespace brimlet::json_input
