#pragma once
// Whether a DAV error text reports a refused login, so that the caller reloads the credentials once; the
// connection ladders mark a 401 met on any candidate onto their final error.
#include <string>
#include <string_view>

namespace brimlet::caldav::client {

bool is_unauthorized_error(std::string_view text);
std::string surface_unauthorized(std::string text, bool any_candidate_401);

}  // namespace brimlet::caldav::client
