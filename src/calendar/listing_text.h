#pragma once
// JSON text written member by member, for the calendar view's listing: a month lists some 11,000 rows of 30
// members, and a document per row cost more than the query behind it. What it writes is what the answer's
// serialiser writes for the same values (compact, invalid UTF-8 replaced).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::calendar::listing_text {

// `text` as a JSON string.
void append_string(std::string& out, std::string_view text);

// One object's members in the order written; the names are the caller's constants, written as they stand.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;
  ~ObjectWriter() { out_ += '}'; }

  void text(std::string_view name, std::string_view value);
  void integer(std::string_view name, std::int64_t value);
  void null(std::string_view name);
  void boolean(std::string_view name, bool value);
  // A value already written as JSON text.
  void raw(std::string_view name, std::string_view json);

 private:
  void name(std::string_view name);
  std::string& out_;
  bool first_ = true;
};

// [1,2,3] as the serialiser writes an array of integers.
std::string integers_text(const std::vector<std::int64_t>& values);

}  // namespace brimlet::calendar::listing_text
