/*
 * Gives the scheduled-send units one shared target for their log lines.
 */
#pragma once
#include <string_view>

namespace brimlet::mail::scheduled_send {

inline constexpr std::string_view kLogTarget = "brimlet_desktop_lib::mail::scheduled_send";

}  // namespace brimlet::mail::scheduled_send
