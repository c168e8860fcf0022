// The event editor window: its label decides which open editor a request reuses, its title follows the language of
// native texts, its page URL carries the request, and a burst of new-event requests opens one window.
#include "unit/windows/windows_fixture.h"

#include <thread>

#include "commands/calendar/editor_window.h"

namespace brimlet::test {
namespace {

namespace cal = commands::calendar;
using window_title::Lang;

cal::EditorRequest editor(std::string mode, std::optional<std::string> event_id = std::nullopt,
                          std::optional<std::string> occurrence = std::nullopt) {
  cal::EditorRequest r;
  r.mode = std::move(mode);
  r.event_id = std::move(event_id);
  r.occurrence_start = std::move(occurrence);
  return r;
}

TEST(EventEditorLabels, EditAndDuplicateAreKeyedByEventAndOccurrence) {
  struct Case {
    cal::EditorRequest request;
    std::string label;
  };
  const std::vector<Case> cases = {
      {editor("edit"), "event-editor-unknown"},
      {editor("edit", "a_b.c"), "event-editor-a-b-c"},
      {editor("edit", "회의-1"), "event-editor-회의-1"},
      {editor("edit", "e1", "2025-03-10T09:00:00"), "event-editor-e1-2025-03-10T09-00-00"},
      {editor("edit", "e1", ""), "event-editor-e1"},
      {editor("duplicate", "e 1"), "event-editor-dup-e-1"},
      {editor("new"), "event-editor-new-1700000000000-7"},
      {editor(""), "event-editor-new-1700000000000-7"},
  };
  for (const auto& c : cases) EXPECT_EQ(cal::event_editor_label(c.request, 1700000000000, 7), c.label) << c.label;
}

TEST(EventEditorLabels, TitlesByModeAndLanguage) {
  const std::vector<std::tuple<std::string, Lang, std::string>> cases = {
      {"edit", Lang::ko, "일정 편집"},       {"edit", Lang::en, "Edit Event"},        {"edit", Lang::ja, "予定を編集"},
      {"duplicate", Lang::ko, "일정 복제"}, {"duplicate", Lang::en, "Duplicate Event"}, {"duplicate", Lang::ja, "予定を複製"},
      {"new", Lang::ko, "새 일정"},         {"x", Lang::en, "New Event"},            {"", Lang::ja, "新規予定"},
  };
  for (const auto& [mode, lang, title] : cases) EXPECT_EQ(cal::event_editor_title(mode, lang), title) << mode;
}

TEST(EventEditorLabels, TheQueryKeepsItsOrderAndItsEmptyRules) {
  cal::EditorRequest r = editor("edit", "");
  r.recurrence_edit_mode = "this";
  r.date = "";
  r.for_allday = false;
  r.end_date = "";
  r.occurrence_start = "2025-03-10T09:00:00+09:00";
  r.exception_event_id = "x/1";
  r.occurrence_recurrence_id = "r";
  EXPECT_EQ(cal::event_editor_url(r),
            "/event-editor?mode=edit&eventId=&recurrenceEditMode=this&date=&forAllday=false"
            "&occurrenceStart=2025-03-10T09%3A00%3A00%2B09%3A00&exceptionEventId=x%2F1&occurrenceRecurrenceId=r");
  EXPECT_EQ(cal::event_editor_url(editor("new")), "/event-editor?mode=new");
}

class EventEditorWindow : public WindowsTest {};

TEST_F(EventEditorWindow, AnEditorPerEventAndOneWindowForABurstOfNewEvents) {
  set_setting("general", "locale", "ja_JP");
  ASSERT_TRUE(call("open_event_editor_window", {{"mode", "duplicate"}, {"eventId", "e1"}}).has_value());
  auto dup = app.window("event-editor-dup-e1");
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->title, "予定を複製");
  EXPECT_EQ(dup->url, "/event-editor?mode=duplicate&eventId=e1");
  EXPECT_EQ(dup->width, 720);
  EXPECT_EQ(dup->height, 620);
  EXPECT_EQ(dup->min_width, 560);
  EXPECT_EQ(dup->min_height, 480);
  EXPECT_EQ(dup->overlay_title_bar, (platform::OverlayTitleBar{12, 22}));
  ASSERT_TRUE(call("open_event_editor_window", {{"mode", "duplicate"}, {"eventId", "e1"}}).has_value());
  EXPECT_EQ(windows_with_prefix("event-editor-dup-").size(), 1u);
  ASSERT_TRUE(call("open_event_editor_window", {{"mode", "edit"}, {"eventId", "e1"}, {"occurrenceStart", "a"}}));
  ASSERT_TRUE(call("open_event_editor_window", {{"mode", "edit"}, {"eventId", "e1"}, {"occurrenceStart", "b"}}));
  EXPECT_EQ(windows_with_prefix("event-editor-e1-").size(), 2u);

  // A double click on "new event" opens one window and brings it forward.
  ASSERT_TRUE(call("open_event_editor_window", {{"mode", "new"}}).has_value());
  ASSERT_TRUE(call("open_event_editor_window", {{"mode", "new"}}).has_value());
  auto fresh = windows_with_prefix("event-editor-new-");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(app.window(fresh[0].label)->focused);
  // Once that window is closed, the next request opens another at once.
  ASSERT_TRUE(app.close_window(fresh[0].label).has_value());
  ASSERT_TRUE(call("open_event_editor_window", {{"mode", "new"}}).has_value());
  ASSERT_EQ(windows_with_prefix("event-editor-new-").size(), 1u);
  EXPECT_NE(windows_with_prefix("event-editor-new-")[0].label, fresh[0].label);
  // Past the burst window, a second new-event request opens a second window.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_TRUE(call("open_event_editor_window", {{"mode", "new"}}).has_value());
  EXPECT_EQ(windows_with_prefix("event-editor-new-").size(), 2u);
}

}  // namespace
}  // namespace brimlet::test
