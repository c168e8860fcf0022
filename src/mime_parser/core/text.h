// Text and bytes that are either a view into the caller's raw message or an owned buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace brimlet::mime_parser {

class Text {
 public:
  Text() = default;
  static Text borrowed(std::string_view view) {
    Text t;
    t.ptr_ = view.data();
    t.len_ = view.size();
    return t;
  }
  static Text owned(std::string s) {
    Text t;
    t.owned_ = std::move(s);
    t.is_owned_ = true;
    t.ptr_ = t.owned_.data();
    t.len_ = t.owned_.size();
    return t;
  }
  // A string literal or other static text: kept as a view.
  Text(const char* literal) : Text(borrowed(std::string_view(literal))) {}

  Text(const Text& o) { assign(o); }
  Text(Text&& o) noexcept { take(std::move(o)); }
  Text& operator=(const Text& o) {
    if (this != &o) assign(o);
    return *this;
  }
  Text& operator=(Text&& o) noexcept {
    if (this != &o) take(std::move(o));
    return *this;
  }

  std::string_view view() const { return {ptr_, len_}; }
  operator std::string_view() const { return view(); }
  const char* data() const { return ptr_; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  bool is_owned() const { return is_owned_; }
  std::string str() const { return std::string(view()); }

  // A copy that owns its bytes.
  Text into_owned() const { return is_owned_ ? *this : owned(std::string(view())); }
  // Hands over the owned buffer (copying a view).
  std::string take_string() && {
    if (is_owned_) {
      std::string s = std::move(owned_);
      *this = Text();
      return s;
    }
    return std::string(view());
  }

  friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) { return a.view() == std::string_view(b); }

 private:
  void assign(const Text& o) {
    is_owned_ = o.is_owned_;
    if (is_owned_) {
      owned_ = o.owned_;
      ptr_ = owned_.data();
    } else {
      owned_.clear();
      ptr_ = o.ptr_;
    }
    len_ = o.len_;
  }
  void take(Text&& o) {
    is_owned_ = o.is_owned_;
    if (is_owned_) {
      owned_ = std::move(o.owned_);
      ptr_ = owned_.data();
    } else {
      ptr_ = o.ptr_;
    }
    len_ = o.len_;
    o.ptr_ = "";
    o.len_ = 0;
    o.is_owned_ = false;
  }

  std::string owned_;
  const char* ptr_ = "";
  std::size_t len_ = 0;
  bool is_owned_ = false;
};

}  // namespace brimlet::mime_parser
