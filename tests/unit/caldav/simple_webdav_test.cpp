// Single-resource requests against a scripted server on simulated time: the retry schedule, the preconditions
// sent and the error texts callers classify, the judgement of a 412 on the copy read back, ETag recovery from it,
// and answers a real server would never give (huge error pages, unprintable ETags).
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <deque>
#include <functional>

#include "../gmail/sim_clock.h"
#include "caldav/client/simple_webdav.h"
#include "logging/setup.h"

namespace brimlet::caldav::client {
namespace {

using namespace std::chrono_literals;
using platform::http::Headers;
using platform::http::Request;
using platform::http::Response;
using platform::http::TransportError;
using platform::http::TransportErrorKind;

constexpr const char* kUrl = "https://dav.example.com/cal/work/ev1.ics";
constexpr const char* kIcs = "text/calendar; charset=utf-8";

struct Answer {
  int status = 201;
  Headers headers{};
  std::string body{};
  std::optional<TransportErrorKind> failure{};
};

asio::awaitable<void> nothing_more() { co_return; }

std::optional<std::string> header_of(const Request& request, std::string_view name) {
  auto found = platform::http::find_header(request.headers, name);
  if (!found) return std::nullopt;
  return std::string(*found);
}

class ScriptedDav : public ::testing::Test {
 protected:
  ScriptedDav() {
    auto connection = std::make_shared<DavConnection>();
    connection->clock = &clock;
    connection->send = [this](Request request) { return serve(std::move(request)); };
    dav.emplace("alice@example.com", BasicAuth{"pw"}, connection);
  }

  asio::awaitable<std::expected<Response, TransportError>> serve(Request request) {
    requests.push_back(request);
    at.push_back(clock.now() - started);
    Answer a = script.empty() ? Answer{.status = 599} : script.front();
    if (!script.empty()) script.pop_front();
    if (a.failure) co_return std::unexpected(TransportError{*a.failure, "Connection refused"});
    co_return Response::canned(a.status, a.headers, a.body);
  }

  std::vector<std::string> methods_sent() const {
    std::vector<std::string> methods;
    for (const auto& r : requests) methods.push_back(r.method);
    return methods;
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    started = clock.now();
    return clock.run(io, std::move(task));
  }

  asio::io_context io;
  gmail::testing::SimClock clock;
  std::optional<SimpleWebDav> dav;
  std::deque<Answer> script;
  std::vector<Request> requests;
  std::vector<rt::Clock::duration> at;
  rt::Clock::time_point started;
};

// A table case's outcome: the success's ETag, else the failure's status.
void expect_put_outcome(const EtagResult& got, const std::optional<std::string>& etag, int status) {
  if (etag) {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, etag);
    return;
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, status) << got.error();
}

TEST_F(ScriptedDav, Transient5xxIsRetriedAfter250500And1000Ms) {
  script = {{.status = 503}, {.status = 503}, {.status = 503}, {.status = 201, .headers = {{"ETag", "\"e1\""}}}};
  auto got = run(dav->put_create(kUrl, "BEGIN:VCALENDAR", kIcs));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "\"e1\"");
  ASSERT_EQ(at.size(), 4u);
  EXPECT_EQ(at[1], 250ms);
  EXPECT_EQ(at[2], 750ms);
  EXPECT_EQ(at[3], 1750ms);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.body, "BEGIN:VCALENDAR");  // a fresh copy of the body every attempt
    EXPECT_EQ(header_of(r, "If-None-Match"), "*");
    EXPECT_EQ(header_of(r, "Content-Type"), kIcs);
    EXPECT_EQ(header_of(r, "Authorization"), "Basic YWxpY2VAZXhhbXBsZS5jb206cHc=");
  }
}

TEST_F(ScriptedDav, FourthFailureGivesTheErrorWithTheBodysHead) {
  const std::string page(100'000, 'x');  // a huge error page: only its head enters the text
  script = {{.status = 503}, {.status = 503}, {.status = 503}, {.status = 503, .body = page}};
  auto got = run(dav->put_create_strict(kUrl, "B", kIcs));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, std::string("error.network.request_failed: PUT HTTP 503 Service Unavailable url=") +
                                  kUrl + " body=" + std::string(500, 'x'));
  EXPECT_EQ(got.error().status, 503);
  EXPECT_EQ(requests.size(), 4u);

  requests.clear();
  script = {{.failure = TransportErrorKind::connect}, {.failure = TransportErrorKind::connect},
            {.failure = TransportErrorKind::timeout}, {.failure = TransportErrorKind::other}};
  auto refused = run(dav->delete_force(kUrl));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), errors::DavFailure(0, "error.network.request_failed: Connection refused"));
  EXPECT_EQ(requests.size(), 4u);
}

