#pragma once
// How callers tell a DAV failure worth retrying later (network, time-out, server 5xx) from a definite answer of
// the server (4xx), and the status texts that every DAV error carries ("412 Precondition Failed").
#include <string>
#include <string_view>

namespace brimlet::caldav::errors {

// The first standalone three-digit number from 400 to 599 decides; without one, the request-failure and
// time-out keys and the usual socket failure words count as transport failures.
bool is_transport_failure(std::string_view text);

// "412 Precondition Failed"; "599 <unknown status code>" for a code without a registered reason.
std::string status_text(int status);

}  // namespace brimlet::caldav::errors
