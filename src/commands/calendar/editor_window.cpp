/*
 * Opens the event editor in a child window, or brings an existing one forward. The window's label
 * is its identity: edit and duplicate requests derive it from the event and occurrence, so a
 * repeat finds the same window, while new-event requests get a unique one. For those, a
 * mutex-guarded record of the last window opened catches quick repeats. The request itself reaches
 * the page as query parameters.
 */
#include "commands/calendar/editor_window.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "desktop/window_look.h"
#include "logging/log.h"
#include "window_title/app_lang.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kEditorLog = "brimlet_desktop_lib::commands::calendar::editor_window";
using window_title::Lang;
using Clock = std::chrono::steady_clock;

// Holds when the latest new-event window was built and its label; empty until the first one is.
// Read and write record with the mutex held.
struct LastNewEditor {
  std::mutex mutex;
  std::optional<std::pair<Clock::time_point, std::string>> record;
};
// A function-local static, so one record is shared by the whole process and its first use is
// thread-safe.
LastNewEditor& last_new_editor() {
  static LastNewEditor last;
  return last;
}
std::atomic<std::uint64_t> new_event_editor_seq{0};

// A missing value is left out in either case; keep_empty decides about an empty one. With key
// "date" and an empty value, true appends "&date=" and false appends nothing.
void append_text(std::string& query, std::string_view key, const std::optional<std::string>& value, bool keep_empty) {
  if (!value || (!keep_empty && value->empty())) return;
  query += "&" + std::string(key) + "=" + desktop::encode_query_value(*value);
}
// Three states survive: unset leaves the parameter out, which the page can tell apart from an
// explicit "false".
void append_flag(std::string& query, std::string_view key, const std::optional<bool>& value) {
  if (value) query += "&" + std::string(key) + "=" + (*value ? "true" : "false");
}

}  // namespace

// A mode that is neither "edit" nor "duplicate" counts as new, an empty or unknown one included.
bool is_new_event_editor(const EditorRequest& request) { return request.mode != "edit" && request.mode != "duplicate"; }

std::string sanitize_editor_label_part(std::string_view text) {
  std::string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    // Steps over one whole UTF-8 character and moves i past it. Ill-formed bytes give a negative
    // c, which must not reach u_isalnum and ends up as "-".
    U8_NEXT(bytes, i, length, c);
    if (c == '-' || (c >= 0 && u_isalnum(c)))
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    else
      out.push_back('-');
  }
  return out;
}

// Time 1000 and sequence 2 give "event-editor-new-1000-2". Editing event "ab_1" at
// "2024-05-01T09:00" gives "event-editor-ab-1-2024-05-01T09-00"; there time and sequence play no
// part.
std::string event_editor_label(const EditorRequest& request, std::int64_t now_ms, std::uint64_t sequence) {
  if (is_new_event_editor(request)) return "event-editor-new-" + std::to_string(now_ms) + "-" + std::to_string(sequence);
  const std::string event = request.event_id ? sanitize_editor_label_part(*request.event_id) : "unknown";
  const std::string occurrence = request.occurrence_start && !request.occurrence_start->empty()
                                     ? "-" + sanitize_editor_label_part(*request.occurrence_start)
                                     : "";
  return (request.mode == "edit" ? "event-editor-" : "event-editor-dup-") + event + occurrence;
}

std::string event_editor_title(std::string_view mode, Lang lang) {
  // Row and column into the table below: "duplicate" in Japanese is kTitles[1][2]. Korean keeps
  // column 0, so the order of both dimensions must match these numbers.
  const int kind = mode == "edit" ? 0 : mode == "duplicate" ? 1 : 2;
  static constexpr const char* kTitles[3][3] = {{"일정 편집", "Edit Event", "予定を編集"},
                                                {"일정 복제", "Duplicate Event", "予定を複製"},
                                                {"새 일정", "New Event", "新規予定"}};
  int column = 0;
  switch (lang) {
    case Lang::en: column = 1; break;
    case Lang::ja: column = 2; break;
    case Lang::ko: break;
  }
  return kTitles[kind][column];
}

