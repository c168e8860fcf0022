/*
 * Builds events as JSON and wraps one in the text that is posted. Message and exception events
 * share event_shell, which adds a fresh id, the time, the level and the process's base data;
 * envelope then serialises the finished event. The functions keep no state between calls, so
 * scopes and scrubbing can change an event freely before it reaches envelope.
 */
#include "crash_reporting/event.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <random>

namespace brimlet::crash_reporting {
namespace {

nlohmann::json event_shell(const EventBase& base, EventLevel level, double unix_seconds) {
  nlohmann::json event = nlohmann::json::object();
  event["event_id"] = new_event_id();
  event["timestamp"] = unix_seconds;
  event["platform"] = "native";
  event["level"] = level_text(level);
  event["release"] = base.release;
  event["environment"] = base.environment;
  event["contexts"] = {{"os", {{"name", "Linux"}, {"version", base.os_version}}}};
  return event;
}

}  // namespace

const char* level_text(EventLevel level) noexcept {
  switch (level) {
    case EventLevel::debug: return "debug";
    case EventLevel::info: return "info";
    case EventLevel::warning: return "warning";
    case EventLevel::error: return "error";
    case EventLevel::fatal: return "fatal";
  }
  // Reached only by a value outside the enumerators.
  return "error";
}

std::string new_event_id() {
  std::array<unsigned char, 16> bytes{};
  // A failed or short read replaces all 16 bytes from the other source, not just the missing ones.
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 becomes "a7", so 16 bytes give 32 digits.
    id.push_back(kDigits[b >> 4]);
    id.push_back(kDigits[b & 15]);
  }
  return id;
}

nlohmann::json message_event(const EventBase& base, EventLevel level, std::string_view message, double unix_seconds) {
  nlohmann::json event = event_shell(base, level, unix_seconds);
  event["message"] = {{"formatted", std::string(message)}};
  return event;
}

nlohmann::json exception_event(const EventBase& base, EventLevel level, std::string_view type, std::string_view value,
                               const std::vector<Frame>& innermost_first, double unix_seconds,
                               std::string_view mechanism) {
  nlohmann::json event = event_shell(base, level, unix_seconds);
  nlohmann::json frames = nlohmann::json::array();
  // The protocol lists the outermost frame first.
  for (auto it = innermost_first.rbegin(); it != innermost_first.rend(); ++it) {
    nlohmann::json frame = {{"instruction_addr", hex_address(it->address)}};
    // Without a module the image base is unknown too, so the frame carries its address alone.
    if (!it->module.empty()) {
      frame["package"] = it->module;
      frame["image_addr"] = hex_address(it->image_base);
    }
    frames.push_back(std::move(frame));
  }
  nlohmann::json exception = {{"type", std::string(type)},
                              {"value", std::string(value)},
                              {"mechanism", {{"type", std::string(mechanism)}, {"handled", false}}},
                              {"stacktrace", {{"frames", std::move(frames)}}}};
  event["exception"] = {{"values", nlohmann::json::array({std::move(exception)})}};
  return event;
}

std::string hex_address(std::uintptr_t value) {
  // Room for "0x", two digits per byte and the terminator: 19 characters with 64-bit addresses.
  char text[2 + 2 * sizeof(std::uintptr_t) + 1];
  std::snprintf(text, sizeof text, "0x%zx", static_cast<std::size_t>(value));
  return text;
}

std::string envelope(const nlohmann::json& event, std::string_view dsn_text) {
  // Exception texts and file names can hold bytes that are not UTF-8. The replace handler
  // substitutes them where the default would throw, which matters most inside on_terminate.
  std::string payload = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  nlohmann::json header = {{"event_id", event.value("event_id", "")}, {"dsn", std::string(dsn_text)}};
  // The length counts the bytes of the serialised payload without the newline after it, so the
  // payload has to be dumped first and left unchanged.
  nlohmann::json item = {{"type", "event"}, {"length", payload.size()}};
  std::string text = header.dump();
  text += '\n';
  text += item.dump();
  text += '\n';
  text += payload;
  text += '\n';
  return text;
}

}  // namespace brimlet::crash_reporting
