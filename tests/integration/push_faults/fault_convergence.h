#pragma once
// What the program lists after a run has healed, against what the server holds then (plain code beside
// fault_invariants.h, whose rules judge the edits): every item the server holds is listed with the server's text, and
// every listed row is on the server with that text or is the user's change told refused, failed or out of date (out
// of date only while the server's copy does not read); an edit refused for good stays listed with the user's text and
// its refusal until the user changes the item again, and is not sent again; no write is sent again and again while
// healing; no item the page listed vanished and came back while healing.
#include <string>
#include <vector>

#include "integration/push_faults/fault_invariants.h"

namespace brimlet::testing::push_faults {

// The statuses that refuse an edit for good: not sent again until the user changes the item (408, 425 and 429 are
// refusals for now, 404 and 410 an item gone, 412 a newer copy: each judged by rules of its own).
bool refused_for_good(int status);

// How often the healing may send the same write (method, address, precondition and text) before it is a write sent
// again for ever: a pass may try once more after a failure for now, the next after that.
inline constexpr int kHealingResends = 3;

std::vector<std::string> check_convergence(const std::vector<Item>& items, const Observed& seen);

}  // namespace brimlet::testing::push_faults
