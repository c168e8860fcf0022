/*
 * Turns the photo the editor sends into a payload and joins it with the contact document in one
 * multipart form. photo_from_json checks the outer shape, then the three members in order, and
 * answers the first mismatch as text. build_contact_form takes that payload and lets
 * is_mime_type_text decide whether the type and file name travel along. inject_photo_null works on
 * the document text alone, so it has to run before the form is built. No state is kept, and the
 * same inputs can be built into a form repeatedly.
 */
#include "shared_contacts/contact_form.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "json_input/json_input.h"
#include "platform/http/headers.h"
#include "shared_contacts/models.h"

namespace brimlet::shared_contacts::client {
namespace {

using nlohmann::json;

// The std::string serves as a raw byte buffer, zero bytes included; the first element that does
// not fit ends the read.
std::expected<std::string, std::string> photo_bytes_of(const json& value) {
  if (!value.is_array())
    return std::unexpected(std::string("invalid type: ") + models::json_type_name(value) + ", expected a sequence of bytes for `bytes`");
  std::string out;
  out.reserve(value.size());
  for (const auto& b : value) {
    // The second half accepts non-negative integers stored as signed, which is_number_unsigned
    // does not report. 255 passes; 256, -1 and 12.0 are refused.
    const bool fits = (b.is_number_unsigned() && b.get<std::uint64_t>() <= 255) ||
                      (b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() >= 0 &&
                       b.get<std::int64_t>() <= 255);
    if (!fits) {
      const std::string shown = b.is_number() ? b.dump() : models::json_type_name(b);
      return std::unexpected("invalid value: " + shown + ", expected u8 for `bytes`");
    }
    out.push_back(static_cast<char>(b.get<std::uint64_t>()));
  }
  return out;
}

std::expected<std::string, std::string> photo_text_of(const json& value, std::string_view key) {
  if (!value.is_string())
    return std::unexpected(std::string("invalid type: ") + models::json_type_name(value) + ", expected a string for `" +
                           std::string(key) + "`");
  return value.get<std::string>();
}

// HTTP defines a header name as a token, so the header name check serves as the token rule here.
bool photo_token(std::string_view text) noexcept {
  return !text.empty() && platform::http::is_valid_header_name(text);
}

std::string_view photo_trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool photo_parameter(std::string_view text) noexcept {
  text = photo_trim(text);
  const auto eq = text.find('=');
  if (eq == std::string_view::npos || !photo_token(text.substr(0, eq))) return false;
  std::string_view value = text.substr(eq + 1);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
    // Between quotes a space is fine, but an inner quote or a control character below 0x20 refuses
    // the parameter.
    return std::none_of(value.begin(), value.end(), [](char c) { return c == '"' || static_cast<unsigned char>(c) < 0x20; });
  }
  return photo_token(value);
}

}  // namespace

std::expected<std::optional<PhotoFilePayload>, std::string> photo_from_json(const json& value,
                                                                           const std::vector<std::string>& repeated_keys) {
  using R = std::expected<std::optional<PhotoFilePayload>, std::string>;
  if (value.is_null()) return R(std::optional<PhotoFilePayload>{});
  static constexpr std::array<const char*, 3> kKeys{"bytes", "mime_type", "file_name"};
  // These point into "value" and are not copies, so "value" has to outlive the three reads below.
  std::array<const json*, 3> members{};
  if (value.is_array()) {
    if (value.size() != 3)
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct PhotoFilePayload with 3 elements");
    for (std::size_t i = 0; i < 3; ++i) members[i] = &value[i];
  } else if (value.is_object()) {
    // A parsed object holds one value per key, so a repeat shows only in this list. "/bytes" is
    // compared as "bytes"; a repeat of an unrelated key is let through.
    for (const auto& pointer : repeated_keys) {
      const std::string key = pointer.starts_with('/') ? pointer.substr(1) : pointer;
      if (std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end()) return std::unexpected("duplicate field `" + key + "`");
    }
    for (std::size_t i = 0; i < 3; ++i) {
      auto it = value.find(kKeys[i]);
      if (it == value.end()) return std::unexpected(std::string("missing field `") + kKeys[i] + "`");
      members[i] = &*it;
    }
  } else {
    return std::unexpected(std::string("invalid type: ") + models::json_type_name(value) + ", expected struct PhotoFilePayload");
  }
  auto bytes = photo_bytes_of(*members[0]);
  if (!bytes) return std::unexpected(bytes.error());
  auto mime = photo_text_of(*members[1], kKeys[1]);
  if (!mime) return std::unexpected(mime.error());
  auto name = photo_text_of(*members[2], kKeys[2]);
  if (!name) return std::unexpected(name.error());
  return R(std::optional<PhotoFilePayload>(PhotoFilePayload{std::move(*bytes), std::move(*mime), std::move(*name)}));
}

bool is_mime_type_text(std::string_view text) noexcept {
  const auto semicolon = text.find(';');
  const std::string_view essence = photo_trim(text.substr(0, semicolon));
  const auto slash = essence.find('/');
  // The first slash splits the text, so in "image/png/x" the subtype becomes "png/x", which is no
  // token and is refused.
  if (slash == std::string_view::npos || !photo_token(essence.substr(0, slash)) || !photo_token(essence.substr(slash + 1)))
    return false;
  if (semicolon == std::string_view::npos) return true;
  std::string_view rest = text.substr(semicolon + 1);
  // Each pass checks the text up to the next semicolon: "image/png; a=1" leaves " a=1" and passes,
  // while "image/png;" leaves an empty parameter and is refused.
  while (true) {
    const auto next = rest.find(';');
    if (!photo_parameter(rest.substr(0, next))) return false;
    if (next == std::string_view::npos) return true;
    rest.remove_prefix(next + 1);
  }
}

platform::http::Form build_contact_form(const std::string& data, const std::optional<PhotoFilePayload>& photo) {
  platform::http::Form form;
  form.text("data", data);
  if (photo) {
    if (is_mime_type_text(photo->mime_type)) form.bytes("upload_file", photo->bytes, photo->file_name, photo->mime_type);
    else form.bytes("upload_file", photo->bytes, std::nullopt, std::nullopt);
  }
  return form;
}

std::optional<std::string> inject_photo_null(std::string_view data) {
  // Depth is tested on the text, before the parser builds nested values from it.
  if (json_input::nests_deeper_than(data)) return std::nullopt;
  try {
    auto value = nlohmann::ordered_json::parse(data);
    // ordered_json keeps member order: a replaced "photo" stays in its place, an added one goes
    // last.
    if (value.is_object()) value["photo"] = nullptr;
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace brimlet::shared_contacts::client
