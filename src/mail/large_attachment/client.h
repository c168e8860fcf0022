#pragma once
// The storage service's requests of a large-attachment upload and the reading of its answers: prepare, the
// multipart upload (its form built anew for every attempt), cancel and delete. Every request carries "JWT " and
// the account's backend token, and goes through the shared backend client with the account's renewal.
#include <nlohmann/json_fwd.hpp>

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/ipc_error.h"
#include "mail/large_attachment/models.h"
#include "platform/http/client.h"

namespace brimlet::mail::large_attachment::client {

template <typename T>
using Result = std::expected<T, error::IpcError>;

inline constexpr std::string_view kTag = "large_attachment";
inline constexpr std::string_view kLogTarget = "brimlet_desktop_lib::mail::large_attachment";

// What every storage request needs: the service's origin, the shared client, the account and its authorization.
struct StorageCall {
  std::shared_ptr<platform::http::ZephHttpClient> client;
  std::string base_url;
  std::string account_id;
  std::string token;
  platform::http::RefreshFn refresh;
};

// "{base}/api/v1" + the path; ids go in as one percent-encoded segment each.
std::string prepare_url(std::string_view base);
std::string upload_url(std::string_view base);
std::string cancel_url(std::string_view base, std::string_view upload_id);
std::string delete_url(std::string_view base, std::string_view file_id);

// The answer body as JSON: an unreadable body and one that is not JSON are NETWORK failures with a detail.
asio::awaitable<Result<nlohmann::json>> read_json_body(platform::http::Response response, std::string_view operation,
                                                       std::string_view account_id);

// A `code` other than 200 becomes the LaError of its kind (507 no space, 415 with "Each file must not exceed" too
// large with the service's limit, other 415 a refused type, anything else a server error), as an IpcError.
std::expected<void, error::IpcError> ensure_wrapper_ok(const nlohmann::json& answer, std::string_view operation);

// The cancel and delete answers: JSON is judged by ensure_wrapper_ok; a body that is not JSON is a success under
// a 2xx status and a NETWORK failure with the body's preview otherwise.
std::expected<void, error::IpcError> lenient_answer_check(int status, std::string_view body,
                                                          std::string_view operation);

// The first upload id the service granted for the one file.
asio::awaitable<Result<std::string>> prepare_upload(const StorageCall& call, std::string filename,
                                                    std::string content_type, std::uint64_t size);

struct UploadSource {
  std::string path;
  std::uint64_t size = 0;
  std::string filename;
  std::string content_type;
  std::shared_ptr<const std::atomic<bool>> cancel_flag;
  std::shared_ptr<const platform::http::UploadProgress> progress;
};
// The form of one attempt: "upload_ids" (the JSON array of the one id) then the file part "files", streamed.
platform::http::Form upload_file(const std::string& upload_ids_json, const UploadSource& source);

// The stored file whose upload_id is the prepared one.
asio::awaitable<Result<models::LaRemoteFile>> upload(const StorageCall& call, std::string upload_id,
                                                     UploadSource source);

asio::awaitable<Result<void>> cancel_upload(const StorageCall& call, std::string upload_id);
asio::awaitable<Result<void>> delete_file(const StorageCall& call, std::string file_id);

}  // namespace brimlet::mail::large_attachment::client
