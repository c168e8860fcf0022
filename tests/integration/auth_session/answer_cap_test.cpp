// The app configuration is read from the backend up to its limit: a 200 MB configuration (valid JSON, with its
// length declared or not) is refused with the answer-too-large key before anything is parsed or kept, and a
// configuration just under the limit still reads.
#include <gtest/gtest.h>

#include "auth/api_client.h"
#include "integration/auth_session/session_env.h"
#include "support/process_memory.h"

namespace brimlet::testing {
namespace {

// An app configuration answer of exactly `size` bytes: one entry padded with a long text member.
FakeAnswer configuration_of(std::size_t size, bool chunked) {
  const std::string head = R"({"code":200,"message":"OK","data":{"appconfig":[{"AppAuthenticationMethod":"Password",)"
                           R"("AppEmailServiceProvider":"IMAP","pad":")";
  const std::string tail = R"("}]}})";
  return FakeAnswer{.status = 200, .body = head, .body_size = size - head.size() - tail.size(), .body_tail = tail,
                    .chunked = chunked};
}

class AppConfigAnswer : public SessionTest {};

TEST_F(AppConfigAnswer, AConfigurationOverTheLimitIsRefusedUnparsed) {
  constexpr std::size_t kHuge = 200u * 1000 * 1000;
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared");
    fake().script("/v1/provisioning/appconfig", {configuration_of(kHuge, chunked)});
    const auto before = resident_bytes();
    reset_peak_resident();
    auto got = run(auth::api_client::app_config_full(client(), "big@example.com"));
    const auto peak = peak_resident_bytes();
    EXPECT_LT(peak - std::min(peak, before), std::uint64_t{100} << 20);
    ASSERT_FALSE(got) << "parsed: " << got->first.auth_type;
    EXPECT_EQ(got.error().message, "error.auth.appconfig_failed");
    EXPECT_TRUE(got.error().detail.value_or("").starts_with(platform::http::kAnswerTooLargeKey))
        << got.error().detail.value_or("");
    EXPECT_EQ(fake().journal_for("/v1/provisioning/appconfig").size(), 1u);  // refused, not retried
    fake().clear_scripts();
    fake().clear_journal();
  }
}

TEST_F(AppConfigAnswer, AConfigurationJustUnderTheLimitReads) {
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared");
    fake().script("/v1/provisioning/appconfig", {configuration_of(platform::http::kConfigAnswerLimit, chunked)});
    auto got = run(auth::api_client::app_config_full(client(), "large@example.com"));
    ASSERT_TRUE(got) << got.error().message << " " << got.error().detail.value_or("");
    EXPECT_EQ(got->first.auth_type, "password");
    EXPECT_EQ(got->first.provider, "imap");
    fake().clear_scripts();
  }
}

}  // namespace
}  // namespace brimlet::testing
