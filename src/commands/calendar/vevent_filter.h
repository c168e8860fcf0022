#pragma once
// The stored series resource cut down before a new master VEVENT is merged in: the exception VEVENTs that no
// longer belong to the series are dropped, everything that is not a VEVENT goes, and a fresh calendar header is
// written. A text that does not read comes back as it is (the merge then skips it).
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::commands::calendar {

// Without the exceptions whose RECURRENCE-ID, compacted, is one of `occurrence_keys` (compact forms).
std::string filter_out_exception_vevents(std::string_view stored, const std::vector<std::string>& occurrence_keys);

// Only the masters and the exceptions whose compact RECURRENCE-ID sorts byte-wise before `split_key`.
std::string keep_vevents_before(std::string_view stored, std::string_view split_key);

}  // namespace brimlet::commands::calendar
