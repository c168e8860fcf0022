// A service that misbehaves: refused tokens, failing and throttled answers, bad envelopes, answers cut short or
// larger than a message may be, and connections dropped under a create that must never be sent twice.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "integration/scheduled_send/scheduled_send_fixture.h"
#include "mail/scheduled_send/service.h"

namespace brimlet::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class ScheduledSendFaults : public ScheduledSendTest {
 protected:
  commands::Outcome create() {
    return call("create_scheduled_email",
                {{"accountId", "acc-1"},
                 {"input", {{"scheduled_time", "2027-01-01T09:00:00Z"}, {"eml_bytes", Json::array({65, 66})}, {"eml_filename", "a.eml"}}}});
  }
  commands::Outcome list() { return call("list_scheduled_emails", {{"accountId", "acc-1"}, {"params", Json::object()}}); }
  std::size_t sent(const std::string& method) {
    std::size_t n = 0;
    for (const auto& r : service_requests()) n += r.method == method;
    return n;
  }
  static constexpr const char* kCollection = "/schedule/api/v1/emails";
};

TEST_F(ScheduledSendFaults, ARefusedTokenIsRenewedOnceAndTheRequestRepeatedOnce) {
  fake().expire_access(pair.access);
  auto created = create();
  ASSERT_TRUE(created) << created.error().value.dump();
  EXPECT_EQ(mutations("RefreshReworkToken"), 1u);
  EXPECT_EQ(sent("POST"), 2u);
  EXPECT_NE(stored_access("acc-1"), pair.access);
}

TEST_F(ScheduledSendFaults, ServerFailuresAreRetriedOnlyWhereRepeatingIsHarmless) {
  fake().script(kCollection, {{.status = 503, .times = 0}});
  auto created = create();
  EXPECT_EQ(key_of(created), "error.platform.server.internal");
  EXPECT_EQ(sent("POST"), 1u);
  auto listed = list();
  EXPECT_FALSE(listed);
  EXPECT_EQ(sent("GET"), 4u);
}

TEST_F(ScheduledSendFaults, RefusingStatusesEndTheCallAfterOneRequest) {
  seed("m", sample_eml());
  const std::string one = "/schedule/api/v1/emails/m";
  for (int status : {403, 404, 413, 400}) {
    fake().clear_journal();
    fake().script(one, {{.status = status, .json = Json{{"code", status}}}});
    auto refused = call("get_scheduled_email", {{"accountId", "acc-1"}, {"emailId", "m"}});
    // A 404 says the mail is gone: the page's unknown id rather than a failed request.
    EXPECT_EQ(key_of(refused), status == 404 ? "error.mail.scheduled_not_found" : "error.platform.network.http_status")
        << status;
    EXPECT_EQ(detail_of(refused), status == 404 ? "" : "HTTP " + std::to_string(status));
    EXPECT_EQ(service_requests().size(), 1u) << status;
  }
  // A slow answer within the client's limit is still the answer.
  fake().script(one, {{.delay = 500ms}});
  EXPECT_TRUE(call("get_scheduled_email", {{"accountId", "acc-1"}, {"emailId", "m"}}));
}

TEST_F(ScheduledSendFaults, AThrottledPathIsLeftAloneForItsRetryAfter) {
  fake().script(kCollection, {{.status = 429, .headers = {{"Retry-After", "2"}}}});
  EXPECT_EQ(key_of(list()), "error.platform.network.rate_limit_exceeded");
  EXPECT_EQ(key_of(list()), "error.platform.network.rate_limit_exceeded");
  EXPECT_EQ(service_requests().size(), 1u);
  std::this_thread::sleep_for(2100ms);
  EXPECT_TRUE(list());
  EXPECT_EQ(service_requests().size(), 2u);
}

