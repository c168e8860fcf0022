#pragma once
// Whether the store takes writes. A write refused for lack of space ("database or disk is full") marks the store
// full; the next write that reaches the disk (a commit, or a statement that committed by itself) marks it well
// again. Listeners hear each change, so that the sync status can tell the user and the stopped work can resume.
#include <functional>
#include <optional>
#include <string>

namespace brimlet::db::write_health {

bool is_full() noexcept;
// The refusal's text while full.
std::optional<std::string> full_error();

// Called by the statement layer; cheap when nothing changes.
void note_full(std::string error_text);
void note_written() noexcept;

// `full` true when the store became full, false when it took a write again. Runs on the thread that saw the
// change, outside any database call: hand longer work to a task. Returns nothing to remove: listeners live as long
// as the process (tests reset them).
using Listener = std::function<void(bool full)>;
void listen(Listener listener);
void reset_for_tests();

}  // namespace brimlet::db::write_health
