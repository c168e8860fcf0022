// What discovery asks the server, counted in the fake's journal. Within a run the homes found by the first pass are
// listed at once; after a restart the entry point that names the principal is asked once, and the principal's homes
// are asked of the principal it named.
#include <string>

#include "fake_dav_program.h"

namespace brimlet::testing {
namespace {

class DiscoveryRequests : public FakeDavProgram {
 protected:
  int propfinds_of(const std::string& path) const {
    int n = 0;
    for (const auto& r : fake.journal())
      if (r.method == "PROPFIND" && r.path == path) ++n;
    return n;
  }
};

TEST_F(DiscoveryRequests, TheEntryPointIsAskedOnceAfterARestartAndNotAtAllWithinARun) {
  sign_in();
  seed(Json::array({{{"name", "ev.ics"}, {"data", one_event("ev-1", "Planning")}}}));
  switch_on();
  fake.clear_journal();
  auto again = sync();
  ASSERT_EQ(again.code, 0) << again.value.dump();
  EXPECT_EQ(propfinds_of("/dav/calendars"), 0);
  EXPECT_EQ(propfinds_of("/dav/principals/user/"), 0);
  EXPECT_GE(propfinds_of("/dav/home/user/"), 1);

  // Every pass after the restart counts, a scheduled one included: the passes of one account take turns, and only
  // the first finds nothing kept.
  instance->stop();
  fake.clear_journal();
  instance = start(*sandbox, "restarted");
  auto after_restart = sync();
  ASSERT_EQ(after_restart.code, 0) << after_restart.value.dump();
  EXPECT_EQ(propfinds_of("/dav/calendars"), 1);
  EXPECT_EQ(propfinds_of("/dav/principals/user/"), 1);
  EXPECT_GE(propfinds_of("/dav/home/user/"), 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'ev-1' AND deleted = 0"), "1");
}

}  // namespace
}  // namespace brimlet::testing
