#include "mail/api_envelope/api_envelope.h"

#include <limits>

#include "json_input/json_input.h"
#include "logging/redact.h"

namespace brimlet::mail::api_envelope {

std::int64_t wrapper_code(const nlohmann::json& body) {
  if (!body.is_object()) return -1;
  const auto code = body.find("code");
  if (code == body.end()) return -1;
  return json_input::signed_64(*code).value_or(-1);
}

std::string wrapper_message(const nlohmann::json& body) {
  if (!body.is_object()) return {};
  const auto message = body.find("message");
  if (message == body.end() || !message->is_string()) return {};
  return message->get<std::string>();
}

namespace {

// The byte length of the first `count` code points; a broken sequence counts one byte per character.
std::size_t envelope_prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    std::size_t valid = 1;
    while (valid < len && at + valid < text.size() && (static_cast<unsigned char>(text[at + valid]) & 0xC0) == 0x80)
      ++valid;
    at += valid == len ? len : 1;
  }
  return at;
}

}  // namespace

std::string error_body_preview(std::string_view body) {
  return logging::redact::redact(std::string(body.substr(0, envelope_prefix_bytes(body, 500))));
}

std::string http_status_text(int status) {
  std::string_view phrase;
  switch (status) {
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non-Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 304: phrase = "Not Modified"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 409: phrase = "Conflict"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 507: phrase = "Insufficient Storage"; break;
    default: break;
  }
  if (phrase.empty()) return std::to_string(status);
  return std::to_string(status) + " " + std::string(phrase);
}

error::IpcError wrapper_failure(std::string detail) {
  return error::IpcError::network_with_detail("error.platform.server.internal", std::move(detail));
}

}  // namespace brimlet::mail::api_envelope
