// The account JSON forms and the request readers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "account/models.h"

namespace brimlet::account::models {
namespace {

using Json = nlohmann::json;

// Pins the JSON that accounts are written as and the way create and update requests are read.
// Writing emits a fixed key list in a fixed order, with null for absent values. Both readers fill
// a caller's struct and return an optional error text, so an empty return means success. They
// differ on null: creation refuses it, an update takes it as a field left unchanged.
TEST(AccountJson, EveryKeyPresentWithNullsForAbsentValues) {
  Account a;
  a.id = "id1";
  a.email = "a@x.test";
  a.is_default = true;
  a.mail_sync_enabled = false;
  // Filled by position, in the same order as the nine keys checked for "imap" below.
  a.imap = ServerConfig{"s1", "id1", "imap", "imap.x.test", 993, "tls", "a", "t0", "t1"};
  nlohmann::ordered_json out;
  to_json(out, a);
  // Relies on ordered_json keeping insertion order; the plain json type sorts its keys and would
  // hide a changed order.
  auto keys = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> names;
    for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
    return names;
  };
  // Every key, in field order.
  EXPECT_EQ(keys(out), (std::vector<std::string>{
                           "id", "email", "display_name", "provider", "auth_type", "is_default", "is_main",
                           "avatar_url", "color", "calendar_sync_enabled", "contact_sync_enabled",
                           "mail_sync_enabled", "todo_sync_enabled", "sync_interval_secs", "has_caldav",
                           "has_carddav", "register_identity", "imap", "smtp", "created_at", "updated_at"}));
  EXPECT_EQ(keys(out["imap"]), (std::vector<std::string>{"id", "account_id", "server_type", "host", "port",
                                                         "security", "username", "created_at", "updated_at"}));
  EXPECT_TRUE(out["avatar_url"].is_null());
  EXPECT_TRUE(out["color"].is_null());
  EXPECT_TRUE(out["smtp"].is_null());
  EXPECT_EQ(out["is_default"], true);
  EXPECT_EQ(out["mail_sync_enabled"], false);
  EXPECT_EQ(out["imap"]["port"], 993);
  // Not set above, so this is the default: an account counts as registered through the main one
  // unless told otherwise.
  EXPECT_EQ(out["register_identity"], "main");
}

// A complete, valid request; each test case spoils one key of a fresh copy, so the error can be
// traced to that key.
Json full_create() {
  return Json{{"email", "a@x.test"},        {"display_name", "A"},      {"imap_host", "imap.x.test"},
              {"imap_port", 993},           {"imap_security", "tls"},   {"imap_username", "a"},
              {"imap_password", "pw1"},     {"smtp_host", "smtp.x.test"}, {"smtp_port", 587},
              {"smtp_security", "starttls"}, {"smtp_username", "a"},     {"smtp_password", "pw2"}};
}

TEST(AccountRequests, CreateNeedsEveryKeyWithItsType) {
  CreateAccountRequest r;
  EXPECT_FALSE(read_create_request(full_create(), r));
  EXPECT_EQ(r.smtp_port, 587);
  auto missing = full_create();
  missing.erase("smtp_password");
  EXPECT_EQ(read_create_request(missing, r).value_or(""), "missing field `smtp_password`");
  auto wrong = full_create();
  wrong["imap_port"] = "993";
  EXPECT_EQ(read_create_request(wrong, r).value_or(""), "invalid type for field `imap_port`");
  // Null does not count as a number here, although the update reader accepts it.
  auto null_port = full_create();
  null_port["imap_port"] = nullptr;
  EXPECT_TRUE(read_create_request(null_port, r));
}

TEST(AccountRequests, UpdateTreatsNullAsAbsent) {
  UpdateAccountRequest r;
  EXPECT_FALSE(read_update_request(Json::object(), r));
  EXPECT_FALSE(r.email || r.imap_port || r.mail_sync_enabled);
  // A key the reader does not know is skipped without an error.
  EXPECT_FALSE(read_update_request(Json{{"imap_port", nullptr}, {"display_name", "B"}, {"ignored", 1}}, r));
  EXPECT_FALSE(r.imap_port);
  EXPECT_EQ(r.display_name, "B");
  // A number is not taken for a boolean, so 1 is refused.
  EXPECT_TRUE(read_update_request(Json{{"mail_sync_enabled", 1}}, r));
}

}  // namespace
}  // namespace brimlet::account::models