TEST_F(ScriptedDav, StrictCreateRefusedWith412SendsNoHead) {
  script = {{.status = 412}};
  auto got = run(dav->put_create_strict(kUrl, "B", kIcs));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), errors::DavFailure(412, "error.network.request_failed: PUT 412 Precondition Failed (resource already exists)"));
  EXPECT_EQ(requests.size(), 1u);
}

// A create refused with 412 reads what is there before writing anything: only a copy of its own text is its own
// write (landed under a lost answer), or one of the texts kept unanswered, which the body then goes over. A copy of
// the same UID with another text is another client's (neither a UID match nor a HEAD tells it from ours), a copy
// that cannot be read is out of date, and a read that tells nothing is no 412 (tried again later).
TEST_F(ScriptedDav, ACreateRefusedWith412WritesOverNothingItDidNotSend) {
  const std::string sent = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:ours\r\nSUMMARY:new\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string kept = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:ours\r\nSUMMARY:old\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string theirs = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:ours\r\nSUMMARY:theirs\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string garbled = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:ours\r\nDTSTART:never\r\n";
  constexpr const char* k412 = "error.network.request_failed: PUT 412 Precondition Failed (resource already exists)";
  const Answer unavailable{.status = 503};
  enum class End { ok, conflict, out_of_date, later };
  const struct {
    const char* name;
    std::deque<Answer> answers;
    std::vector<std::string> methods;
    End end;
    std::optional<std::string> etag;
  } cases[] = {
      {"created", {{.status = 201, .headers = {{"ETag", "\"e1\""}}}}, {"PUT"}, End::ok, "\"e1\""},
      {"this text landed before", {{.status = 412}, {.status = 200, .headers = {{"ETag", "\"e7\""}}, .body = sent}},
       {"PUT", "GET"}, End::ok, "\"e7\""},
      {"a kept text of ours",
       {{.status = 412}, {.status = 200, .headers = {{"ETag", "\"e7\""}}, .body = kept},
        {.status = 204, .headers = {{"ETag", "\"e8\""}}}},
       {"PUT", "GET", "PUT"}, End::ok, "\"e8\""},
      {"another client's copy of the same UID",
       {{.status = 412}, {.status = 200, .headers = {{"ETag", "\"e7\""}}, .body = theirs}}, {"PUT", "GET"},
       End::conflict, std::nullopt},
      {"a copy that cannot be read", {{.status = 412}, {.status = 200, .headers = {{"ETag", "\"e7\""}}, .body = garbled}},
       {"PUT", "GET"}, End::out_of_date, std::nullopt},
      {"ours without an ETag", {{.status = 412}, {.status = 200, .body = kept}}, {"PUT", "GET"}, End::later, std::nullopt},
      {"gone meanwhile", {{.status = 412}, {.status = 404}}, {"PUT", "GET"}, End::later, std::nullopt},
      {"the read refused", {{.status = 412}, unavailable, unavailable, unavailable, unavailable},
       {"PUT", "GET", "GET", "GET", "GET"}, End::later, std::nullopt},
      {"the read cut off", {{.status = 412}, {.failure = TransportErrorKind::other}, {.failure = TransportErrorKind::other},
        {.failure = TransportErrorKind::other}, {.failure = TransportErrorKind::other}},
       {"PUT", "GET", "GET", "GET", "GET"}, End::later, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests.clear();
    script = c.answers;
    std::function<bool(std::string_view)> readable = [](std::string_view text) {
      return text.find("END:VCALENDAR") != std::string_view::npos;
    };
    auto got = run(dav->put_create_own(kUrl, sent, kIcs, std::move(readable), {kept}));
    std::vector<std::string> methods;
    for (const auto& r : requests) methods.push_back(r.method);
    EXPECT_EQ(methods, c.methods);
    EXPECT_EQ(header_of(requests.front(), "If-None-Match"), "*");
    switch (c.end) {
      case End::ok:
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.etag);
        if (requests.size() == 3) {
          EXPECT_EQ(header_of(requests[2], "If-Match"), "\"e7\"");
        }
        break;
      case End::conflict:
      case End::out_of_date:
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, k412);
        EXPECT_EQ(got.error().status, 412);
        EXPECT_EQ(got.error().copy_unreadable, c.end == End::out_of_date);
        break;
      case End::later:
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().status, 0) << got.error();
        break;
    }
  }
  // Without a text of its own to compare, the plain create takes only its own text for its write.
  requests.clear();
  script = {{.status = 412}, {.status = 200, .headers = {{"ETag", "\"abc\""}}, .body = theirs}};
  auto plain = run(dav->put_create(kUrl, sent, kIcs));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().status, 412);
  EXPECT_EQ(requests.size(), 2u) << "nothing written over the copy";
}

