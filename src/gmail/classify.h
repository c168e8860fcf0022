#pragma once
// What a refused Gmail answer means, as plain functions of its status, its Retry-After header and its body.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "gmail/error.h"

namespace brimlet::gmail::classify {

// The Retry-After value: "+"-optional decimal seconds, or an RFC 2822 date minus `now_unix` (zero when it is not
// in the future). None for an absent header, a character outside visible ASCII and tab, or any other text.
std::optional<std::chrono::milliseconds> retry_after_header(std::optional<std::string_view> value,
                                                            std::int64_t now_unix);

// Whether classifying the status needs the body (401 and 404 do not read it).
bool reads_body(int status);

// The error of a non-2xx answer. 401: auth; 404: not_found; 429, and 403 naming a rate or quota reason:
// rate_limited, carrying the server's delay as "[retry_after=<ms>ms]"; the rest: http or service_disabled.
GmailError refused_answer(int status, std::optional<std::chrono::milliseconds> retry_after, std::string_view body,
                          std::string_view url);

}  // namespace brimlet::gmail::classify
