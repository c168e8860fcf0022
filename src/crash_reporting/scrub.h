#pragma once
// What leaves the machine in a crash report passes through here: every free text through the log redaction, the
// host's name never, module paths only as their bare file names. The hooks keep no state, so any thread may call
// them.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace brimlet::crash_reporting {

// Replaces `text` by its redaction, only when the redaction changed something.
void scrub_in_place(std::string& text);

// Strings scrubbed in place, arrays element by element, objects member value by member value (names unchanged),
// to any depth; numbers, booleans and null untouched.
void scrub_value(nlohmann::json& value);

// A breadcrumb's message (when present) and every value of its data map.
void scrub_breadcrumb(nlohmann::json& breadcrumb);

// The before-send hook: the server name removed; the message, the log entry and its parameters, every exception's
// value, every breadcrumb and every extra value scrubbed; frames' modules reduced to bare file names; the contexts'
// strings scrubbed and any host name among them dropped. The event is always kept.
void scrub_event(nlohmann::json& event);

// "/usr/lib/x86_64-linux-gnu/libc.so.6" → "libc.so.6"; a name without a folder stays.
std::string bare_file_name(std::string_view path);

}  // namespace brimlet::crash_reporting