// A success naming no (printable) ETag: the copy read back names our version only when it is the text sent. Another
// client's write landing between ours and the read is never taken for ours: the next write would go over it unread.
TEST_F(ScriptedDav, AMissingEtagIsLearntOnlyFromTheTextSentReadBack) {
  const std::string sent = "BEGIN:VCALENDAR\r\nPRODID:-//us//EN\r\nSUMMARY:ours\r\nEND:VCALENDAR\r\n";
  struct Case {
    const char* name;
    Headers answer;  // the PUT's
    Answer read;
    std::optional<std::string> learnt;
  };
  const std::vector<Case> cases{
      {"the text sent, its PRODID the server's", {},
       {.status = 200, .headers = {{"ETag", "\"h\""}},
        .body = "BEGIN:VCALENDAR\r\nPRODID:-//server//EN\r\nSUMMARY:ours\r\nEND:VCALENDAR\r\n"},
       "\"h\""},
      {"an unprintable ETag answered, the text sent read", {{"ETag", "\"caf\xC3\xA9\""}},
       {.status = 200, .headers = {{"ETag", "\"h\""}}, .body = sent}, "\"h\""},
      {"another client's text written since", {},
       {.status = 200, .headers = {{"ETag", "\"theirs\""}},
        .body = "BEGIN:VCALENDAR\r\nSUMMARY:theirs\r\nEND:VCALENDAR\r\n"},
       std::nullopt},
      {"the text sent, read with no ETag", {}, {.status = 200, .body = sent}, std::nullopt},
      {"nothing there any more", {}, {.status = 404}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool create : {true, false}) {
      requests.clear();
      script = {{.status = create ? 201 : 204, .headers = c.answer}, c.read};
      auto got = create ? run(dav->put_create(kUrl, sent, kIcs)) : run(dav->put_update(kUrl, sent, kIcs, "\"e0\""));
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.learnt);
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1].method, "GET");
    }
  }
}

