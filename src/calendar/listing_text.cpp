#include "calendar/listing_text.h"

#include <nlohmann/json.hpp>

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

void ObjectWriter::name(std::string_view name) {
  if (!first_) out_ += ',';
  first_ = false;
  out_ += '"';
  out_ += name;
  out_ += "\":";
}

void ObjectWriter::text(std::string_view name, std::string_view value) {
  this->name(name);
  append_string(out_, value);
}

void ObjectWriter::text_or_null(std::string_view name, const std::optional<std::string>& value) {
  this->name(name);
  if (value)
    append_string(out_, *value);
  else
    out_ += "null";
}

void ObjectWriter::integer(std::string_view name, std::int64_t value) {
  this->name(name);
  append_integer(out_, value);
}

void ObjectWriter::boolean(std::string_view name, bool value) {
  this->name(name);
  out_ += value ? "true" : "false";
}

void ObjectWriter::raw(std::string_view name, std::string_view json) {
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
