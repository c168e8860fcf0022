#pragma once
// The storage service's records of a large-attachment upload and the feature's own error. Records keep the
// service's snake_case keys up to the web UI; `LaError` leaves the feature only as an IpcError (VALIDATION, the
// kind's key, the detail, the parameters as an object ordered by key where a repeated key keeps its last value).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/ipc_error.h"

namespace brimlet::mail::large_attachment::models {

inline constexpr std::uint64_t kMaxUploadBytes = 5'368'709'120;  // 5 GiB, named "5GB" to the user

enum class LaErrorKind { FileNotFound, EmptyFile, MimeUnknown, FileTooLarge, InvalidFileType, NotEnoughSpace, Server };

std::string_view la_error_key(LaErrorKind kind);

struct LaError {
  std::vector<std::pair<std::string, std::string>> params;  // in the order added
  std::optional<std::string> detail;
  LaErrorKind kind = LaErrorKind::Server;

  explicit LaError(LaErrorKind k, std::optional<std::string> d = std::nullopt) : detail(std::move(d)), kind(k) {}
  LaError with_param(std::string_view key, std::string value) &&;
  LaError with_param(std::string_view key, std::string_view value) &&;
  LaError with_param(std::string_view key, const char* value) && { return std::move(*this).with_param(key, std::string(value)); }
  error::IpcError to_ipc_error() const;
};

struct LaRemoteFile {
  std::string file_id;
  std::string filename;
  std::string download_url;
  std::string expires_at;
  std::int64_t size = 0;
  std::int32_t download_limit = 0;
  std::int32_t download_count = 0;
  std::string upload_id;
  friend bool operator==(const LaRemoteFile&, const LaRemoteFile&) = default;
};

struct LaUploadIdentifier {
  std::string upload_id;
  std::string filename;  // empty when the service leaves it out
  friend bool operator==(const LaUploadIdentifier&, const LaUploadIdentifier&) = default;
};

// One row of stat_attachment_files.
struct LaFileStat {
  std::string path;
  std::string filename;
  std::uint64_t size = 0;
  bool exists = false;
  bool is_dir = false;
  friend bool operator==(const LaFileStat&, const LaFileStat&) = default;
};

std::expected<LaRemoteFile, std::string> read_la_remote_file(const nlohmann::json& value);
std::expected<LaUploadIdentifier, std::string> read_la_upload_identifier(const nlohmann::json& value);
std::expected<std::vector<LaRemoteFile>, std::string> read_la_remote_files(const nlohmann::json& value);
std::expected<std::vector<LaUploadIdentifier>, std::string> read_la_upload_identifiers(const nlohmann::json& value);

// The records as the web UI receives them, keys in declaration order.
nlohmann::ordered_json la_remote_file_json(const LaRemoteFile& file);
nlohmann::ordered_json la_file_stats_json(const std::vector<LaFileStat>& rows);
// The prepare body: {"files":[{"filename","content_type","size"}]}.
std::string write_prepare_request(std::string_view filename, std::string_view content_type, std::uint64_t size);
// The progress event's payload: {"upload_key","percent","uploaded","total"}.
nlohmann::ordered_json progress_payload(std::string_view upload_key, std::uint32_t percent, std::uint64_t uploaded,
                                   std::uint64_t total);

}  // namespace brimlet::mail::large_attachment::models
