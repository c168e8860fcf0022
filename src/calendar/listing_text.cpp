#include "calendar/listing_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace brimlet::calendar::listing_text {
namespace {

void append_integer(std::string& out, std::int64_t value) {
  char digits[24];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
  out.append(digits, written.ptr);
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  // Most texts are printable ASCII and go out as they are; any other is left to the serialiser itself, so that
  // escapes and the replacement of broken UTF-8 stay exactly its own.
  for (const unsigned char c : text) {
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
      out += nlohmann::ordered_json(std::string(text)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

void MemberWriter::name(std::string_view name) {
  // One append a member: the names are short constants, and a month's listing writes some 300,000 of them.
  char key[64];
  if (name.size() > sizeof key - 4) {
    if (!first_) out_ += ',';
    out_ += '"';
    out_ += name;
    out_ += "\":";
  } else {
    char* at = key;
    if (!first_) *at++ = ',';
    *at++ = '"';
    at = std::copy(name.begin(), name.end(), at);
    *at++ = '"';
    *at++ = ':';
    out_.append(key, static_cast<std::size_t>(at - key));
  }
  first_ = false;
}

void MemberWriter::null(std::string_view name) {
  this->name(name);
  out_ += "null";
}

void MemberWriter::text(std::string_view name, std::string_view value) {
  this->name(name);
  append_string(out_, value);
}

void MemberWriter::integer(std::string_view name, std::int64_t value) {
  this->name(name);
  append_integer(out_, value);
}

void MemberWriter::boolean(std::string_view name, bool value) {
  this->name(name);
  out_ += value ? "true" : "false";
}

void MemberWriter::raw(std::string_view name, std::string_view json) {
  this->name(name);
  out_ += json;
}

std::string integers_text(const std::vector<std::int64_t>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    append_integer(out, values[i]);
  }
  out += ']';
  return out;
}

}  // namespace brimlet::calendar::listing_text
