#pragma once
// How a DAV request's outcome is decided: by the status the server answered, carried as a value beside the keyed
// text that answers and logs show ("error.network.request_failed: PUT HTTP 412 Precondition Failed ..."). No
// decision reads the text: a body or reason phrase may say anything.
#include <fmt/core.h>

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::caldav::errors {

// A failed DAV request: the status of the server's answer, 0 when none came (network, time-out, an answer that
// could not be read, a local failure on the way), and the keyed text; `timed_out` when a step ran over its limit.
// The server's copy a 412's read found to be another client's, read whole: the text and ETag the rows take.
struct ServerCopy {
  std::string etag;
  std::string text;
  bool operator==(const ServerCopy&) const = default;
};

struct DavFailure {
  int status = 0;
  std::string text;
  bool timed_out = false;
  // A 412 over a server copy that is another client's and cannot be read: the stored copy is out of date, and the
  // edit is not sent over the newer version.
  bool copy_unreadable = false;
  // A 412 over another client's copy that was read whole: that copy, which wins.
  std::optional<ServerCopy> server_copy;
  // A 412 whose server copy could not be read (no answer, or one cut short): nothing is known of the copy, ours or
  // another client's. The rows are out of date until it reads and are judged then; nothing is told before.
  bool copy_unread = false;
  // A 412 over another client's copy (`server_copy`, or one that cannot be read: `copy_unreadable`) written after a
  // send of this same text that the server answered with a success: the edit landed and was changed since, so nothing
  // of the user's was lost to that copy, and nothing is told.
  bool after_own = false;
  bool operator==(const DavFailure&) const = default;
};

// The keyed text, so that test failures print something readable.
std::ostream& operator<<(std::ostream& out, const DavFailure& failure);

// A failure that produced no answer of the server.
DavFailure no_answer(std::string text);

// The same failure told under a key or context: "error.network.request_failed: " + its text, its status kept.
DavFailure led_by(std::string_view lead, DavFailure failure);

// A request worth sending again later as it is: no answer, 408, 425, 429, 5xx, and 401 (an answer about the
// credentials, which the user may renew, not about the body).
bool is_temporary(int status);

// A request the server refused for good: a 4xx that sending the same bytes again cannot change (403 and 409
// included: a read-only share or a collection gone refuses every resend alike). Not 412, which the callers settle
// (a conflict, or our own earlier write), nor the temporary ones.
bool is_refused_for_good(int status);

// A server error that may have left the request carried out: every 5xx but 503, which says it was left undone. A
// create answered so is never sent again by the transport; whoever sent it reads the address to learn what stands.
bool may_have_been_carried_out(int status);

// The "status" of a push failure event: 412, the status of a refusal for good, else 0.
int push_failure_status(int status);

// The status every one of `failures` carries, else 0 (none, or refusals that differ): what a pass whose several
// collections failed tells.
int shared_status(const std::vector<DavFailure>& failures);

// "412 Precondition Failed"; "599 <unknown status code>" for a code without a registered reason.
std::string status_text(int status);

// A PUT's refusal for good (`status`) held while the server's copy could not be read, told once that copy read and
// was not the text refused.
DavFailure refusal_after_read(int status);

}  // namespace brimlet::caldav::errors

// "{}" formats the keyed text.
template <>
struct fmt::formatter<brimlet::caldav::errors::DavFailure> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(const brimlet::caldav::errors::DavFailure& failure, FormatContext& ctx) const {
    auto out = ctx.out();
    for (char c : failure.text) *out++ = c;
    return out;
  }
};