std::string event_editor_url(const EditorRequest& r) {
  // Mode comes first and without "&", which lets the helpers start each further parameter with
  // one.
  std::string query = "mode=" + desktop::encode_query_value(r.mode);
  append_text(query, "eventId", r.event_id, true);
  append_text(query, "recurrenceEditMode", r.recurrence_edit_mode, true);
  append_text(query, "date", r.date, true);
  append_flag(query, "forAllday", r.for_allday);
  append_flag(query, "useProvidedTime", r.use_provided_time);
  append_text(query, "endDate", r.end_date, false);
  append_text(query, "occurrenceStart", r.occurrence_start, false);
  append_text(query, "occurrenceTzid", r.occurrence_tzid, false);
  append_text(query, "exceptionEventId", r.exception_event_id, false);
  append_text(query, "occurrenceRecurrenceId", r.occurrence_recurrence_id, false);
  return "/event-editor?" + query;
}

asio::awaitable<Checked<void>> open_event_editor_window(desktop::WindowHost host, EditorRequest request) {
  logging::debug(kEditorLog, "[IPC open_event_editor_window] mode={} event_id={} recurrence_edit_mode={}", request.mode,
                 request.event_id.value_or("None"), request.recurrence_edit_mode.value_or("None"));
  const bool fresh = is_new_event_editor(request);
  std::string label;
  if (fresh) {
    const auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The sequence number keeps two labels apart even when they are made in the same millisecond.
    label = event_editor_label(request, now_ms, new_event_editor_seq.fetch_add(1));
    std::optional<std::string> recent;
    {
      auto& last = last_new_editor();
      std::lock_guard lock(last.mutex);
      // Measured on the steady clock, so a change of the system time can't stretch or cut the 500
      // ms. The label is copied out, and the lock is released before the window calls.
      if (last.record && Clock::now() - last.record->first < std::chrono::milliseconds(500)) recent = last.record->second;
    }
    // A double click on "new event" brings the window the first click opened forward instead of a second one.
    if (recent && host.app.window(*recent)) {
      logging::debug(kEditorLog, "[IPC open_event_editor_window] new 연타 감지 — 기존 창 focus: {}", *recent);
      (void)desktop::bring_forward(host.app, *recent);
      co_return Checked<void>{};
    }
  } else {
    label = event_editor_label(request, 0, 0);
  }
  // For edit and duplicate, this is what keeps one window per event and occurrence.
  if (host.app.window(label)) {
    auto focused = desktop::bring_forward(host.app, label);
    if (!focused) co_return std::unexpected(IpcError::internal_with_detail("error.calendar.event_not_found", focused.error()));
    co_return Checked<void>{};
  }
  const Lang lang = co_await window_title::app_lang(host.pool);
  desktop::ChildWindow window;
  window.label = label;
  window.url = event_editor_url(request);
  window.title = event_editor_title(request.mode, lang);
  window.width = 720;
  window.height = 620;
  window.min_width = 560;
  window.min_height = 480;
  window.overlay = platform::OverlayTitleBar{12, 22};
  auto built = co_await desktop::build_child_window(host, std::move(window));
  if (!built) co_return std::unexpected(IpcError::internal_with_detail("error.calendar.event_not_found", built.error()));
  // Recorded after the build succeeded, so a failed attempt can't swallow the next click. The lock
  // ends with this block, before the coroutine suspends again.
  if (fresh) {
    auto& last = last_new_editor();
    std::lock_guard lock(last.mutex);
    last.record = std::pair{Clock::now(), label};
  }
  co_await desktop::window_look::apply_saved_zoom(host.pool, host.app, label);
  co_return Checked<void>{};
}

}  // namespace brimlet::commands::calendar
