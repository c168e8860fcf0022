#pragma once
// A connection ladder's final failure: a 401 met on any candidate is its status, so that the caller reloads the
// credentials once, and is marked onto its text for the logs.
#include <string>

#include "caldav/errors.h"

namespace brimlet::caldav::client {

errors::DavFailure ladder_failure(std::string text, bool any_candidate_401);

}  // namespace brimlet::caldav::client
