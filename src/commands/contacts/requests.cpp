/*
 * Reads the contact editor's JSON into typed requests by hand, stopping at the first bad key and
 * answering with a text that says what was wrong. The small readers at the top build on one
 * another: present finds a key, opt_text adds the type check, required_text adds the demand that
 * it be there, and the two request readers string them together. Photo base64 is only carried
 * along at that stage. decode_photo_input turns it into bytes, and resolve_photo then picks among
 * a new, a stored and a linked photo without any I/O.
 */
#include "commands/contacts/requests.h"

#include <nlohmann/json.hpp>

#include "db/encryption.h"

namespace brimlet::commands::contacts {
namespace {

namespace fields = brimlet::contacts::fields;
using Reason = std::unexpected<std::string>;

// Absent and null mean the same for every optional key of the editor's requests.
const nlohmann::json* present(const nlohmann::json& object, std::string_view key) {
  // The pointer returned points into the object itself, so it holds only while that JSON value
  // lives unchanged.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// An empty string is kept as a value: "" gives an Opt holding "", while an absent key gives an
// empty Opt.
std::expected<Opt, std::string> opt_text(const nlohmann::json& object, std::string_view key) {
  const auto* v = present(object, key);
  if (v == nullptr) return Opt{};
  if (!v->is_string()) return Reason("\"" + std::string(key) + "\": expected a string");
  return v->get<std::string>();
}

std::expected<std::string, std::string> required_text(const nlohmann::json& object, std::string_view key) {
  // Presence is tested first so the two refusals stay apart: {} answers "missing field", while
  // {"mime": null} passes here, comes back from opt_text as empty and is refused below as not a
  // string.
  if (!object.contains(key)) return Reason("missing field `" + std::string(key) + "`");
  auto text = opt_text(object, key);
  if (!text) return Reason(text.error());
  if (!*text) return Reason("\"" + std::string(key) + "\": expected a string");
  return std::move(**text);
}

std::expected<std::vector<ContactFieldInput>, std::string> field_list(const nlohmann::json& value) {
  if (!value.is_array()) return Reason("\"fields\": expected an array");
  std::vector<ContactFieldInput> out;
  for (const auto& item : value) {
    std::string why;
    // One bad item refuses the whole list, so a caller never gets a partly read one; from_json
    // leaves its reason in why.
    auto field = fields::from_json(item, why);
    if (!field) return Reason("\"fields\": " + why);
    out.push_back(std::move(*field));
  }
  return out;
}

std::expected<std::optional<ContactPhotoInput>, std::string> photo_input(const nlohmann::json& object) {
  const auto* v = present(object, "photo");
  if (v == nullptr) return std::optional<ContactPhotoInput>{};
  // Two shapes are accepted: a pair such as ["aGk=", "image/png"], base64 first, or an object with
  // both keys. A pair of any other length, or with a non-string in it, is refused rather than read
  // as an object.
  if (v->is_array()) {
    if (v->size() != 2 || !(*v)[0].is_string() || !(*v)[1].is_string()) {
      return Reason("\"photo\": expected [base64, mime]");
    }
    return ContactPhotoInput{(*v)[0].get<std::string>(), (*v)[1].get<std::string>()};
  }
  if (!v->is_object()) return Reason("\"photo\": expected an object");
  auto base64 = required_text(*v, "base64");
  if (!base64) return Reason(base64.error());
  auto mime = required_text(*v, "mime");
  if (!mime) return Reason(mime.error());
  return ContactPhotoInput{std::move(*base64), std::move(*mime)};
}

}  // namespace

std::expected<CreateContactRequest, std::string> read_create_request(const nlohmann::json& value) {
  if (!value.is_object()) return Reason("expected an object");
  CreateContactRequest out;
  auto book = required_text(value, "address_book_id");
  if (!book) return Reason(book.error());
  out.address_book_id = std::move(*book);
  auto name = required_text(value, "display_name");
  if (!name) return Reason(name.error());
  out.display_name = std::move(*name);
  // This check must come before value["fields"], because operator[] on a const object needs the
  // key to exist. An empty array is accepted; null is refused by field_list as not an array.
  if (!value.contains("fields")) return Reason("missing field `fields`");
  auto list = field_list(value["fields"]);
  if (!list) return Reason(list.error());
  out.fields = std::move(*list);
  auto photo = photo_input(value);
  if (!photo) return Reason(photo.error());
  out.photo = std::move(*photo);
  // An empty array is kept as a list of no labels, distinct from an absent key, which leaves
  // label_ids unset.
  if (const auto* labels = present(value, "label_ids")) {
    if (!labels->is_array()) return Reason("\"label_ids\": expected an array of strings");
    std::vector<std::string> ids;
    for (const auto& id : *labels) {
      if (!id.is_string()) return Reason("\"label_ids\": expected an array of strings");
      ids.push_back(id.get<std::string>());
    }
    out.label_ids = std::move(ids);
  }
  return out;
}

// No key is required here, and an unset member means the key was not sent. So {"fields": []} gives
// an empty list, while {"fields": null} leaves fields unset.
std::expected<UpdateContactRequest, std::string> read_update_request(const nlohmann::json& value) {
  if (!value.is_object()) return Reason("expected an object");
  UpdateContactRequest out;
  auto name = opt_text(value, "display_name");
  if (!name) return Reason(name.error());
  out.display_name = std::move(*name);
  if (const auto* starred = present(value, "starred")) {
    if (!starred->is_boolean()) return Reason("\"starred\": expected a boolean");
    out.starred = starred->get<bool>();
  }
  auto categories = opt_text(value, "categories");
  if (!categories) return Reason(categories.error());
  out.categories = std::move(*categories);
  if (const auto* list = present(value, "fields")) {
    auto read = field_list(*list);
    if (!read) return Reason(read.error());
    out.fields = std::move(*read);
  }
  auto photo = photo_input(value);
  if (!photo) return Reason(photo.error());
  out.photo = std::move(*photo);
  // A photo and photo_delete may arrive together; neither is refused here, and resolve_photo gives
  // the new photo precedence.
  if (const auto* del = present(value, "photo_delete")) {
    if (!del->is_boolean()) return Reason("\"photo_delete\": expected a boolean");
    out.photo_delete = del->get<bool>();
  }
  auto book = opt_text(value, "address_book_id");
  if (!book) return Reason(book.error());
  out.address_book_id = std::move(*book);
  return out;
}

std::expected<std::string, error::IpcError> decode_photo_input(std::string_view base64) {
  auto bytes = db::encryption::decode_base64_strict(base64);
  if (!bytes) return std::unexpected(error::IpcError::internal_with_detail("error.contacts.photo_decode_failed", bytes.error()));
  // The cap counts decoded bytes, not base64 characters: 102,400 bytes pass, though they take
  // 136,536 characters as text, and 102,401 are refused.
  if (bytes->size() > kPhotoLimitBytes) return std::unexpected(error::IpcError::photo_too_large(bytes->size(), kPhotoLimitBytes));
  return std::move(*bytes);
}

ResolvedPhoto resolve_photo(const std::optional<InlinePhotoBytes>& new_photo, bool photo_delete,
                            const std::optional<StoredPhoto>& stored, const Opt& picture_url) {
  if (new_photo) return *new_photo;
  if (photo_delete) return NoPhoto{};
  // A stored photo without a type is labelled image/jpeg, since InlinePhotoBytes needs a mime.
  if (stored) return InlinePhotoBytes{stored->bytes, stored->mime.value_or("image/jpeg")};
  // Only a web address can go out as a link. Another kind, such as a data: address, falls through
  // to NoPhoto.
  if (picture_url && (picture_url->starts_with("http://") || picture_url->starts_with("https://"))) {
    return PhotoUri{*picture_url};
  }
  return NoPhoto{};
}

}  // namespace brimlet::commands::contacts
