#pragma once
// How callers tell a DAV failure worth retrying later (network, time-out, server 5xx) from a definite answer of
// the server (4xx), and the status texts that every DAV error carries ("412 Precondition Failed").
#include <string>
#include <string_view>

namespace brimlet::caldav::errors {

// The first standalone three-digit number from 400 to 599 decides; without one, the request-failure and
// time-out keys and the usual socket failure words count as transport failures.
bool is_transport_failure(std::string_view text);

// The status read after the first "HTTP " of a failure text ("REPORT HTTP 503 Service Unavailable"); 0 without one.
int answer_status(std::string_view text);

// The status of a request the server refused for good, read after the first "HTTP " of the failure text: a 4xx
// that sending the same bytes again cannot change (403 and 409 included: a read-only share or a collection gone
// refuses every resend alike). Not 408, 425 and 429 (try later), 401 (an answer about the credentials, which the
// user may renew, not about the body) and 412 (a conflict, or our own earlier write: the callers settle it); 0 for
// every other failure.
int refused_for_good_status(std::string_view text);

// The "status" of a push failure event: 412 for a text with "412 Precondition Failed", the status of a refusal for
// good, else 0.
int push_failure_status(std::string_view text);

// "412 Precondition Failed"; "599 <unknown status code>" for a code without a registered reason.
std::string status_text(int status);

}  // namespace brimlet::caldav::errors
