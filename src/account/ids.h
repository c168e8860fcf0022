#pragma once
// Row ids: UUID v4 in lower-case hyphenated text.
#include <string>

namespace brimlet::account {

std::string new_uuid_v4();

}  // namespace brimlet::account
