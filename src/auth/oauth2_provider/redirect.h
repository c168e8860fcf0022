#pragma once
// The final address of the system web-authentication session ("derarevu-dorodi:...?accessToken=...") turned into
// the landing page's token message text. No std::expected here: the fuzzing build compiles this file with a
// compiler that lacks it.
#include <string>
#include <string_view>

namespace brimlet::auth::oauth2_provider {

enum class RedirectFault {
  none,
  unparsable,         // not an absolute URL
  unexpected_scheme,  // `detail` holds the scheme
  access_denied,      // the user refused
  without_token,      // `detail` holds the error value, or is empty without one
};

struct RedirectOutcome {
  RedirectFault fault = RedirectFault::none;
  std::string json;    // the token message, when there is no fault
  std::string detail;
  bool had_error = false;  // an "error" pair was present (its value may be empty)
};

RedirectOutcome redirect_to_token_message(std::string_view address);

}  // namespace brimlet::auth::oauth2_provider
