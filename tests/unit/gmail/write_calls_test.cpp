// The write calls against a scripted server: what each sends (method, path, body text, headers), how each answer
// comes back (status-only or decoded), the transport failures of either mapping, and the one renewal after a 401.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <deque>
#include <functional>

#include "gmail/auth_retry.h"
#include "gmail/drafts.h"
#include "gmail/modify.h"
#include "gmail/requests.h"
#include "gmail/send.h"
#include "sim_clock.h"

namespace brimlet::gmail {
namespace {

using platform::http::Request;
using platform::http::Response;
using platform::http::TransportError;
using platform::http::TransportErrorKind;
using K = GmailError::Kind;
using Strings = std::vector<std::string>;

constexpr const char* kWriteBase = "https://gmail.test/gmail/v1/users/me";

// When `failure` is set, the status and body are ignored and the request ends as a transport
// error.
struct WriteAnswer {
  int status = 200;
  std::string body;
  std::optional<TransportErrorKind> failure{};
};

// The fixture offers two ways to the same scripted server: client() calls with the fixed token
// "tok" and no renewal around it, while `tokens` feeds the wrappers that renew after a 401. Both
// go through one connection, so `requests` and `script` serve either.
class GmailWrites : public ::testing::Test {
 protected:
  GmailWrites() {
    auto connection = std::make_shared<GmailConnection>();
    connection->base = kWriteBase;
    connection->clock = &clock;
    // This is a coroutine lambda, so its captured pointer lives in the closure and not in the
    // coroutine frame. The closure is stored in the connection, which the fixture keeps for the
    // whole test.
    connection->send = [this](Request request) -> asio::awaitable<std::expected<Response, TransportError>> {
      // Every attempt is kept, failed ones included, so the size of the list is the number of
      // tries.
      requests.push_back(request);
      WriteAnswer a = script.empty() ? WriteAnswer{} : script.front();
      if (!script.empty()) script.pop_front();
      if (a.failure) co_return std::unexpected(TransportError{*a.failure, "scripted failure"});
      co_return Response::canned(a.status, {}, a.body);
    };
    // The connection is filled in through the local pointer first, since the member only gives
    // const access.
    this->connection = connection;
    tokens.connection = connection;
    // Each call hands out a new number, which makes a second token request visible in the
    // Authorization header as "token-2".
    tokens.valid_token = [this](std::string) -> asio::awaitable<auth::oauth2::Result<std::string>> {
      co_return "token-" + std::to_string(++issued);
    };
    // Expiring does nothing but report success; the different token after a 401 comes from the
    // counter above.
    tokens.force_expire = [](std::string, std::string) -> asio::awaitable<auth::oauth2::Result<void>> {
      co_return auth::oauth2::Result<void>{};
    };
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    // The task must be able to finish on scripted answers and timers alone, otherwise the
    // simulated clock aborts the process.
    return clock.run(io, std::move(task));
  }
  GmailClient client() const { return GmailClient("tok", connection).with_account("acc-w"); }
  static std::string header(const Request& r, std::string_view name) {
    auto v = platform::http::find_header(r.headers, name);
    // The marker keeps a missing header distinct from one sent with an empty value.
    return v ? std::string(*v) : std::string("<none>");
  }

