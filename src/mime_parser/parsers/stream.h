// A cursor over the raw message bytes, shared by the structure walk, the header field parsers and the body
// decoders; each leaves it just after what it consumed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brimlet::mime_parser {

class MessageStream {
 public:
  explicit MessageStream(std::string_view data) : data_(data) {}

  std::string_view data() const { return data_; }
  std::size_t size() const { return data_.size(); }
  std::size_t offset() const { return pos_; }
  void set_offset(std::size_t pos) { pos_ = pos; }
  bool is_eof() const { return pos_ >= data_.size(); }

  // Next byte (advancing), or false at the end.
  bool next(std::uint8_t& ch) {
    if (pos_ >= data_.size()) return false;
    ch = static_cast<std::uint8_t>(data_[pos_++]);
    return true;
  }
  // Look-ahead without advancing; -1 at the end.
  int peek() const { return pos_ < data_.size() ? static_cast<std::uint8_t>(data_[pos_]) : -1; }
  int peek_at(std::size_t ahead) const {
    return pos_ + ahead < data_.size() ? static_cast<std::uint8_t>(data_[pos_ + ahead]) : -1;
  }
  bool peek_char(std::uint8_t ch) const { return peek() == ch; }
  void skip(std::size_t n = 1) { pos_ = pos_ + n > data_.size() ? data_.size() : pos_ + n; }
  // After a line feed: a space or tab continues the field (consumed); true when it did.
  bool try_next_is_space() {
    int c = peek();
    if (c == ' ' || c == '\t') {
      ++pos_;
      return true;
    }
    return false;
  }
  std::string_view bytes(std::size_t from, std::size_t to) const { return data_.substr(from, to - from); }

  void checkpoint() { saved_ = pos_; }
  void restore() { pos_ = saved_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  std::size_t saved_ = 0;
};

}  // namespace brimlet::mime_parser