TEST_F(ScheduledSendFaults, EnvelopeFaultsAreReportedWithTheirDetail) {
  struct Case {
    Json answer;
    const char* key;
    const char* detail;
  } cases[] = {
      {Json{{"code", 500}, {"message", "db \"down\""}}, "error.platform.network.http_status",
       R"(ZEPH 응답 실패 code=500 message=Some("db \"down\""))"},
      {Json{{"code", 200}}, "error.platform.server.internal", "ZEPH 응답 data 누락"},
      {Json{{"code", 200}, {"data", {{{"id", 1}}}}}, "error.platform.server.internal", nullptr},
  };
  for (const auto& c : cases) {
    fake().script(kCollection, {{.status = 200, .json = c.answer}});
    auto failed = list();
    EXPECT_EQ(key_of(failed), c.key) << c.answer.dump();
    if (c.detail) {
      EXPECT_EQ(detail_of(failed), c.detail);
    } else {
      EXPECT_TRUE(detail_of(failed).starts_with("[SCHEDULED_SEND] list 응답 파싱 실패: ")) << detail_of(failed);
    }
  }
  fake().script(kCollection, {{.status = 200, .body = R"({"code":200,"data":[]} trailing)"}});
  EXPECT_EQ(key_of(list()), "error.platform.server.internal");
  // A list answer past what any list of scheduled mail takes is refused as soon as that is known.
  fake().script(kCollection, {{.status = 200, .body = R"({"code":200,"data":[],"pad":")", .body_size = 40u << 20,
                               .body_tail = R"("})", .chunked = true}});
  auto huge = list();
  EXPECT_EQ(key_of(huge), "error.platform.server.internal");
  EXPECT_TRUE(detail_of(huge).starts_with("[SCHEDULED_SEND] list 응답 body 읽기 실패: ")) << detail_of(huge);
}

TEST_F(ScheduledSendFaults, AnswersCutShortOrTooLargeAreRefused) {
  seed("m", sample_eml());
  const std::string file = "/schedule/api/v1/emails/m/file";
  auto download = [&] { return call("download_scheduled_email_eml", {{"accountId", "acc-1"}, {"emailId", "m"}}); };

  fake().script(file, {{.status = 200, .body = std::string(1000, 'a'), .truncate_after = 100, .times = 4}});
  auto cut = download();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().value.value("code", ""), "NETWORK");

  fake().clear_scripts();
  fake().script(file, {{.status = 200, .body_size = 52'428'801}});
  auto declared = download();
  EXPECT_EQ(detail_of(declared), "[SCHEDULED_SEND] EML 크기 한도 초과: 52428801B > 52428800B");

  fake().script(file, {{.status = 200, .body_size = 60'000'000, .chunked = true}});
  auto chunked = download();
  EXPECT_EQ(key_of(chunked), "error.platform.server.internal");
  EXPECT_TRUE(detail_of(chunked).starts_with("[SCHEDULED_SEND] EML 크기 한도 초과: ")) << detail_of(chunked);

  // A message of exactly the limit is taken (through the service call: as a JSON array it would be ~0.8 GB here).
  fake().script(file, {{.status = 200, .body_size = 52'428'800}});
  mail::scheduled_send::service::ServiceContext ctx{pool, app, client(), fake().origin() + "/schedule"};
  auto whole = run(mail::scheduled_send::service::download_scheduled_email_eml(ctx, "acc-1", "m", std::nullopt));
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(whole->size(), 52'428'800u);
}

TEST_F(ScheduledSendFaults, ACreateWhoseConnectionDropsIsNotSentAgain) {
  fake().script(kCollection, {{.drop = true}});
  auto dropped = create();
  EXPECT_FALSE(dropped);
  EXPECT_EQ(sent("POST"), 1u);
  EXPECT_TRUE(service_state()["mails"].empty());
}

TEST_F(ScheduledSendFaults, ACreateGoesOnAConnectionOfItsOwn) {
  // Reused, a connection the server has closed meanwhile makes the library send the request again by itself.
  ASSERT_TRUE(list());
  ASSERT_TRUE(list());
  ASSERT_TRUE(create());
  ASSERT_TRUE(list());
  auto sent = service_requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].client_port, sent[1].client_port);  // reads share a connection
  EXPECT_NE(sent[2].client_port, sent[1].client_port);  // the create opens one of its own...
  EXPECT_NE(sent[3].client_port, sent[2].client_port);  // ...which nothing uses after it
}

}  // namespace
}  // namespace brimlet::testing