  asio::io_context io;
  testing::SimClock clock;
  std::shared_ptr<const GmailConnection> connection;
  auth_retry::TokenAccess tokens;
  // Answers are taken from the front, one per request; after the last one the server answers 200
  // with an empty body.
  std::deque<WriteAnswer> script;
  // Nothing clears this between calls, so a test that counts requests must clear it itself.
  std::vector<Request> requests;
  int issued = 0;
};

// The comparison is on text, so the member order counts. A thread id is left out only when it is
// not given; one given as an empty string is still written. Empty label lists are dropped, but an
// empty `ids` list stays as []. Ids keep their order and duplicates: b, a, b is sent as it is.
TEST(GmailWriteBodies, MembersInOrderAndEmptyListsLeftOut) {
  using namespace client;
  struct Case {
    std::string got, want;
  } cases[] = {
      {draft_request_body("UkFX", std::nullopt), R"({"message":{"raw":"UkFX"}})"},
      {draft_request_body("UkFX", std::string("t1")), R"({"message":{"raw":"UkFX","threadId":"t1"}})"},
      {draft_request_body("UkFX", std::string()), R"({"message":{"raw":"UkFX","threadId":""}})"},
      {send_request_body("UkFX", std::nullopt), R"({"raw":"UkFX"})"},
      {send_request_body("UkFX", std::string("t\"2")), R"({"raw":"UkFX","threadId":"t\"2"})"},
      {label_request_body("Work/2024"), R"({"name":"Work/2024"})"},
      {modify_request_body({}, {"UNREAD"}), R"({"removeLabelIds":["UNREAD"]})"},
      {modify_request_body({"STARRED"}, {}), R"({"addLabelIds":["STARRED"]})"},
      {modify_request_body({}, {}), "{}"},
      {batch_modify_request_body({}, {"L1"}, {"INBOX"}), R"({"ids":[],"addLabelIds":["L1"],"removeLabelIds":["INBOX"]})"},
      {batch_modify_request_body({"b", "a", "b"}, {}, {"X"}), R"({"ids":["b","a","b"],"removeLabelIds":["X"]})"},
      {batch_delete_request_body({}), R"({"ids":[]})"},
      {batch_delete_request_body({"m1", "m2"}), R"({"ids":["m1","m2"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(GmailWrites, EachCallSendsOneRequestToItsPathWithItsBody) {
  auto c = client();
  // Named, not braced in the awaiting expressions (a compiler fault with braced temporaries in coroutines).
  const Strings none, unread{"UNREAD"}, label{"L"}, two{"m1", "m2"}, one{"m1"};
  // Each call folds its own result type into one bool, so calls with and without a decoded record
  // fit the same table. The closures refer to the locals above and must run before those go out of
  // scope, which the loop below does.
  struct Case {
    const char* what;
    std::function<asio::awaitable<bool>()> call;
    std::string method, path, body;
    std::string answer;
  } cases[] = {
      {"draft create", [&]() -> asio::awaitable<bool> { auto r = co_await c.create_draft("UkFX", std::nullopt); co_return r && r->id == "d1"; },
       "POST", "/drafts", R"({"message":{"raw":"UkFX"}})", R"({"id":"d1","message":{"id":"m1"}})"},
      {"draft update", [&]() -> asio::awaitable<bool> { auto r = co_await c.update_draft("d/1", "UkFX", std::string("t")); co_return r && r->message.id == "m2"; },
       "PUT", "/drafts/d%2F1", R"({"message":{"raw":"UkFX","threadId":"t"}})", R"({"id":"d/1","message":{"id":"m2","threadId":"t"}})"},
      {"draft delete", [&]() -> asio::awaitable<bool> { auto r = co_await c.delete_draft("d1"); co_return r.has_value(); },
       "DELETE", "/drafts/d1", "<none>", ""},
      {"label create", [&]() -> asio::awaitable<bool> { auto r = co_await c.create_label("Work"); co_return r && r->id == "Label_9"; },
       "POST", "/labels", R"({"name":"Work"})", R"({"id":"Label_9","name":"Work","type":"user"})"},
      {"label rename", [&]() -> asio::awaitable<bool> { auto r = co_await c.rename_label("Label 9", "Play"); co_return r && r->name == "Play"; },
       "PATCH", "/labels/Label%209", R"({"name":"Play"})", R"({"id":"Label 9","name":"Play"})"},
      {"label delete", [&]() -> asio::awaitable<bool> { auto r = co_await c.delete_label("Label_9"); co_return r.has_value(); },
       "DELETE", "/labels/Label_9", "<none>", ""},
      {"modify", [&]() -> asio::awaitable<bool> { auto r = co_await c.modify_message("a/b?c", none, unread); co_return r.has_value(); },
       "POST", "/messages/a%2Fb%3Fc/modify", R"({"removeLabelIds":["UNREAD"]})", "not json at all"},
      {"batch modify", [&]() -> asio::awaitable<bool> { auto r = co_await c.batch_modify(two, label, none); co_return r.has_value(); },
       "POST", "/messages/batchModify", R"({"ids":["m1","m2"],"addLabelIds":["L"]})", ""},
      {"batch delete", [&]() -> asio::awaitable<bool> { auto r = co_await c.batch_delete(one); co_return r.has_value(); },
       "POST", "/messages/batchDelete", R"({"ids":["m1"]})", ""},
  };
  for (auto& k : cases) {
    requests.clear();
    // A row without an answer text gets a 204. The modify row gets a 200 whose text is not JSON
    // and must still succeed, because that call does not read the body.
    script = {{.status = k.answer.empty() ? 204 : 200, .body = k.answer}};
    EXPECT_TRUE(run(k.call())) << k.what;
    // The front element is read next, which needs a list that is not empty.
    ASSERT_EQ(requests.size(), 1u) << k.what;
    const Request& r = requests.front();
    EXPECT_EQ(r.method, k.method) << k.what;
    EXPECT_EQ(r.url, std::string(kWriteBase) + k.path) << k.what;
    EXPECT_EQ(r.body.value_or("<none>"), k.body) << k.what;
    EXPECT_EQ(header(r, "Authorization"), "Bearer tok") << k.what;
    // Only requests with a body must name a content type; the deletes have none.
    if (r.body) {
      EXPECT_EQ(header(r, "Content-Type"), "application/json") << k.what;
    }
  }
}

TEST_F(GmailWrites, AnswersAndRefusals) {
  auto c = client();
  // An empty 204 is success where the body is not read, and a parse error where a record is expected.
  script = {{.status = 204}};
  // This call takes the full URL and the function that maps transport failures, so it can be used
  // with a path no named call has.
  EXPECT_TRUE(run(c.post_status_mapped(std::string(kWriteBase) + "/x", "{}", &client::map_send_transport_error)));
  script = {{.status = 204}};
  auto label = run(c.create_label("Work"));
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error().kind(), K::parse);
  // A 2xx record without a required member is a parse error, never success.
  script = {{.status = 200, .body = R"({"name":"Work"})"}};
  label = run(c.create_label("Work"));
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error().kind(), K::parse);

