#pragma once
// Crash-report events as the protocol carries them, and the envelope one is posted in.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logging/crash_status.h"

namespace brimlet::crash_reporting {

// One stack frame: where it ran, in which loaded file, and where that file was loaded (the difference is the
// offset into the file, which is what survives the next start's different load addresses).
struct Frame {
  std::uintptr_t address = 0;
  std::uintptr_t image_base = 0;
  std::string module;  // a bare file name; empty when unknown
};

// What every event of this process carries.
struct EventBase {
  std::string release;      // "brimlet-desktop@<version>"
  std::string environment;  // "prod"
  std::string os_version;   // the kernel release; never the machine's name
};

const char* level_text(EventLevel level) noexcept;

// 32 lowercase hexadecimal digits from the system's random source.
std::string new_event_id();

// A message event at `level` (no tags, extra or breadcrumbs yet), stamped with `unix_seconds`.
nlohmann::json message_event(const EventBase& base, EventLevel level, std::string_view message, double unix_seconds);

// A fatal error event: one exception of `type` and `value` with its frames, innermost frame last.
nlohmann::json exception_event(const EventBase& base, EventLevel level, std::string_view type, std::string_view value,
                               const std::vector<Frame>& innermost_first, double unix_seconds,
                               std::string_view mechanism);

// "0x" and lowercase hexadecimal digits.
std::string hex_address(std::uintptr_t value);

// The envelope: its header line, the item's header line with the payload's length, the payload.
std::string envelope(const nlohmann::json& event, std::string_view dsn_text);

}  // namespace brimlet::crash_reporting
