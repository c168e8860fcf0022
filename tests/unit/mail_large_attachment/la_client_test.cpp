// The storage service's refusals and answers, the feature's error conversion, the progress arithmetic, the prepare
// body and the upload form, the ids in paths, the local checks and the names of the file statistics.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json_input/json_input.h"
#include "mail/large_attachment/client.h"
#include "mail/large_attachment/models.h"
#include "mail/large_attachment/registry.h"
#include "mail/large_attachment/service.h"
#include "platform/http/form.h"

namespace brimlet::mail::large_attachment {
namespace {

nlohmann::json la_json(const std::string& text) {
  auto value = json_input::parse_unique_keys(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : nlohmann::json();
}

std::string la_params(const error::IpcError& e) {
  std::string out;
  if (e.params)
    for (const auto& [k, v] : *e.params) out += k + "=" + v + ";";
  return out;
}

TEST(LaClient, RefusalCodesBecomeTheirKinds) {
  struct Case {
    const char* body;
    const char* key;
    const char* detail;
    const char* params;
  } cases[] = {
      {R"({"code":507,"message":"full"})", "error.mail.large_attachment.not_enough_space",
       "large_attachment prepare code=507", ""},
      {R"({"code":415,"message":"Each file must not exceed 2GB"})", "error.mail.large_attachment.file_too_large",
       "large_attachment prepare code=415 (size)", "limit=2GB;"},
      {R"({"code":415,"message":"Note: Each file must not exceed\u3000 1GB \n"})",
       "error.mail.large_attachment.file_too_large", "large_attachment prepare code=415 (size)", "limit=1GB;"},
      {R"({"code":415,"message":"Each file must not exceed"})", "error.mail.large_attachment.file_too_large",
       "large_attachment prepare code=415 (size)", ""},
      {R"({"code":415,"message":"exe refused"})", "error.mail.large_attachment.invalid_file_type",
       "large_attachment prepare code=415 message=exe refused", ""},
      {R"({"code":"200","message":"ok"})", "error.mail.large_attachment.server",
       "large_attachment prepare code=-1 message=ok", ""},
      {R"({"code":500})", "error.mail.large_attachment.server", "large_attachment prepare code=500 message=", ""},
      {R"("text")", "error.mail.large_attachment.server", "large_attachment prepare code=-1 message=", ""},
  };
  for (const auto& c : cases) {
    auto judged = client::ensure_wrapper_ok(la_json(c.body), "prepare");
    ASSERT_FALSE(judged) << c.body;
    EXPECT_EQ(judged.error().code, error::ErrorCode::validation);
    EXPECT_EQ(judged.error().message, c.key) << c.body;
    EXPECT_EQ(judged.error().detail.value_or(""), c.detail) << c.body;
    EXPECT_EQ(la_params(judged.error()), c.params) << c.body;
  }
  EXPECT_TRUE(client::ensure_wrapper_ok(la_json(R"({"code":200})"), "upload"));
}

TEST(LaClient, CancelAndDeleteAnswersAreReadLeniently) {
  EXPECT_TRUE(client::lenient_answer_check(200, "", "cancel"));
  EXPECT_TRUE(client::lenient_answer_check(204, "<html>done</html>", "delete"));
  EXPECT_TRUE(client::lenient_answer_check(200, R"({"code":200,"data":null})", "cancel"));
  auto refused = client::lenient_answer_check(200, R"({"code":507})", "delete");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "error.mail.large_attachment.not_enough_space");
  EXPECT_EQ(refused.error().detail.value_or(""), "large_attachment delete code=507");
  std::string page = "<html>bob@example.com ";
  page += std::string(700, 'z');
  auto broken = client::lenient_answer_check(404, page, "delete");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, error::ErrorCode::network);
  EXPECT_EQ(broken.error().message, "error.platform.server.internal");
  const auto detail = broken.error().detail.value_or("");
  EXPECT_TRUE(detail.starts_with("large_attachment delete 응답 파싱 실패 status=404 Not Found err=")) << detail;
  EXPECT_EQ(detail.find("bob@example.com"), std::string::npos);
  EXPECT_EQ(detail.find(std::string(600, 'z')), std::string::npos);
}

TEST(LaClient, ErrorParamsAreOrderedByKeyTheLastOfARepeatWinning) {
  auto e = models::LaError(models::LaErrorKind::FileTooLarge, "d")
               .with_param("limit", "5GB")
               .with_param("filename", std::string("a.iso"))
               .with_param("limit", std::string_view("2GB"))
               .to_ipc_error();
  EXPECT_EQ(e.message, "error.mail.large_attachment.file_too_large");
  EXPECT_EQ(la_params(e), "filename=a.iso;limit=2GB;");
  EXPECT_EQ(e.detail.value_or(""), "d");
  auto bare = models::LaError(models::LaErrorKind::MimeUnknown).to_ipc_error();
  EXPECT_FALSE(bare.params);
  EXPECT_FALSE(bare.detail);
  EXPECT_EQ(bare.message, "error.mail.large_attachment.mime_unknown");
}

TEST(LaClient, ProgressIsAWholePercentThatSaturates) {
  struct Case {
    std::uint64_t sent, total;
    std::uint32_t percent;
  } cases[] = {
      {0, 0, 0},         {5, 0, 0},       {8192, 100000, 8}, {100000, 100000, 100}, {100, 100, 100},
      {1, 3, 33},        {2, 3, 66},      {200, 100, 100},   {5'368'709'120, 5'368'709'120, 100},
      {~0ull, ~0ull, 0}, {~0ull / 2, 1, 100},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::http::upload_percent(c.sent, c.total), c.percent) << c.sent << "/" << c.total;
}

TEST(LaClient, ThePrepareBodyTheProgressPayloadAndThePathsAreFixed) {
  EXPECT_EQ(models::write_prepare_request("a.pdf", "application/pdf", 10),
            R"({"files":[{"filename":"a.pdf","content_type":"application/pdf","size":10}]})");
  EXPECT_EQ(models::progress_payload("k\"1", 8, 8192, 100000).dump(),
            R"({"upload_key":"k\"1","percent":8,"uploaded":8192,"total":100000})");
  EXPECT_EQ(client::cancel_url("https://s", "a/../b c"), "https://s/api/v1/files/upload/cancel/a%2F..%2Fb%20c");
  EXPECT_EQ(client::delete_url("https://s", ".."), "https://s/api/v1/files/%2E%2E");
  EXPECT_EQ(client::prepare_url("https://s"), "https://s/api/v1/files/upload/prepare");
}

