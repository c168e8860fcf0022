#pragma once
// What the application shows of itself outside its pages: the count on its icon (set through the main window)
// and being brought in front of other applications. Both belong to the process, as the desktop has one icon per
// application. Headless: both are recorded, so that tests see what the desktop was asked to do.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_handle.h"

namespace brimlet::platform::app_presence {

// 0 clears the badge. Fails when no window has the label.
std::expected<void, std::string> set_badge_count(const AppHandle& app, std::string_view label, std::uint32_t count);
// The count the icon shows; none without a badge.
std::optional<std::uint32_t> badge_count();

// Only from main-thread work: brings the application forward.
void activate();
std::uint64_t activations();

}  // namespace brimlet::platform::app_presence