  // A Content-Type the caller gives is kept, and only one is sent.
  script = {{.status = 204}};
  // The earlier calls in this test left their requests in the list.
  requests.clear();
  EXPECT_TRUE(run(c.post_status_mapped(std::string(kWriteBase) + "/x", "{}", &client::map_send_transport_error,
                                       {{"Content-Type", "application/json; charset=utf-8"}})));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(header(requests[0], "Content-Type"), "application/json; charset=utf-8");
  // Looking the header up yields a single value and would not reveal a second one, so the entries
  // are counted.
  EXPECT_EQ(std::count_if(requests[0].headers.begin(), requests[0].headers.end(),
                          [](const auto& h) { return h.name == "Content-Type"; }),
            1);

  // Refusals come back classified, once: no write is ever repeated or waited for.
  struct Case {
    WriteAnswer answer;
    K kind;
  } refusals[] = {
      {{.status = 404, .body = "{}"}, K::not_found},
      {{.status = 401, .body = "{}"}, K::auth},
      {{.status = 400, .body = R"({"error":{"message":"Invalid label"}})"}, K::http},
      {{.status = 503, .body = "down"}, K::http},
      {{.status = 429, .body = R"({"error":{"message":"rate"}})"}, K::rate_limited},
      {{.failure = TransportErrorKind::connect}, K::transport},
      {{.failure = TransportErrorKind::timeout}, K::transport},
  };
  for (const auto& r : refusals) {
    // The three calls stand for the three kinds of write: 0 reads only the status, 1 decodes a
    // record and 2 sends a message. With seven refusals this makes 21 runs.
    for (int call = 0; call < 3; ++call) {
      requests.clear();
      // The second answer has the members needed by any of the three calls. If a write were
      // repeated it would succeed, and the missing error would give the repeat away.
      script = {r.answer, {.status = 200, .body = R"({"id":"x","threadId":"t","name":"n","message":{"id":"m"}})"}};
      // The calls return different result types, so the error is copied out to be checked in one
      // place.
      std::optional<GmailError> error;
      if (call == 0) {
        auto got = run(c.modify_message("m1", {"L"}, {}));
        if (!got) error = got.error();
      } else if (call == 1) {
        auto got = run(c.create_draft("UkFX", std::nullopt));
        if (!got) error = got.error();
      } else {
        auto got = run(c.send_raw("bytes", std::nullopt));
        if (!got) error = got.error();
      }
      // For the transport failures the status printed here is just the default 200, as no answer
      // was given.
      ASSERT_TRUE(error) << r.answer.status << " call " << call;
      EXPECT_EQ(error->kind(), r.kind) << r.answer.status << " call " << call;
      EXPECT_EQ(requests.size(), 1u) << r.answer.status << " call " << call;
      if (r.answer.failure) {
        // Only a failed connect keeps its own stage; a timeout is reported under the general
        // transport stage.
        EXPECT_EQ(error->stage(), *r.answer.failure == TransportErrorKind::connect ? TransportStage::connect
                                                                                    : TransportStage::transport);
      }
    }
  }
}

// A label write is taken only as the label written: an answer without an id, without a name, of another label,
// nested past the parser's bound or not JSON is a parse failure, never a label the caller would store.
TEST_F(GmailWrites, ALabelAnswerThatIsNotTheLabelWrittenIsAParseFailure) {
  auto c = client();
  // The text is well-formed and its id and name are right, so the nesting is the only ground for
  // refusing it.
  const std::string deep =
      R"({"id":"Label_9","name":"Work","x":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
  // In "another label" the name is the one asked for and only the id differs: the rename goes to
  // Label_9 and the answer speaks of Label_10. A rename therefore has to compare the id, not just
  // find one.
  const struct {
    const char* what;
    std::string body;
    bool rename;
  } cases[] = {
      {"empty id", R"({"id":"","name":"Work"})", false},
      {"empty name", R"({"id":"Label_9","name":""})", false},
      {"wrong types", R"({"id":9,"name":["Work"]})", false},
      {"not JSON", "<html>ok</html>", false},
      {"10,000 deep", deep, false},
      {"another label", R"({"id":"Label_10","name":"Play"})", true},
      {"empty id", R"({"id":"","name":"Play"})", true},
  };
  for (const auto& k : cases) {
    // The trace names the call as well, since "empty id" occurs once for each.
    SCOPED_TRACE(std::string(k.what) + (k.rename ? " (rename)" : " (create)"));
    script = {{.status = 200, .body = k.body}};
    auto label = k.rename ? run(c.rename_label("Label_9", "Play")) : run(c.create_label("Work"));
    // The id is printed only when the assertion fails, which is when a label exists to read it
    // from.
    ASSERT_FALSE(label) << label->id;
    EXPECT_EQ(label.error().kind(), K::parse);
  }
}

TEST_F(GmailWrites, SendEncodesWithoutPaddingAndNeedsBothIds) {
  auto c = client();
  // 4 bytes: padded base64url would end in "==".
  script = {{.body = R"({"id":"s1","threadId":"t1"})"}};
  // The length is given because the bytes are not text. 61 62 ff fe encodes to "YWL__g": the
  // underscores come from the URL alphabet, where plain base64 has slashes.
  auto sent = run(c.send_raw(std::string("ab\xff\xfe", 4), std::string("t1")));
  ASSERT_TRUE(sent) << sent.error().display();
  // An answer without `labelIds` is accepted and gives an empty list.
  EXPECT_TRUE(sent->label_ids.empty());
  EXPECT_EQ(requests.back().url, std::string(kWriteBase) + "/messages/send");
  EXPECT_EQ(*requests.back().body, R"({"raw":"YWL__g","threadId":"t1"})");

  // The id alone is not enough: without a thread id the answer is a parse failure although the
  // status is 200.
  script = {{.body = R"({"id":"s1","labelIds":["SENT"]})"}};
  sent = run(c.send_raw("x", std::nullopt));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), K::parse);
}

