#pragma once
// The grammar of a recurrence rule's value: RFC 5545's RECUR with RFC 7529's calendar-scale parts. libical reads a
// number's leading digits and stops at a line break, where a server refuses the whole rule; a rule this grammar
// takes is one a server takes.
#include <string_view>

namespace brimlet::calendar::recurrence {

// Whether an RRULE value (without its name) is in that grammar: FREQ once, each other part at most once, not both
// UNTIL and COUNT, whole numbers in their ranges, UNTIL a real DATE or DATE-TIME, SKIP and a leap or thirteenth
// month only with RSCALE, names and keywords in any case, no empty part and no control character.
bool rule_in_grammar(std::string_view rrule);

}  // namespace brimlet::calendar::recurrence
