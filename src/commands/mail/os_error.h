#pragma once
// The OS's own text for an errno, as the file commands put it into their failure details.
#include <string>
#include <system_error>

namespace brimlet::commands::mail {

inline std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace brimlet::commands::mail
