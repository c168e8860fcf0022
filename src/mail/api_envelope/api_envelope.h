#pragma once
// The storage, read-receipt and secure-send services answer with one wrapper {code, message, data}: only the
// integer code 200 is success, and `data` then holds the operation's record. Every failure here is NETWORK
// "error.platform.server.internal" with a detail naming the service and the operation. Included by the services'
// own units only (it pulls in the full JSON).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "error/ipc_error.h"

namespace brimlet::mail::api_envelope {

// The wrapper's `code`: a JSON integer within the signed 64-bit range counts as itself; anything else (missing, a
// text such as "200", a fraction such as 200.0, an unsigned value above the range, a body that is no object) is -1.
std::int64_t wrapper_code(const nlohmann::json& body);
// The wrapper's `message` when it is a JSON string, else the empty text.
std::string wrapper_message(const nlohmann::json& body);

// The first 500 characters (code points, not bytes) of an answer body with e-mail addresses and credentials
// masked, for error details and warnings.
std::string error_body_preview(std::string_view body);

// "200 OK", "404 Not Found": the status and its standard reason phrase.
std::string http_status_text(int status);

error::IpcError wrapper_failure(std::string detail);

// The wrapper's `data` read by `read` (a function of one JSON value giving std::expected<T, std::string>).
template <typename T, typename Read>
std::expected<T, error::IpcError> parse_api_wrapper_data(const nlohmann::json& body, std::string_view service,
                                                         std::string_view operation, Read&& read) {
  const std::int64_t code = wrapper_code(body);
  if (code != 200)
    return std::unexpected(wrapper_failure(std::string(service) + " " + std::string(operation) +
                                           " code=" + std::to_string(code) + " message=" + wrapper_message(body)));
  const auto data = body.find("data");
  if (data == body.end())
    return std::unexpected(
        wrapper_failure(std::string(service) + " " + std::string(operation) + ": data 필드 부재"));
  auto record = read(*data);
  if (!record)
    return std::unexpected(wrapper_failure(std::string(service) + " " + std::string(operation) +
                                           " data 역직렬화 실패: " + record.error()));
  return std::move(*record);
}

}  // namespace brimlet::mail::api_envelope
