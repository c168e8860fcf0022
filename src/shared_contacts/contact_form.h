#pragma once
// What a contact write sends: the photo the editor hands over, the multipart form of "data" and "upload_file",
// and the rewrite of the contact document that removes its photo.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/form.h"

namespace brimlet::shared_contacts::client {

struct PhotoFilePayload {
  std::string bytes;
  std::string mime_type;
  std::string file_name;
  bool operator==(const PhotoFilePayload&) const = default;
};

// A larger photo is refused before a token is asked for or anything is sent.
inline constexpr std::size_t kMaxPhotoBytes = 102'400;

// "photoFile" as the editor sends it: {"bytes","mime_type","file_name"} or the same three as an array, "bytes"
// an array of integers 0..255. Null is no photo. `repeated_keys` are the object's keys written twice (as "/key").
std::expected<std::optional<PhotoFilePayload>, std::string> photo_from_json(const nlohmann::json& value,
                                                                           const std::vector<std::string>& repeated_keys);

// "type/subtype" of token characters, optionally followed by "; name=value" parameters.
bool is_mime_type_text(std::string_view text) noexcept;

// "data" as a plain field, then "upload_file" with the photo when there is one; a photo whose type is not a MIME
// type goes as bare bytes, without file name or type.
platform::http::Form build_contact_form(const std::string& data, const std::optional<PhotoFilePayload>& photo);

// The document with its member "photo" set to null (added or replaced) when it is an object, written compactly;
// none when the text is not JSON.
std::optional<std::string> inject_photo_null(std::string_view data);

}  // namespace brimlet::shared_contacts::client
