#pragma once
// The process-wide crash-reporting status (`crash_reporting::STATUS`) and the seam through which the crash-report
// client (built later) receives the web UI's events. It lives beside the logging
// facade so that the client library can depend on logging (it uses the redaction) without a cycle.
#include <atomic>
#include <cstdint>
#include <string_view>

namespace brimlet::crash_reporting {

// 0: never initialised (the state until the crash-report client is built); 2: active; 3: failed (no client).
enum class Status : std::uint8_t { not_initialised = 0, active = 2, failed = 3 };

// Written once by the process entry (2 or 3) before any reader exists; read by anyone.
inline std::atomic<std::uint8_t> STATUS{static_cast<std::uint8_t>(Status::not_initialised)};

inline Status status() noexcept { return static_cast<Status>(STATUS.load(std::memory_order_acquire)); }

// Crash-report levels of a message event.
enum class EventLevel : std::uint8_t { debug, info, warning, error, fatal };

// Sends `message` as a message event at `level`; the client sets the tag "window_label" when its hub is active
// (and scrubs the event in its own hook). Installed by the crash-report client once it is enabled.
using MessageSender = void (*)(EventLevel level, std::string_view message, std::string_view window_label);

void set_message_sender(MessageSender sender) noexcept;
MessageSender message_sender() noexcept;

// The client is enabled: STATUS is active and a sender is installed.
bool enabled() noexcept;

}  // namespace brimlet::crash_reporting
