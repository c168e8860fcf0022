#pragma once
// Row ids: UUID text in lower-case hyphenated form.
#include <string>

namespace brimlet::account {

// A random version-4 UUID.
std::string new_uuid_v4();

// A version-7 UUID: the time in milliseconds, then a counter, then random bits, so that each id this process
// draws sorts after the one before. A bulk write of such keys fills the end of its indexes instead of touching a
// random page of each for every row, which kept the pages a transaction writes (and encrypts) few.
std::string new_ordered_id();

}  // namespace brimlet::account