TEST(LaClient, TheUploadFormHoldsTheIdsThenTheStreamedFile) {
  client::UploadSource source{"/tmp/x.bin", 42, "x.bin", "application/pdf", nullptr, nullptr};
  auto form = client::upload_file(R"(["u1"])", source);
  ASSERT_EQ(form.parts.size(), 2u);
  EXPECT_EQ(form.parts[0].name, "upload_ids");
  EXPECT_EQ(form.parts[0].data, R"(["u1"])");
  EXPECT_FALSE(form.parts[0].content_type);
  EXPECT_EQ(form.parts[1].name, "files");
  ASSERT_TRUE(form.parts[1].file);
  EXPECT_EQ(form.parts[1].file->size, 42u);
  EXPECT_EQ(form.parts[1].file_name.value_or(""), "x.bin");
  EXPECT_EQ(form.parts[1].content_type.value_or(""), "application/pdf");
  source.content_type = "not a type\r\nX-Evil: 1";
  EXPECT_FALSE(client::upload_file("[]", source).parts[1].content_type);
}

TEST(LaClient, TheRemoteFileIsReadWholeAndWrittenInItsOrder) {
  const char* full = R"({"upload_id":"u","file_id":"f","filename":"a","download_url":"d","expires_at":"e",)"
                     R"("size":5368709120,"download_limit":2147483647,"download_count":-1,"extra":[1]})";
  auto file = models::read_la_remote_file(la_json(full));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(models::la_remote_file_json(*file).dump(),
            R"({"file_id":"f","filename":"a","download_url":"d","expires_at":"e","size":5368709120,)"
            R"("download_limit":2147483647,"download_count":-1,"upload_id":"u"})");
  EXPECT_FALSE(models::read_la_remote_file(la_json(
      R"({"upload_id":"u","file_id":"f","filename":"a","download_url":"d","expires_at":"e","size":1,"download_limit":2147483648,"download_count":0})")));
  EXPECT_FALSE(models::read_la_remote_file(la_json(
      R"({"upload_id":"u","file_id":"f","filename":"a","download_url":"d","size":1,"download_limit":1,"download_count":0})")));
  EXPECT_FALSE(models::read_la_remote_file(la_json(
      R"({"upload_id":"u","file_id":"f","filename":"a","download_url":"d","expires_at":"e","size":1.5,"download_limit":1,"download_count":0})")));
}

TEST(LaClient, LocalChecksRefuseMissingTooLargeAndEmptyInThatOrder) {
  auto missing = service::check_local_file(std::nullopt, "a.pdf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "error.mail.large_attachment.file_not_found");
  EXPECT_EQ(la_params(missing.error()), "filename=a.pdf;");
  auto big = service::check_local_file(5'368'709'121ull, "b.iso");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "error.mail.large_attachment.file_too_large");
  EXPECT_EQ(la_params(big.error()), "filename=b.iso;limit=5GB;");
  auto empty = service::check_local_file(0ull, "c");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "error.mail.large_attachment.empty_file");
  auto exact = service::check_local_file(5'368'709'120ull, "d");
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, 5'368'709'120ull);
}

TEST(LaClient, TheStatisticsNameTheLastNormalComponent) {
  const std::pair<const char*, const char*> rows[] = {
      {"docs/report.pdf", "report.pdf"}, {"docs/report.pdf/", "report.pdf"}, {"docs/report.pdf/.", "report.pdf"},
      {"docs/report.pdf/./", "report.pdf"}, {"/", "/"},                     {"", ""},
      {".", "."},                          {"a/..", "a/.."},                {"report.pdf", "report.pdf"},
      {"//x//", "x"},
  };
  for (const auto& [path, name] : rows) EXPECT_EQ(service::stat_filename(path), name) << path;
}

}  // namespace
}  // namespace brimlet::mail::large_attachment

namespace brimlet::mail::large_attachment {
namespace {

TEST(LaRegistry, ALaterUploadOfTheSameKeyKeepsItsHandleWhenTheFirstFinishes) {
  EXPECT_FALSE(registry::attach_upload_id("la-never", "u0"));
  EXPECT_FALSE(registry::is_registered("la-never"));
  auto first = registry::register_upload("la-k");
  auto second = registry::register_upload("la-k");
  EXPECT_TRUE(registry::attach_upload_id("la-k", "u1"));
  EXPECT_TRUE(registry::attach_upload_id("la-k", "u2"));  // a later id replaces the earlier
  registry::remove_if_owned("la-k", first);                // the first upload finishing
  ASSERT_TRUE(registry::is_registered("la-k"));
  auto taken = registry::remove("la-k");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->cancel_flag, second);
  EXPECT_EQ(taken->upload_id.value_or(""), "u2");
  EXPECT_FALSE(registry::remove("la-k"));
}

}  // namespace
}  // namespace brimlet::mail::large_attachment
