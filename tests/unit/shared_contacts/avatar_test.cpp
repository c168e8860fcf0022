// The avatar command's refusals, before any request: what is not a URL, what is not https off the allow-list, and
// every host that resolves to an address an untrusted URL may not reach (embedded IPv4 forms included); and the
// image record's type taken from the bytes first.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../db/db_test_support.h"
#include "shared_contacts/avatar.h"
#include "support/scripted_resolver.h"

namespace brimlet::shared_contacts::commands {
namespace {

TEST(SharedContactAvatar, RefusedBeforeAnyRequest) {
  test::TempDir dir;
  AvatarDeps deps{test::migrated_pool(dir.path()), std::make_shared<photo_cache::mem::PhotoMemCache>(),
                  std::make_shared<rt::Semaphore>(4)};
  struct Case {
    const char* url;
    const char* message;
    const char* detail;
  } cases[] = {
      {"not a url", "error.shared_contacts.avatar_url_invalid", "url=not a url err="},
      {"http://avatars.example/a.png", "error.shared_contacts.avatar_host_rejected", "scheme=http"},
      {"ftp://avatars.example/a.png", "error.shared_contacts.avatar_host_rejected", "scheme=ftp"},
      {"https://localhost/a.png", "error.shared_contacts.avatar_host_rejected", "private_ip="},
      {"https://127.0.0.2/a.png", "error.shared_contacts.avatar_host_rejected", "private_ip=127.0.0.2"},
      {"https://[::ffff:10.0.0.1]/a.png", "error.shared_contacts.avatar_host_rejected", "private_ip="},
      {"https://[64:ff9b::a00:1]/a.png", "error.shared_contacts.avatar_host_rejected", "private_ip="},
      {"https://[::10.0.0.1]/a.png", "error.shared_contacts.avatar_host_rejected", "private_ip="},
      {"https://[2002:a00:1::]/a.png", "error.shared_contacts.avatar_host_rejected", "private_ip="},
      {"https://[::ffff:0:7f00:1]/a.png", "error.shared_contacts.avatar_host_rejected", "private_ip="},
      {"https://[::ffff:0:10.0.0.1]/a.png", "error.shared_contacts.avatar_host_rejected", "private_ip="},
      {"https://[2001::f5ff:fffe]/a.png", "error.shared_contacts.avatar_host_rejected", "private_ip="},
      {"https://198.18.0.1/a.png", "error.shared_contacts.avatar_host_rejected", "private_ip=198.18.0.1"},
  };
  for (const auto& c : cases) {
    auto answer = test::run(fetch_shared_contact_avatar_cmd(deps, c.url));
    ASSERT_FALSE(answer) << c.url;
    EXPECT_EQ(answer.error().code, error::ErrorCode::validation) << c.url;
    EXPECT_EQ(answer.error().message, c.message) << c.url;
    EXPECT_TRUE(answer.error().detail.value_or("").starts_with(c.detail)) << c.url << ": " << answer.error().detail.value_or("");
  }
}

// A name that does not resolve is the network's answer, as a download that fails is: no photo, and no refusal
// carrying the resolver's words.
TEST(SharedContactAvatar, AHostThatDoesNotResolveAnswersNoPhoto) {
  test::TempDir dir;
  auto resolver = std::make_shared<testing::ScriptedResolver>();
  AvatarDeps deps{test::migrated_pool(dir.path()), std::make_shared<photo_cache::mem::PhotoMemCache>(),
                  std::make_shared<rt::Semaphore>(4), resolver};
  auto answer = test::run(fetch_shared_contact_avatar_cmd(deps, "https://avatars.example.invalid/a.png"));
  ASSERT_TRUE(answer) << answer.error().message << " " << answer.error().detail.value_or("");
  EXPECT_FALSE(answer->has_value());
  EXPECT_EQ(resolver->lookups().size(), 1u);
}

TEST(SharedContactAvatar, TheImageTypeComesFromTheBytesFirst) {
  const std::string png("\x89PNG\r\n\x1a\n....", 12);
  EXPECT_EQ(to_image_file_data(png, "image/jpeg").mime, "image/png");
  EXPECT_EQ(to_image_file_data("BMxx", "x").mime, "image/bmp");
  EXPECT_EQ(to_image_file_data("????", "image/x-icon").mime, "image/x-icon");
  auto empty = to_image_file_data("", "image/gif");
  EXPECT_EQ(to_json(empty).dump(), R"({"base64":"","mime":"image/gif"})");
  EXPECT_EQ(to_image_file_data("abc", "t").base64, "YWJj");
}

}  // namespace
}  // namespace brimlet::shared_contacts::commands
