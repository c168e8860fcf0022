/*
 * Holds the log target name that client sources pass when logging.
 */
#pragma once
#include <string_view>

namespace brimlet::caldav::client {
inline constexpr std::string_view kLogTarget = "brimlet_desktop_lib::caldav::client";
}  // namespace brimlet::caldav::client
