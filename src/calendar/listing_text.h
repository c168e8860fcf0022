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

// Members in the order written, into an object the caller opened; the names are the caller's constants, written
// as they stand. `continuing`: members went before these (each then starts with a comma).
class MemberWriter {
 public:
  explicit MemberWriter(std::string& out, bool continuing = false) : out_(out), first_(!continuing) {}
  MemberWriter(const MemberWriter&) = delete;
  MemberWriter& operator=(const MemberWriter&) = delete;

  void text(std::string_view name, std::string_view value);
  void integer(std::string_view name, std::int64_t value);
  void null(std::string_view name);
  void boolean(std::string_view name, bool value);
  // A value already written as JSON text.
  void raw(std::string_view name, std::string_view json);
  // Members already written by a continuing writer (each starting with a comma), after at least one of these.
  void written_members(std::string_view members) { out_ += members; }

 protected:
  std::string& out_;

 private:
  void name(std::string_view name);
  bool first_ = true;
};

// One object: braces around its members.
class ObjectWriter : public MemberWriter {
 public:
  explicit ObjectWriter(std::string& out) : MemberWriter(open(out)) {}
  ~ObjectWriter() { out_ += '}'; }

 private:
  static std::string& open(std::string& out) {
    out += '{';
    return out;
  }
};

// [1,2,3] as the serialiser writes an array of integers.
std::string integers_text(const std::vector<std::int64_t>& values);

}  // namespace brimlet::calendar::listing_text
