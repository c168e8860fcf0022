#pragma once
// The event editor in a window of its own: one per event (and occurrence) edited or duplicated, a fresh one per
// new event, with a guard that folds a burst of new-event requests into the window the first one opened.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "commands/calendar/event_checks.h"
#include "desktop/child_window.h"
#include "window_title/lang.h"

namespace brimlet::commands::calendar {

struct EditorRequest {
  std::string mode;
  std::optional<std::string> event_id, recurrence_edit_mode, date;
  std::optional<bool> for_allday, use_provided_time;
  std::optional<std::string> end_date, occurrence_start, occurrence_tzid, occurrence_recurrence_id,
      exception_event_id;
};

bool is_new_event_editor(const EditorRequest& request);
// Every character that is no letter, digit or "-" (in any script) becomes "-".
std::string sanitize_editor_label_part(std::string_view text);
// The label of an edit or duplicate editor; a new-event editor's label from the time and the sequence number.
std::string event_editor_label(const EditorRequest& request, std::int64_t now_ms, std::uint64_t sequence);
std::string event_editor_title(std::string_view mode, window_title::Lang lang);
std::string event_editor_url(const EditorRequest& request);

asio::awaitable<Checked<void>> open_event_editor_window(desktop::WindowHost host, EditorRequest request);

}  // namespace brimlet::commands::calendar
