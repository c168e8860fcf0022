/*
 * Translates between the storage service's JSON and the feature's plain records, and turns the
 * feature's error into the IpcError that leaves it. Readers stop at the first bad field and return
 * a text naming the problem, so a caller gets either a complete record or none. Writers use
 * ordered JSON, which keeps keys in the order they are assigned. The list readers apply the
 * single-record readers to each element.
 */
#include "mail/large_attachment/models.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <map>

#include "json_input/record_fields.h"

namespace brimlet::mail::large_attachment::models {
namespace {

namespace f = json_input::fields;
using Ordered = nlohmann::ordered_json;

// Reads a required integer within [lo, hi]. A missing key and an unusable value give different
// errors, with `what` naming the expected type in the second.
f::Read<std::int64_t> la_whole(const nlohmann::json& object, const char* key, std::int64_t lo, std::int64_t hi,
                               const char* what) {
  const auto* v = f::member(object, key);
  if (!v) return std::unexpected(f::missing(key));
  auto n = f::whole_number(*v, lo, hi);
  if (!n) return std::unexpected(f::wrong_type(key, what));
  return *n;
}

// All or nothing: the first element that fails discards those already read and its error is
// returned. An empty array is a valid, empty result, so a caller that needs an element must check
// for one.
template <typename T, typename F>
std::expected<std::vector<T>, std::string> la_sequence(const nlohmann::json& value, F&& read_one) {
  if (!value.is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto one = read_one(element);
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace

std::string_view la_error_key(LaErrorKind kind) {
  switch (kind) {
    case LaErrorKind::FileNotFound: return "error.mail.large_attachment.file_not_found";
    case LaErrorKind::EmptyFile: return "error.mail.large_attachment.empty_file";
    case LaErrorKind::MimeUnknown: return "error.mail.large_attachment.mime_unknown";
    case LaErrorKind::FileTooLarge: return "error.mail.large_attachment.file_too_large";
    case LaErrorKind::InvalidFileType: return "error.mail.large_attachment.invalid_file_type";
    case LaErrorKind::NotEnoughSpace: return "error.mail.large_attachment.not_enough_space";
    case LaErrorKind::Server: return "error.mail.large_attachment.server";
  }
  // Reached only by a value outside the enumerators, which is then reported as a server error. A
  // new kind needs its own case above, or it would end up here too.
  return "error.mail.large_attachment.server";
}

// Callable only on an rvalue, so calls chain on a temporary and a named error needs std::move. The
// result is a new object moved from this one, which is why assigning it back to the same variable
// works. Repeated keys are all kept here and merged only in to_ipc_error.
LaError LaError::with_param(std::string_view key, std::string value) && {
  params.emplace_back(std::string(key), std::move(value));
  return std::move(*this);
}

LaError LaError::with_param(std::string_view key, std::string_view value) && {
  return std::move(*this).with_param(key, std::string(value));
}

// The detail selects the factory; without parameters, `params` stays as the factory left it, and
// no empty object is added.
error::IpcError LaError::to_ipc_error() const {
  error::IpcError out = detail ? error::IpcError::validation_with_detail(std::string(la_error_key(kind)), *detail)
                               : error::IpcError::validation(std::string(la_error_key(kind)));
  if (!params.empty()) {
    error::IpcError::Params object;
    for (const auto& [key, value] : params) object[key] = value;  // the later of a repeated key wins
    out.params = std::move(object);
  }
  return out;
}

// Every field is required and keys not named here are ignored. Fields are read in a fixed order,
// so with several bad ones the error names the first in that order.
std::expected<LaRemoteFile, std::string> read_la_remote_file(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct LaRemoteFile"));
  LaRemoteFile out;
  // Pairs each key with the address of its field, so one loop body covers the four texts.
  for (auto [key, field] : {std::pair{"file_id", &out.file_id}, std::pair{"filename", &out.filename},
                            std::pair{"download_url", &out.download_url}, std::pair{"expires_at", &out.expires_at}}) {
    auto text = f::text(value, key);
    if (!text) return std::unexpected(std::move(text.error()));
    *field = std::move(*text);
  }
  // The bounds are the whole i64 range, so the size is checked only for fitting the type; zero and
  // negative values pass.
  auto size = la_whole(value, "size", std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::int64_t>::max(), "i64");
  if (!size) return std::unexpected(std::move(size.error()));
  out.size = *size;
  auto limit = la_whole(value, "download_limit", std::numeric_limits<std::int32_t>::min(),
                        std::numeric_limits<std::int32_t>::max(), "i32");
  if (!limit) return std::unexpected(std::move(limit.error()));
  // The i32 bounds given to la_whole guarantee that this cast loses nothing: 2,147,483,648 is
  // refused above instead of wrapping round.
  out.download_limit = static_cast<std::int32_t>(*limit);
  auto count = la_whole(value, "download_count", std::numeric_limits<std::int32_t>::min(),
                        std::numeric_limits<std::int32_t>::max(), "i32");
  if (!count) return std::unexpected(std::move(count.error()));
  out.download_count = static_cast<std::int32_t>(*count);
  auto upload = f::text(value, "upload_id");
  if (!upload) return std::unexpected(std::move(upload.error()));
  out.upload_id = std::move(*upload);
  return out;
}

// Only the id is required. A filename that is present but cannot be read as text still fails the
// record.
std::expected<LaUploadIdentifier, std::string> read_la_upload_identifier(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct LaUploadIdentifier"));
  auto id = f::text(value, "upload_id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto name = f::text_or_empty(value, "filename");
  if (!name) return std::unexpected(std::move(name.error()));
  return LaUploadIdentifier{std::move(*id), std::move(*name)};
}

std::expected<std::vector<LaRemoteFile>, std::string> read_la_remote_files(const nlohmann::json& value) {
  return la_sequence<LaRemoteFile>(value, read_la_remote_file);
}

std::expected<std::vector<LaUploadIdentifier>, std::string> read_la_upload_identifiers(const nlohmann::json& value) {
  return la_sequence<LaUploadIdentifier>(value, read_la_upload_identifier);
}

// The keys are those read_la_remote_file expects, so a record written here can be read back; a
// renamed key has to change in both.
Ordered la_remote_file_json(const LaRemoteFile& file) {
  Ordered out = Ordered::object();
  out["file_id"] = file.file_id;
  out["filename"] = file.filename;
  out["download_url"] = file.download_url;
  out["expires_at"] = file.expires_at;
  out["size"] = file.size;
  out["download_limit"] = file.download_limit;
  out["download_count"] = file.download_count;
  out["upload_id"] = file.upload_id;
  return out;
}

// No rows give an empty array, not null, because the value starts out as an array.
Ordered la_file_stats_json(const std::vector<LaFileStat>& rows) {
  Ordered out = Ordered::array();
  for (const auto& row : rows) {
    Ordered one = Ordered::object();
    one["path"] = row.path;
    one["filename"] = row.filename;
    one["size"] = row.size;
    one["exists"] = row.exists;
    one["is_dir"] = row.is_dir;
    out.push_back(std::move(one));
  }
  return out;
}

// For a 12-byte "a.txt" the result is
// {"files":[{"filename":"a.txt","content_type":"text/plain","size":12}]}.
std::string write_prepare_request(std::string_view filename, std::string_view content_type, std::uint64_t size) {
  Ordered file = Ordered::object();
  file["filename"] = filename;
  file["content_type"] = content_type;
  file["size"] = size;
  Ordered out = Ordered::object();
  out["files"] = Ordered::array({std::move(file)});
  // Compact output with non-ASCII characters left as they are. The replace handler matters for
  // file names: invalid UTF-8 becomes the replacement character, where the default handler would
  // throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Passes the numbers on as given; the percent is not derived from `uploaded` and `total`, so the
// caller must keep the three consistent.
Ordered progress_payload(std::string_view upload_key, std::uint32_t percent, std::uint64_t uploaded,
                         std::uint64_t total) {
  Ordered out = Ordered::object();
  out["upload_key"] = upload_key;
  out["percent"] = percent;
  out["uploaded"] = uploaded;
  out["total"] = total;
  return out;
}

}  // namespace brimlet::mail::large_attachment::models
