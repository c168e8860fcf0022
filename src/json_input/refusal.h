#pragma once
// A record reader's own refusal, thrown as the JSON library's type_error so that from_json readers can refuse from
// any depth. Its id sets it apart from the library's own errors ("type must be string, but is object"), whose words
// are not the program's: the argument reader shows a refusal's text and puts its own words in place of the
// library's.
#include <nlohmann/json.hpp>

#include <string>

namespace brimlet::json_input {

inline constexpr int kReaderRefusal = 399;

[[noreturn]] inline void refuse_record(const std::string& why) {
  throw nlohmann::json::type_error::create(kReaderRefusal, why, nullptr);
}

// The reason an exception of a from_json reader gives a caller: the reader's own text without the library's
// "[json.exception...] " prefix, or the program's words for what the library found.
std::string reader_reason(const nlohmann::json::exception& error);

}  // namespace brimlet::json_input
