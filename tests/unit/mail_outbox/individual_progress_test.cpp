// Progress of an individual send as the web UI receives it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mail/outbox/individual_progress.h"

namespace brimlet::mail::outbox {
namespace {

TEST(IndividualSendProgress, EachReportIsOneEventWithItsCountsAndAddresses) {
  auto app = platform::AppHandle::create();
  std::vector<nlohmann::json> heard;
  app.listen(kIndividualSendProgressEvent, [&](const nlohmann::json& payload) { heard.push_back(payload); });
  std::vector<std::string> delivered;  // the payloads as they leave for the windows, in their member order
  app.observe_deliveries([&](const platform::EventDelivery& d) {
    if (d.event == kIndividualSendProgressEvent) delivered.push_back(d.payload->dump());
  });
  AppProgressSink sink(app);
  sink.report("m1", 1, 0, 3, {}, false);
  sink.report("m1", 2, 1, 3, {"reject@x.test"}, true);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0]["failed_addresses"], nlohmann::json::array());
  EXPECT_EQ(heard[0]["done"], false);
  EXPECT_EQ(heard[1], (nlohmann::json{{"message_id", "m1"}, {"sent", 2}, {"failed", 1}, {"total", 3},
                                      {"failed_addresses", {"reject@x.test"}}, {"done", true}}));
  EXPECT_EQ(delivered, (std::vector<std::string>{
                           R"({"message_id":"m1","sent":1,"failed":0,"total":3,"failed_addresses":[],"done":false})",
                           R"({"message_id":"m1","sent":2,"failed":1,"total":3,"failed_addresses":["reject@x.test"],)"
                           R"("done":true})"}));

  AppProgressSink silent(std::nullopt);
  silent.report("m1", 0, 0, 0, {}, true);  // nothing to reach, nothing fails
  EXPECT_EQ(heard.size(), 2u);
}

}  // namespace
}  // namespace brimlet::mail::outbox
