#pragma once
// What a PROPPATCH answer says of the properties it was asked to set. A server may answer 207 and refuse the
// property inside (a propstat with 403): the write only happened when a propstat carries a 2xx status and none
// carries another.
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::caldav::client {

// None when the answer confirms the write; otherwise the refusing status line, or a reason the document does not
// confirm it. An empty body (a plain 200 or 204) confirms it.
std::optional<std::string> proppatch_refusal(std::string_view document);

}  // namespace brimlet::caldav::client