TEST_F(GmailWrites, OneRenewalAfterA401AndNoThird) {
  // The 401 uses up the first token; the answer to the second attempt is a complete draft.
  script = {{.status = 401, .body = "{}"}, {.body = R"({"id":"d1","message":{"id":"m1"}})"}};
  auto draft = run(drafts::create_draft_with_retry(tokens, "acc-w", "UkFX", std::nullopt));
  ASSERT_TRUE(draft) << draft.error().display();
  EXPECT_EQ(draft->id, "d1");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(header(requests[0], "Authorization"), "Bearer token-1");
  EXPECT_EQ(header(requests[1], "Authorization"), "Bearer token-2");
  // The second attempt must send the same body, differing only in its token.
  EXPECT_EQ(requests[0].body, requests[1].body);

  requests.clear();
  // The third answer would be a success. It must stay unused, because the second 401 ends the call
  // with an auth error.
  script = {{.status = 401, .body = "{}"}, {.status = 401, .body = "{}"}, {.body = R"({"id":"s","threadId":"t"})"}};
  auto sent = run(send::send_raw_with_retry(tokens, "acc-w", std::make_shared<const std::string>("bytes"), std::nullopt));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), K::auth);
  EXPECT_EQ(requests.size(), 2u);

  // Every wrapped call goes through the renewal; a refusal other than 401 is not repeated.
  requests.clear();
  // This also drops the success left over from the case above. The renewal works the same for a
  // call that reads only the status.
  script = {{.status = 401, .body = "{}"}, {.status = 204}};
  EXPECT_TRUE(run(modify::batch_delete(tokens, "acc-w", {"m1", "m2"})));
  EXPECT_EQ(requests.size(), 2u);
  requests.clear();
  // A 409 comes back after one request, with its status kept in the error.
  script = {{.status = 409, .body = R"({"error":{"message":"exists"}})"}};
  auto label = run(modify::create_label(tokens, "acc-w", "Work"));
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error().status(), 409);
  EXPECT_EQ(requests.size(), 1u);
}