// An update refused with 412 reads what is there. A copy holding the text sent is that push, landed earlier; one
// holding any text of ours whose answer never came (a second cut leaves two) is our own write, and the body goes
// over it under the copy's ETag. Another client's readable copy keeps the 412 (a conflict); one that cannot be read
// is marked so (out of date); a read that tells nothing, or a copy without an ETag, decides nothing (no answer: tried
// again later); a copy gone from the address is a 404.
TEST_F(ScriptedDav, AnUpdateRefusedWith412GoesOverOnlyOurOwnUnansweredWrite) {
  const std::string sent = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:v3\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string first = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:v1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string second = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:v2\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  // The server's form of the first: folded and reordered.
  const std::string first_refolded =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:v\r\n 1\r\nUID:u\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string theirs = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:theirs\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string garbled = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:theirs\r\n";
  const Answer unavailable{.status = 503};
  const Answer cut{.failure = TransportErrorKind::other};
  const std::vector<std::string> none;
  const struct {
    const char* name;
    std::vector<std::string> unanswered;
    std::deque<Answer> answers;
    std::vector<std::string> methods;
    std::optional<std::string> etag;  // the success's, else
    int status = 0;                   // the failure's
    bool unreadable = false;
    std::string again_under = "\"e1\"";  // the If-Match of every PUT after the first
  } cases[] = {
      {"updated", {first}, {{.status = 204, .headers = {{"ETag", "\"e2\""}}}}, {"PUT"}, "\"e2\""},
      {"this push landed before", none, {{.status = 412}, {.status = 200, .headers = {{"ETag", "\"e2\""}}, .body = sent}},
       {"PUT", "GET"}, "\"e2\""},
      {"our unanswered push landed", {first},
       {{.status = 412}, {.status = 200, .headers = {{"ETag", "\"e1\""}}, .body = first_refolded},
        {.status = 204, .headers = {{"ETag", "\"e3\""}}}},
       {"PUT", "GET", "PUT"}, "\"e3\""},
      {"the older of two unanswered pushes landed", {first, second},
       {{.status = 412}, {.status = 200, .headers = {{"ETag", "\"e1\""}}, .body = first},
        {.status = 204, .headers = {{"ETag", "\"e3\""}}}},
       {"PUT", "GET", "PUT"}, "\"e3\""},
      {"the newer of two unanswered pushes landed", {first, second},
       {{.status = 412}, {.status = 200, .headers = {{"ETag", "\"e1\""}}, .body = second},
        {.status = 204, .headers = {{"ETag", "\"e3\""}}}},
       {"PUT", "GET", "PUT"}, "\"e3\""},
      {"another client's edit", {first}, {{.status = 412}, {.status = 200, .headers = {{"ETag", "\"e9\""}}, .body = theirs}},
       {"PUT", "GET"}, std::nullopt, 412},
      {"another client's copy that cannot be read", {first},
       {{.status = 412}, {.status = 200, .headers = {{"ETag", "\"e9\""}}, .body = garbled}}, {"PUT", "GET"},
       std::nullopt, 412, true},
      {"the same copy, but nothing unanswered", none,
       {{.status = 412}, {.status = 200, .headers = {{"ETag", "\"e1\""}}, .body = first}}, {"PUT", "GET"}, std::nullopt,
       412},
      {"ours without an ETag", {first}, {{.status = 412}, {.status = 200, .body = first}}, {"PUT", "GET"}, std::nullopt, 0},
      {"the read refused", {first}, {{.status = 412}, unavailable, unavailable, unavailable, unavailable},
       {"PUT", "GET", "GET", "GET", "GET"}, std::nullopt, 0},
      {"the read cut off", {first}, {{.status = 412}, cut, cut, cut, cut}, {"PUT", "GET", "GET", "GET", "GET"},
       std::nullopt, 0},
      {"gone meanwhile", {first}, {{.status = 412}, {.status = 404, .body = first}}, {"PUT", "GET"}, std::nullopt, 404},
      // Away from its address for a moment (another client moved it there and back): the copy read stands at the
      // version the PUT named, so nothing of theirs came after it, and the edit goes out again under it.
      {"back at the version sent under", none,
       {{.status = 412}, {.status = 200, .headers = {{"ETag", "\"e0\""}}, .body = theirs},
        {.status = 204, .headers = {{"ETag", "\"e4\""}}}},
       {"PUT", "GET", "PUT"}, "\"e4\"", 0, false, "\"e0\""},
      {"refused at that version again and again", none,
       {{.status = 412}, {.status = 200, .headers = {{"ETag", "\"e0\""}}, .body = theirs}, {.status = 412},
        {.status = 200, .headers = {{"ETag", "\"e0\""}}, .body = theirs}, {.status = 412},
        {.status = 200, .headers = {{"ETag", "\"e0\""}}, .body = theirs}},
       {"PUT", "GET", "PUT", "GET", "PUT", "GET"}, std::nullopt, 412, false, "\"e0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests.clear();
    script = c.answers;
    std::function<bool(std::string_view)> readable = [](std::string_view text) {
      return text.find("END:VCALENDAR") != std::string_view::npos;
    };
    auto got = run(dav->put_update_own(kUrl, sent, kIcs, "\"e0\"", c.unanswered, std::move(readable)));
    EXPECT_EQ(methods_sent(), c.methods);
    EXPECT_EQ(header_of(requests.front(), "If-Match"), "\"e0\"");
    expect_put_outcome(got, c.etag, c.status);
    if (!got) {
      EXPECT_EQ(got.error().copy_unreadable, c.unreadable);
      // Every failure of no status here is a 412 whose copy the read could not tell.
      EXPECT_EQ(got.error().copy_unread, c.status == 0);
    }
    for (std::size_t i = 1; i < requests.size(); ++i) {
      if (requests[i].method != "PUT") continue;
      EXPECT_EQ(header_of(requests[i], "If-Match"), c.again_under);
      EXPECT_EQ(requests[i].body, sent);
    }
  }
}

// A refusal for good answers one send: after a 500 whose work the server did, the transport's resend of the same text
// is refused though the server holds it. The copy read then tells an edit that landed from one the server refused.
TEST_F(ScriptedDav, APutRefusedForGoodIsALandedEditWhenTheServerHoldsItsText) {
  const std::string sent = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:v1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string theirs = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:theirs\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const Answer cut{.failure = TransportErrorKind::other};
  const Answer held_sent{.status = 200, .headers = {{"ETag", "\"e2\""}}, .body = sent};
  const std::string unreadable = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\n";
  const auto readable = [](std::string_view text) { return text.find("END:VCALENDAR") != std::string_view::npos; };
  const struct {
    const char* name;
    bool create;
    std::deque<Answer> answers;
    std::vector<std::string> methods;
    std::optional<std::string> etag;  // the success's, else
    int status = 0;                   // the refusal's
    bool unread = false;              // the refusal held over a copy that could not be read (it may be the text)
    bool answered = false;            // the server once answered this very text with a success naming no version
    bool after_own = false;           // the copy is a change made after that text landed
    bool taken = false;               // that copy, read, goes with the refusal for the rows to take
  } cases[] = {
      {"update resent after a 500 it was carried out under", false, {{.status = 500}, {.status = 415}, held_sent},
       {"PUT", "PUT", "GET"}, "\"e2\""},
      // A create is never sent again after a 5xx that may mean it was stored: another client may move what it stored
      // at any moment, and the push looks at the address and for the UID before it writes again.
      {"create answered 500", true, {{.status = 500}, held_sent, held_sent}, {"PUT"}, std::nullopt, 500},
      {"update refused over another client's copy", false,
       {{.status = 413}, {.status = 200, .headers = {{"ETag", "\"e9\""}}, .body = theirs}}, {"PUT", "GET"},
       std::nullopt, 413},
      {"create refused with nothing there", true, {{.status = 415}, {.status = 404}}, {"PUT", "GET"}, std::nullopt, 415},
      {"the read cut off keeps the refusal", false, {{.status = 403}, cut, cut, cut, cut},
       {"PUT", "GET", "GET", "GET", "GET"}, std::nullopt, 403, true},
      {"a read answered 503 throughout keeps the refusal", true,
       {{.status = 415}, {.status = 503}, {.status = 503}, {.status = 503}, {.status = 503}},
       {"PUT", "GET", "GET", "GET", "GET"}, std::nullopt, 415, true},
      // A read refused for good would be refused to every later read alike: nothing waits for it.
      {"a read refused for good tells the refusal at once", false, {{.status = 403}, {.status = 403}}, {"PUT", "GET"},
       std::nullopt, 403},
      {"ours without an ETag keeps the refusal", false, {{.status = 403}, {.status = 200, .body = sent}},
       {"PUT", "GET"}, std::nullopt, 403},
      {"gone is no refusal to read after", false, {{.status = 404}}, {"PUT"}, std::nullopt, 404},
      // Sent again only to learn the version of a text that had landed: another copy now is a change made since.
      {"an answered text refused over another client's copy", false,
       {{.status = 415}, {.status = 200, .headers = {{"ETag", "\"e9\""}}, .body = theirs}}, {"PUT", "GET"},
       std::nullopt, 415, false, true, true, true},
      {"an answered text refused over a copy that cannot be read", false,
       {{.status = 415}, {.status = 200, .headers = {{"ETag", "\"e9\""}}, .body = unreadable}}, {"PUT", "GET"},
       std::nullopt, 415, true, true, true},
      {"an answered text refused, its copy unread", true,
       {{.status = 415}, {.status = 503}, {.status = 503}, {.status = 503}, {.status = 503}},
       {"PUT", "GET", "GET", "GET", "GET"}, std::nullopt, 415, true, true, true},
      {"an answered text refused, its read refused for good", false, {{.status = 403}, {.status = 403}},
       {"PUT", "GET"}, std::nullopt, 403, true, true, true},
      {"an answered text read back as it was sent", false, {{.status = 415}, held_sent}, {"PUT", "GET"}, "\"e2\"",
       0, false, true},
      // Another client deleted it after that text landed: held as over an unread copy, so that the pull's read of
      // the member finds it gone and the rows follow that delete untold; not answered before, the refusal stands
      // ("create refused with nothing there").
      {"an answered update refused, its copy gone", false, {{.status = 403}, {.status = 404}}, {"PUT", "GET"},
       std::nullopt, 403, true, true, true},
      {"an answered create refused, its copy gone", true, {{.status = 415}, {.status = 404}}, {"PUT", "GET"},
       std::nullopt, 415, true, true, true},
      {"an update never answered refused, its copy gone", false, {{.status = 403}, {.status = 404}}, {"PUT", "GET"},
       std::nullopt, 403},
      // Not answered before, a copy that cannot be read is no change of theirs after ours: the refusal stands.
      {"a refusal over a copy that cannot be read", false,
       {{.status = 415}, {.status = 200, .headers = {{"ETag", "\"e9\""}}, .body = unreadable}}, {"PUT", "GET"},
       std::nullopt, 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests.clear();
    script = c.answers;
    // The refusal is held the moment it is heard, before any read of the copy, so that a kill during that read
    // keeps it; a text the server had answered lost nothing to it, and holds nothing.
    int refused_put = 0;
    for (const auto& a : c.answers)
      if (a.status >= 400 && a.status < 500 && a.status != 404) {
        refused_put = a.status;
        break;
      }
    int held = 0;
    std::vector<std::string> sent_before_hold;
    AnswerNote note{.sent_answered = c.answered};
    note.refused = [&](int status) {
      held = status;
      sent_before_hold = methods_sent();
      return nothing_more();
    };
    auto got = c.create ? run(dav->put_create_own(kUrl, sent, kIcs, readable, {}, std::move(note)))
                        : run(dav->put_update_own(kUrl, sent, kIcs, "\"e0\"", {sent}, readable, std::move(note)));
    EXPECT_EQ(held, c.answered ? 0 : refused_put);
    if (held != 0) {
      // Everything up to the refused PUT (a look of the transport's before it included), nothing after.
      const auto last_put = std::find(c.methods.rbegin(), c.methods.rend(), "PUT").base();
      EXPECT_EQ(sent_before_hold, std::vector<std::string>(c.methods.begin(), last_put)) << "held before the read";
    }
    EXPECT_EQ(methods_sent(), c.methods);
    expect_put_outcome(got, c.etag, c.status);
    if (got) continue;
    EXPECT_EQ(got.error().copy_unreadable, c.unread);
    EXPECT_EQ(got.error().after_own, c.after_own);
    ASSERT_EQ(got.error().server_copy.has_value(), c.taken);
    if (c.taken) {
      EXPECT_EQ(got.error().server_copy->etag, "\"e9\"");
    }
  }
}

// A PUT whose answer names the new ETag costs that one request, whatever the log level: the ETag is taken as it
// stands. Only an answer without one is followed by a request, for the ETag.
TEST_F(ScriptedDav, APutAnsweredWithAnEtagIsTheOnlyRequest) {
  const auto level = logging::program_level();
  logging::set_program_level(logging::Level::debug);
  struct Case {
    const char* name;
    std::function<asio::awaitable<EtagResult>()> put;
    int status;
  };
  const std::vector<Case> cases{
      {"create", [&] { return dav->put_create(kUrl, "B", kIcs); }, 201},
      {"strict create", [&] { return dav->put_create_strict(kUrl, "B", kIcs); }, 201},
      {"update", [&] { return dav->put_update(kUrl, "B", kIcs, "\"e0\""); }, 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests.clear();
    script = {{.status = c.status, .headers = {{"ETag", "\"e1\""}}}, {.status = 200, .body = "BEGIN:VCALENDAR"}};
    auto got = run(c.put());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "\"e1\"");
    ASSERT_EQ(requests.size(), 1u) << requests.back().method;
    EXPECT_EQ(requests[0].method, "PUT");

    requests.clear();
    script = {{.status = c.status}, {.status = 200, .headers = {{"ETag", "\"h\""}}, .body = "B"}};
    auto bare = run(c.put());
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(*bare, "\"h\"");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
  }
  logging::set_program_level(level);
}

TEST_F(ScriptedDav, StatusTable) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<std::string>(const SimpleWebDav&)> call;
    std::deque<Answer> script;
    const char* expected;  // "" for success
  };
  auto text = [](auto result) -> std::string { return result ? "" : result.error().text; };
  const Case cases[] = {
      {"stale update", [&](const SimpleWebDav& d) -> asio::awaitable<std::string> {
         auto r = co_await d.put_update(kUrl, "B", kIcs, "\"old\"");
         co_return text(r);
       }, {{.status = 412}}, "error.network.request_failed: PUT 412 Precondition Failed (etag mismatch, If-Match=\"old\")"},
      {"stale delete", [&](const SimpleWebDav& d) -> asio::awaitable<std::string> {
         auto r = co_await d.delete_with_etag(kUrl, "\"old\"");
         co_return text(r);
       }, {{.status = 412}}, "error.network.request_failed: DELETE 412 Precondition Failed (etag mismatch, If-Match=\"old\")"},
      {"delete of a missing resource", [&](const SimpleWebDav& d) -> asio::awaitable<std::string> {
         auto r = co_await d.delete_force(kUrl);
         co_return text(r);
       }, {{.status = 404}}, ""},
      {"forced delete refused", [&](const SimpleWebDav& d) -> asio::awaitable<std::string> {
         auto r = co_await d.delete_force(kUrl);
         co_return text(r);
       }, {{.status = 412}}, "error.network.request_failed: DELETE HTTP 412 Precondition Failed"},
      {"proppatch refused", [&](const SimpleWebDav& d) -> asio::awaitable<std::string> {
         auto r = co_await d.proppatch(kUrl, "<x/>");
         co_return text(r);
       }, {{.status = 403}}, "error.network.request_failed: PROPPATCH HTTP 403 Forbidden"},
      {"proppatch 207 with a refused property", [&](const SimpleWebDav& d) -> asio::awaitable<std::string> {
         auto r = co_await d.proppatch(kUrl, "<x/>");
         co_return text(r);
       }, {{.status = 207, .body = "<status>HTTP/1.1 403 Forbidden</status>"}},
       "error.network.request_failed: PROPPATCH no 2xx propstat in the answer"},
      {"head refused", [&](const SimpleWebDav& d) -> asio::awaitable<std::string> {
         auto r = co_await d.head_etag(kUrl);
         co_return text(r);
       }, {{.status = 401}}, "error.network.request_failed: HEAD HTTP 401 Unauthorized url=https://dav.example.com/cal/work/ev1.ics"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = c.script;
    EXPECT_EQ(run(c.call(*dav)), c.expected);
    EXPECT_TRUE(script.empty());
  }
}

// One MOVE is one request, whatever it is answered: a MOVE sent again after a server error the server acted on would
// find its source gone. What the answer says of the server decides the caller's next step.
TEST_F(ScriptedDav, AMoveIsSentOnceAndItsAnswerSaysWhatTheServerDid) {
  using Kind = MoveAnswer::Kind;
  const std::string target = "https://dav.example.com/cal/home/ev1.ics";
  struct Case {
    const char* name;
    std::deque<Answer> script;  // the MOVE's answer, then a HEAD's
    Kind kind;
    int requests;
    const char* error;  // "" when moved
  };
  const std::vector<Case> cases{
      {"moved with its etag", {{.status = 201, .headers = {{"ETag", "\"m1\""}}}}, Kind::moved, 1, ""},
      {"moved, the etag asked for", {{.status = 204}, {.status = 200, .headers = {{"ETag", "\"h\""}}}}, Kind::moved, 2, ""},
      {"moved, the head refused", {{.status = 204}, {.status = 404}}, Kind::moved, 2, ""},
      {"not implemented", {{.status = 501}}, Kind::unsupported, 1,
       "error.network.move_unsupported: MOVE 501 Not Implemented (서버 미지원) url=https://dav.example.com/cal/work/ev1.ics"},
      {"refused as a method", {{.status = 405, .headers = {{"Allow", "GET, PUT, DELETE"}}}}, Kind::unsupported, 1,
       "error.network.move_unsupported: MOVE 405 Method Not Allowed (서버 미지원) url=https://dav.example.com/cal/work/ev1.ics"},
      {"forbidden by a server that lists no MOVE", {{.status = 403, .headers = {{"Allow", "OPTIONS, GET, PUT,DELETE"}}}},
       Kind::unsupported, 1,
       "error.network.move_unsupported: MOVE 403 Forbidden (서버 미지원) url=https://dav.example.com/cal/work/ev1.ics"},
      {"forbidden where MOVE is allowed", {{.status = 403, .headers = {{"Allow", "GET, move"}}}}, Kind::refused, 1,
       "error.network.request_failed: MOVE HTTP 403 Forbidden url=https://dav.example.com/cal/work/ev1.ics"},
      {"onto a taken href", {{.status = 412}}, Kind::refused, 1,
       "error.network.request_failed: MOVE 412 (대상 href 점유) destination=https://dav.example.com/cal/home/ev1.ics"},
      {"source gone", {{.status = 404}}, Kind::refused, 1,
       "error.network.request_failed: MOVE 404 (원본 없음) url=https://dav.example.com/cal/work/ev1.ics"},
      {"answered 200", {{.status = 200}, {.status = 200, .headers = {{"ETag", "\"h\""}}}}, Kind::moved, 2, ""},
      {"multistatus with an error inside", {{.status = 207, .body = "<status>HTTP/1.1 500</status>"}}, Kind::uncertain, 1,
       "error.network.request_failed: MOVE HTTP 207 Multi-Status url=https://dav.example.com/cal/work/ev1.ics"},
      {"server error", {{.status = 500}, {.status = 500}}, Kind::uncertain, 1,
       "error.network.request_failed: MOVE HTTP 500 Internal Server Error url=https://dav.example.com/cal/work/ev1.ics"},
      {"no answer", {{.failure = TransportErrorKind::connect}}, Kind::uncertain, 1,
       "error.network.request_failed: MOVE Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests.clear();
    script = c.script;
    const MoveAnswer got = run(dav->move_resource(kUrl, target));
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(c.requests));
    EXPECT_EQ(requests.front().method, "MOVE");
    EXPECT_EQ(header_of(requests.front(), "Overwrite"), "F");
    // Never resent by the transport on a dead connection: a second MOVE after a carried-out first meets 404.
    EXPECT_TRUE(requests.front().fresh_connection);
  }
}

TEST_F(ScriptedDav, GetAnswersEveryStatusWithItsBody) {
  script = {{.status = 404, .body = "gone"}};
  auto got = run(dav->get_with_etag(kUrl));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(got->body, "gone");
}

TEST_F(ScriptedDav, PutWithFollowsThePrecondition) {
  script = {{.status = 204, .headers = {{"ETag", "\"2\""}}}};
  auto got = run(dav->put_with(kUrl, "B", kIcs, IfMatch{"\"1\""}, {}, {}));
  ASSERT_TRUE(got);
  EXPECT_EQ(header_of(requests.back(), "If-Match"), "\"1\"");
  script = {{.status = 412}};
  auto strict = run(dav->put_with(kUrl, "B", kIcs, CreateStrict{}, {}, {}));
  ASSERT_FALSE(strict);
  EXPECT_EQ(requests.size(), 2u);
}

TEST(DavBodies, ProppatchAndDigest) {
  EXPECT_EQ(build_proppatch_set_body("DAV:", "displayname", "a<b&c"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:X=\"DAV:\">\n"
            "  <D:set>\n"
            "    <D:prop>\n"
            "      <X:displayname>a&lt;b&amp;c</X:displayname>\n"
            "    </D:prop>\n"
            "  </D:set>\n"
            "</D:propertyupdate>\n");
  EXPECT_EQ(header_digest({{"ETag", "\"abc\""}, {"Server", "x"}}), "etag=\"\\\"abc\\\"\", server=<omitted>");
}

}  // namespace
}  // namespace brimlet::caldav::client
