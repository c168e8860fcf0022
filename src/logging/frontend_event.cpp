/*
 * Holds the process-wide sender pointer and forwards web UI events through it. The release store
 * and acquire load make what the installing thread wrote beforehand visible to a thread that sees
 * the pointer. Events pass only while the status is active and a sender is set.
 */
#include "logging/frontend_event.h"

namespace brimlet::crash_reporting {
namespace {
std::atomic<MessageSender> g_sender{nullptr};
}  // namespace

void set_message_sender(MessageSender sender) noexcept { g_sender.store(sender, std::memory_order_release); }
MessageSender message_sender() noexcept { return g_sender.load(std::memory_order_acquire); }
bool enabled() noexcept { return status() == Status::active && message_sender() != nullptr; }

}  // namespace brimlet::crash_reporting

namespace brimlet::logging {

crash_reporting::EventLevel frontend_event_level(std::string_view level) noexcept {
  using crash_reporting::EventLevel;
  if (level == "warn" || level == "warning") return EventLevel::warning;
  if (level == "info") return EventLevel::info;
  if (level == "fatal") return EventLevel::fatal;
  if (level == "error") return EventLevel::error;
  if (level == "debug") return EventLevel::debug;
  return EventLevel::error;
}

void report_frontend_event(std::string_view level, std::string_view message, std::string_view window_label) {
  if (!crash_reporting::enabled()) return;
  // Loaded again and tested, since the sender may have been reset to null after the check above.
  if (auto sender = crash_reporting::message_sender()) sender(frontend_event_level(level), message, window_label);
}

}  // namespace brimlet::logging
