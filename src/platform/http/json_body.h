#pragma once
// A request body that is written as JSON: any value with a writer, held by the call. Every run of a request
// works on its own deep copy and every attempt writes that copy anew, so no serialised form is reused and the
// caller's value is never touched.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace brimlet::platform::http {

class JsonBody {
 public:
  // `write` gives the JSON text of the value, or the reason it cannot be written.
  template <typename T, typename Write>
  JsonBody(T value, Write write) : value_(std::make_unique<Holder<T, Write>>(std::move(value), std::move(write))) {}
  JsonBody(const JsonBody& other) : value_(other.value_->clone()) {}
  JsonBody(JsonBody&&) noexcept = default;
  JsonBody& operator=(JsonBody other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }

  JsonBody clone() const { return JsonBody(*this); }
  std::expected<std::string, std::string> write() const { return value_->write(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual std::unique_ptr<Base> clone() const = 0;
    virtual std::expected<std::string, std::string> write() const = 0;
  };
  template <typename T, typename Write>
  struct Holder final : Base {
    Holder(T v, Write w) : value(std::move(v)), writer(std::move(w)) {}
    std::unique_ptr<Base> clone() const override { return std::make_unique<Holder>(value, writer); }
    std::expected<std::string, std::string> write() const override { return writer(value); }
    T value;
    Write writer;
  };
  std::unique_ptr<Base> value_;
};

// A JSON value as a body.
JsonBody json_body(nlohmann::json value);
// An ordered value as a body: its members go out in the order they were built, for peers that fix that order.
JsonBody ordered_json_body(nlohmann::ordered_json value);

}  // namespace brimlet::platform::http
