// The contact history's request record: an object with other keys ignored, or an array in field order whose
// trailing optional fields may be left out and which holds at most four; null counts as absent; no defaults.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/contacts/history.h"
#include "commands/contacts/mail_request.h"
#include "contacts_fixture.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace brimlet::commands::contacts {
namespace {

// Expected values for an accepted request. Fields left empty must come back absent, since the
// reader fills in no default limit or date.
struct Read {
  std::vector<std::string> emails;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> before_date, before_id;
};

// Array positions are emails, limit, before_date, before_id, so a null is needed to skip a middle
// field, as in the row ending in m3. An unknown object key is ignored, but a fifth array element
// is refused. The limit must be a whole number from 0 to 4294967295; one more, a negative, a
// fraction or a quoted number all give the same error.
TEST(ContactMailRequestReader, ObjectAndArrayForms) {
  struct Case {
    const char* json;
    std::optional<Read> want;  // nullopt: refused
    // Compared as the full text, so a change of wording in the reader breaks these rows.
    const char* error = "";
  };
  const Case cases[] = {
      {R"({"emails":["a@x.test"]})", Read{{"a@x.test"}, {}, {}, {}}},
      {R"({"emails":[],"limit":null})", Read{{}, {}, {}, {}}},
      {R"({"emails":["a@x.test","b@x.test"],"limit":20,"before_date":"2026-01-02","before_id":"m9","extra":1})",
       Read{{"a@x.test", "b@x.test"}, 20, "2026-01-02", "m9"}},
      {R"({"limit":5,"emails":["a@x.test"],"before_id":"m1"})", Read{{"a@x.test"}, 5, {}, "m1"}},
      {R"({"emails":["a@x.test"],"limit":4294967295})", Read{{"a@x.test"}, 4294967295u, {}, {}}},
      {R"([["a@x.test"]])", Read{{"a@x.test"}, {}, {}, {}}},
      {R"([["a@x.test"],null])", Read{{"a@x.test"}, {}, {}, {}}},
      {R"([["a@x.test"],7,"2026-01-02"])", Read{{"a@x.test"}, 7, "2026-01-02", {}}},
      {R"([["a@x.test"],7,null,"m3"])", Read{{"a@x.test"}, 7, {}, "m3"}},
      {R"({"limit":5})", std::nullopt, "missing field `emails`"},
      {R"([])", std::nullopt, "missing field `emails`"},
      {R"([["a@x.test"],7,"d","m3","extra"])", std::nullopt, "invalid length 5, expected at most 4 elements"},
      {R"([7,["a@x.test"]])", std::nullopt, "\"emails\": expected an array of strings"},
      {R"([["a@x.test"],"7"])", std::nullopt, "\"limit\": expected an unsigned 32-bit integer"},
      {R"({"emails":"a@x.test"})", std::nullopt, "\"emails\": expected an array of strings"},
      {R"({"emails":["a@x.test",3]})", std::nullopt, "\"emails\": expected an array of strings"},
      {R"({"emails":[],"limit":-1})", std::nullopt, "\"limit\": expected an unsigned 32-bit integer"},
      {R"({"emails":[],"limit":4294967296})", std::nullopt, "\"limit\": expected an unsigned 32-bit integer"},
      {R"({"emails":[],"limit":2.5})", std::nullopt, "\"limit\": expected an unsigned 32-bit integer"},
      {R"({"emails":[],"before_date":5})", std::nullopt, "\"before_date\": expected a string"},
      {R"([[],null,null,false])", std::nullopt, "\"before_id\": expected a string"},
      {R"("a@x.test")", std::nullopt, "expected an object or an array"},
      {R"(null)", std::nullopt, "expected an object or an array"},
  };
  for (const auto& c : cases) {
    auto read = read_contact_mail_request(nlohmann::json::parse(c.json));
    if (!c.want) {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
      // Refused rows have no expected record, so the comparisons below must not be reached with an
      // empty want.
      continue;
    }
    ASSERT_TRUE(read) << c.json << ": " << read.error();
    EXPECT_EQ(read->emails, c.want->emails) << c.json;
    EXPECT_EQ(read->limit, c.want->limit) << c.json;
    EXPECT_EQ(read->before_date, c.want->before_date) << c.json;
    EXPECT_EQ(read->before_id, c.want->before_id) << c.json;
  }
}

// Through the commands: the array form is taken, and a key the request names twice is refused (the frame kept only
// the last one) instead of the last value silently winning.
class ContactHistoryCommands : public test::ContactsStoreTest {
 protected:
  void SetUp() override {
    ContactsStoreTest::SetUp();
    // The state takes the pool, so the base SetUp has to run first.
    state = std::make_shared<app::AppState>(app::AppState{pool, platform::AppHandle::create()});
    register_contact_history(registry);
  }
  // Calls the registered handler directly, without the frame parser. A parsed JSON object keeps a
  // single value per key, so repeated keys have to be passed separately, as paths such as
  // /request/limit.
  Outcome run(std::string_view name, const nlohmann::json& request, std::vector<std::string> repeated = {}) {
    const auto* entry = registry.find(name);
    // Throws because a gtest ASSERT can only be used in a function returning void.
    if (!entry || !entry->async) throw std::runtime_error("not registered");
    // The responder ignores what it is given; the outcome is taken from the awaited handler
    // instead.
    CallContext context{state->app_handle, "main", state, entry->spec->name, Responder([](Outcome) {}), std::move(repeated)};
    // Blocks until the handler is done, which keeps the local context alive for the whole call.
    return rt::block_on(runtime.executor(), entry->async(context, Args(name, {{"request", request}})));
  }
  std::shared_ptr<app::AppState> state;
  Registry registry;
  // Declared last, so it is destroyed first, while the registry and the state still exist.
  rt::Runtime runtime{2};
};

TEST_F(ContactHistoryCommands, TakeTheArrayFormAndRefuseARepeatedKey) {
  for (const char* name : {"list_contact_messages", "list_contact_attachments"}) {
    // Position alone makes 10 the limit. Just success is checked, so the store needs no mail for
    // this address.
    auto listed = run(name, nlohmann::json::parse(R"([["sora@x.test"],10])"));
    ASSERT_TRUE(listed) << name << ": " << listed.error().value.dump();

    // The request itself is valid and names limit once; the path in the last argument is the sole
    // cause of the refusal.
    auto repeated = run(name, {{"emails", {"sora@x.test"}}, {"limit", 10}}, {"/request/limit"});
    ASSERT_FALSE(repeated) << name;
    // The error names the field by the last part of the path, limit, without /request.
    EXPECT_NE(repeated.error().value.dump().find("duplicate field `limit`"), std::string::npos)
        << repeated.error().value.dump();
  }
}

}  // namespace
}  // namespace brimlet::commands::contacts
