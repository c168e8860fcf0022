#include "caldav/errors.h"

#include <array>
#include <utility>

#include "ascii/ascii.h"

namespace brimlet::caldav::errors {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The reasons of the HTTP status registry, with the spellings the rest of the program matches on.
constexpr std::array<std::pair<int, const char*>, 62> kReasons{{
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
    {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
    {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
    {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
    {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
    {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
    {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
    {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
    {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
    {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
    {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
    {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"}, {425, "Too Early"},
}};

}  // namespace

bool is_transport_failure(std::string_view text) {
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    if (i > 0 && text[i - 1] != ' ') continue;
    if (!is_digit(text[i]) || !is_digit(text[i + 1]) || !is_digit(text[i + 2])) continue;
    if (i + 3 < text.size() && is_digit(text[i + 3])) continue;
    const int number = (text[i] - '0') * 100 + (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
    if (number >= 500 && number <= 599) return true;
    if (number >= 400 && number <= 499) return false;
  }
  const std::string lower = ascii::lower(text);
  if (lower.find("error.network.request_failed") != std::string::npos ||
      lower.find("error.network.dav_timeout") != std::string::npos)
    return true;
  static constexpr std::array<std::string_view, 9> kWords{
      "error sending request", "connection refused", "connection reset", "timed out", "operation timed out",
      "dns error", "failed to lookup address", "os error", "network is unreachable"};
  for (auto word : kWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

int answer_status(std::string_view text) {
  const auto at = text.find("HTTP ");
  if (at == std::string_view::npos || at + 8 > text.size()) return 0;
  const std::string_view code = text.substr(at + 5, 3);
  if (!is_digit(code[0]) || !is_digit(code[1]) || !is_digit(code[2])) return 0;
  if (at + 8 < text.size() && text[at + 8] != ' ') return 0;
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

int refused_for_good_status(std::string_view text) {
  const int status = answer_status(text);
  if (status < 400 || status > 499) return 0;
  switch (status) {
    case 401: case 408: case 412: case 425: case 429: return 0;
    default: return status;
  }
}

int push_failure_status(std::string_view text) {
  if (text.find("412 Precondition Failed") != std::string_view::npos) return 412;
  return refused_for_good_status(text);
}

std::string status_text(int status) {
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace brimlet::caldav::errors
