/*
 * Sorts HTTP status numbers into groups and builds the failure values and messages that carry
 * them. The predicates work on the number alone, with 0 standing for no answer.
 * is_refused_for_good is defined through is_temporary, and push_failure_status through
 * is_refused_for_good, so a 4xx added to the temporary ones also stops being a refusal and reaches
 * a push event as 0. Nothing here keeps state beyond the constant reason table.
 */
#include "caldav/errors.h"

#include <array>
#include <ostream>
#include <utility>

namespace brimlet::caldav::errors {
namespace {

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

std::ostream& operator<<(std::ostream& out, const DavFailure& failure) {
  return out << failure.status << " " << failure.text;
}

DavFailure no_answer(std::string text) { return DavFailure{0, std::move(text)}; }

// The failure is taken by value and only its text changes, so the flags and any server copy travel
// on with the status.
DavFailure led_by(std::string_view lead, DavFailure failure) {
  failure.text.insert(0, lead);
  return failure;
}

bool is_temporary(int status) {
  if (status == 0 || status == 401 || status == 408 || status == 425 || status == 429) return true;
  return status >= 500 && status <= 599;
}

// 403 and 404 give true; 401, 408, 425 and 429 drop out through is_temporary, and 412 by name.
bool is_refused_for_good(int status) { return status >= 400 && status <= 499 && status != 412 && !is_temporary(status); }

bool may_have_been_carried_out(int status) { return status >= 500 && status <= 599 && status != 503; }

// The condition groups as (412 or refused) ? status : 0, so 412 and 403 come back unchanged while
// 401 and 503 become 0.
int push_failure_status(int status) { return status == 412 || is_refused_for_good(status) ? status : 0; }

// A result of 0 has three sources: an empty list, differing statuses, and failures that all carry
// 0. {403, 403} gives 403, {403, 404} gives 0.
int shared_status(const std::vector<DavFailure>& failures) {
  if (failures.empty()) return 0;
  for (const auto& f : failures)
    if (f.status != failures.front().status) return 0;
  return failures.front().status;
}

std::string status_text(int status) {
  // The scan is linear because the table is not in numeric order: 425 stands last, after 511,
  // where a binary search could miss it.
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  return std::to_string(status) + " <unknown status code>";
}

DavFailure refusal_after_read(int status) {
  return DavFailure{status, "error.network.request_failed: PUT " + status_text(status) +
                                " (refused for good; the server's copy, read again, is not the edit)"};
}

}  // namespace brimlet::caldav::errors
