#pragma once
// What the contact editor sends: a new contact, an edit, an inline photo; the photo's bytes under their size cap;
// and which photo an edited contact's vCard carries.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "contacts/fields.h"
#include "error/ipc_error.h"

namespace brimlet::commands::contacts {

using brimlet::contacts::fields::ContactFieldInput;
using brimlet::contacts::fields::Opt;

struct ContactPhotoInput {
  std::string base64, mime;
};

struct CreateContactRequest {
  std::string address_book_id, display_name;
  std::vector<ContactFieldInput> fields;
  std::optional<ContactPhotoInput> photo;
  std::optional<std::vector<std::string>> label_ids;
};

struct UpdateContactRequest {
  Opt display_name;
  std::optional<bool> starred;
  Opt categories;
  std::optional<std::vector<ContactFieldInput>> fields;
  std::optional<ContactPhotoInput> photo;
  bool photo_delete = false;
  Opt address_book_id;
};

// The reason names the offending key, as the dispatcher's argument refusals do.
std::expected<CreateContactRequest, std::string> read_create_request(const nlohmann::json& value);
std::expected<UpdateContactRequest, std::string> read_update_request(const nlohmann::json& value);

inline constexpr std::size_t kPhotoLimitBytes = 102'400;
// Strict, padded standard base64 of at most kPhotoLimitBytes bytes.
std::expected<std::string, error::IpcError> decode_photo_input(std::string_view base64);

// The photo an edited CardDAV contact's vCard carries.
struct InlinePhotoBytes {
  std::string bytes, mime;
  friend bool operator==(const InlinePhotoBytes&, const InlinePhotoBytes&) = default;
};
struct PhotoUri {
  std::string url;
  friend bool operator==(const PhotoUri&, const PhotoUri&) = default;
};
struct NoPhoto {
  friend bool operator==(const NoPhoto&, const NoPhoto&) = default;
};
using ResolvedPhoto = std::variant<InlinePhotoBytes, PhotoUri, NoPhoto>;

struct StoredPhoto {
  std::string bytes;
  Opt mime;
};
// A new photo wins, then a delete, then the stored inline photo, then a web picture address.
ResolvedPhoto resolve_photo(const std::optional<InlinePhotoBytes>& new_photo, bool photo_delete,
                            const std::optional<StoredPhoto>& stored, const Opt& picture_url);

}  // namespace brimlet::commands::contacts