TEST_F(GmailWrites, SendAsListKeepsOrderAndDefaults) {
  // The three entries are one with several members, one with only an address and one with nothing.
  // They must come back in this order.
  script = {{.body = R"({"sendAs":[{"sendAsEmail":"b@x","isPrimary":true,"displayName":"B","verificationStatus":"accepted"},{"sendAsEmail":"a@x"},{}]})"}};
  auto list = run(send_as::list_send_as_with_retry(tokens, "acc-w"));
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].send_as_email, "b@x");
  EXPECT_TRUE((*list)[0].is_primary);
  EXPECT_EQ((*list)[0].display_name, "B");
  EXPECT_EQ((*list)[1].send_as_email, "a@x");
  EXPECT_FALSE((*list)[1].display_name);
  // Flags that are absent read as false, while absent texts such as the display name stay unset.
  EXPECT_FALSE((*list)[1].is_primary || (*list)[1].is_default || (*list)[1].treat_as_alias);
  EXPECT_FALSE((*list)[1].verification_status);
  // An entry without an address is kept with an empty one, so callers may meet such entries.
  EXPECT_EQ((*list)[2].send_as_email, "");
  EXPECT_EQ(requests.back().url, std::string(kWriteBase) + "/settings/sendAs");
  EXPECT_EQ(requests.back().method, "GET");

  // A missing or empty list is a valid empty result, but a wrong type or a repeated member is a
  // parse error. In the last row the first entry is good and the second names its address twice,
  // and the whole list is refused rather than shortened.
  struct Case {
    const char* body;
    bool ok;
    std::size_t count;
  } cases[] = {
      {"{}", true, 0},
      {R"({"sendAs":[]})", true, 0},
      {R"({"sendAs":{}})", false, 0},
      {R"({"sendAs":[{"isDefault":"yes"}]})", false, 0},
      {R"({"sendAs":[{"sendAsEmail":"a@x"},{"sendAsEmail":"a@x","sendAsEmail":"b@x"}]})", false, 0},
  };
  for (const auto& k : cases) {
    script = {{.body = k.body}};
    auto got = run(send_as::list_send_as_with_retry(tokens, "acc-w"));
    EXPECT_EQ(got.has_value(), k.ok) << k.body;
    // The count means something only for accepted answers; in the refused rows it is a filler.
    if (got) {
      EXPECT_EQ(got->size(), k.count) << k.body;
    } else {
      EXPECT_EQ(got.error().kind(), K::parse) << k.body;
    }
  }
}

}  // namespace
}  // namespace brimlet::gmail
