#pragma once
// "503 Service Unavailable": a status with its standard reason phrase, as the session's error details quote it.
#include <string>

namespace brimlet::auth::rework {

std::string status_with_reason(int status);

}  // namespace brimlet::auth::rework
