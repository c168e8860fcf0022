// Events whose VEVENT holds an X- component nested 5 to 10,000 levels deep, pulled by `sync_calendars` from the
// fake's DAV side: every one is stored with the resource's whole text and shown, none skipped while the pass
// answers ok.
#include <set>
#include <string>
#include <vector>

#include "fake_dav_program.h"

namespace brimlet::testing {
namespace {

using Json = nlohmann::json;

std::string nested_event(const std::string& uid, int levels) {
  std::string nest;
  for (int i = 0; i < levels; ++i) nest += "BEGIN:X-NEST\r\nX-LEVEL:" + std::to_string(i) + "\r\n";
  for (int i = 0; i < levels; ++i) nest += "END:X-NEST\r\n";
  return one_event(uid, "Nested " + std::to_string(levels), nest);
}

class DeepComponent : public FakeDavProgram {};

TEST_F(DeepComponent, AnEventHoldingAComponentNestedAnyDepthIsStoredWithItsWholeText) {
  sign_in();
  const std::vector<int> depths = {5, 20, 50, 300, 10000};
  Json resources = Json::array();
  for (const int levels : depths) {
    const std::string uid = "nest-" + std::to_string(levels);
    resources.push_back({{"name", uid + ".ics"}, {"data", nested_event(uid, levels)}});
  }
  seed(resources);
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();

  auto listed = call(*sandbox, "list_events", {{"request", {{"account_id", account_id},
                                                            {"start", "2027-01-01T00:00:00Z"},
                                                            {"end", "2027-02-01T00:00:00Z"}}}});
  ASSERT_EQ(listed.code, 0) << listed.value.dump();
  std::set<std::string> shown;
  for (const auto& e : listed.value) shown.insert(e.value("summary", ""));
  for (const int levels : depths) {
    SCOPED_TRACE(levels);
    const std::string uid = "nest-" + std::to_string(levels);
    EXPECT_TRUE(shown.contains("Nested " + std::to_string(levels))) << listed.value.dump().substr(0, 2000);
    // The row keeps the text as the server holds it, the nest whole.
    EXPECT_EQ(q("SELECT (length(ical_data) - length(replace(ical_data, 'BEGIN:X-NEST', ''))) / 12 FROM events "
                "WHERE uid = '" + uid + "' AND calendar_id = '" + calendar + "'"),
              std::to_string(levels));
  }
  EXPECT_EQ(event_lines().find("db:calendar_sync_failed"), std::string::npos);
}

}  // namespace
}  // namespace brimlet::testing
