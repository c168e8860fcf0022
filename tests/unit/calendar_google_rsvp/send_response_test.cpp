// The Google transport of an answer against a scripted Calendar API: the server copy read, only the own entry
// patched under its ETag with updates to every guest, one fresh read after a 412, a second 412 given up, and the
// organiser's own meeting never patched.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <deque>

#include "calendar/google_rsvp/send_response.h"

namespace brimlet::calendar::google_rsvp {
namespace {

using nlohmann::json;
using platform::http::Request;
using platform::http::Response;
using platform::http::TransportError;

// Each request is recorded and then answered from the front of the script, so a test states the
// server's replies in call order and afterwards inspects what was sent.
class GoogleSend : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = std::make_shared<gmail::GmailConnection>();
    c->base = "https://calendar.test/calendar/v3";
    c->send = [this](Request r) -> asio::awaitable<std::expected<Response, TransportError>> {
      requests.push_back(r);
      // An unplanned request gets a 599 instead of an empty front(). Both branches yield a pair by
      // value, so the pop on the next line can't pull the text from under body.
      auto [status, body] = script.empty() ? std::pair{599, std::string()} : script.front();
      if (!script.empty()) script.pop_front();
      co_return Response::canned(status, {}, body);
    };
    connection = c;
  }
  // Runs one answer to its end on the calling thread and names the outcome: "patched" with the
  // returned event's id, "refused" for an RsvpReject, or "error" with the error's text. The answer
  // is always "declined".
  std::string send(std::optional<std::string> comment = std::nullopt) {
    gmail::calendar::client::GoogleCalendarClient client("tok", connection);
    // Stays empty until the coroutine has its result; the checks below dereference it, so they
    // rely on run() having finished the work.
    std::optional<std::expected<SendOutcome, gmail::GmailError>> out;
    asio::co_spawn(io,
                   [&]() -> asio::awaitable<void> {
                     auto got = co_await send_response(client, "primary", "ev 1", "me@x.test", "declined", comment);
                     out.emplace(std::move(got));
                   },
                   asio::detached);
    // A context that ran out of work stays stopped, and run() would then return at once. Without
    // this the second send() in a test would never execute.
    io.restart();
    io.run();
    if (!*out) return "error " + out->error().display();
    if (std::holds_alternative<RsvpReject>(**out)) return "refused";
    return "patched " + std::get<gmail::calendar::models::GEvent>(**out).id;
  }
  // The name is matched with its exact case and the first hit wins; "-" stands for a header that
  // is absent, which an empty value could not show.
  static std::string header(const Request& r, std::string_view name) {
    for (const auto& h : r.headers)
      if (h.name == name) return h.value;
    return "-";
  }

  asio::io_context io;
  std::shared_ptr<const gmail::GmailConnection> connection;
  std::deque<std::pair<int, std::string>> script;
  // send() never clears this, so requests from several calls in one test add up unless the test
  // empties it.
  std::vector<Request> requests;
};

const std::string kCopy =
    R"({"id":"ev 1","etag":"\"7\"","summary":"Moved","attendees":[{"email":"bob@x.test","organizer":true,)"
    R"("responseStatus":"accepted"},{"email":"Me@X.test","responseStatus":"needsAction","comment":"old"}]})";

TEST_F(GoogleSend, OwnEntryPatchedUnderTheCopysEtagWithUpdatesToAll) {
  script = {{200, kCopy}, {200, R"({"id":"ev 1","etag":"\"8\""})"}};
  EXPECT_EQ(send(std::string("  sorry  ")), "patched ev 1");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].url, "https://calendar.test/calendar/v3/calendars/primary/events/ev%201");
  EXPECT_EQ(header(requests[0], "Authorization"), "Bearer tok");
  EXPECT_EQ(requests[1].method, "PATCH");
  EXPECT_EQ(requests[1].url, "https://calendar.test/calendar/v3/calendars/primary/events/ev%201?sendUpdates=all");
  EXPECT_EQ(header(requests[1], "If-Match"), "\"7\"");
  // Compared as parsed JSON, so key order doesn't matter. The whole attendee list goes out, Bob's
  // entry unchanged, while the summary stays out of the patch.
  EXPECT_EQ(json::parse(*requests[1].body),
            json::parse(R"({"attendees":[{"email":"bob@x.test","organizer":true,"responseStatus":"accepted"},)"
                        R"({"email":"Me@X.test","responseStatus":"declined","comment":"sorry"}]})"));
}

TEST_F(GoogleSend, A412ReadsTheNewerCopyOnceASecondOneGivesUp) {
  std::string newer = kCopy;
  // The search text is five characters in the JSON source, backslash, quote, 7, backslash, quote,
  // hence the length 5; only the ETag changes to 9.
  newer.replace(newer.find("\\\"7\\\""), 5, "\\\"9\\\"");
  script = {{200, kCopy}, {412, "precondition"}, {200, newer}, {200, R"({"id":"ev 1"})"}};
  EXPECT_EQ(send(), "patched ev 1");
  ASSERT_EQ(requests.size(), 4u);
  // The order is GET, PATCH under "7", GET, PATCH under "9", so index 3 is the retry and must
  // carry the ETag of the fresh read.
  EXPECT_EQ(header(requests[3], "If-Match"), "\"9\"");

  requests.clear();
  script = {{200, kCopy}, {412, "a"}, {200, kCopy}, {412, "b"}};
  const auto twice = send();
  EXPECT_NE(twice.find("gmail.http: 412"), std::string::npos) << twice;
  EXPECT_EQ(requests.size(), 4u) << "no third pass";
}

TEST_F(GoogleSend, OrganisersMeetingAndMissingUserAreNeverPatched) {
  script = {{200, R"({"organizer":{"self":true},"attendees":[{"email":"me@x.test"}]})"}};
  EXPECT_EQ(send(), "refused");
  script = {{200, R"({"etag":"1","attendees":[{"email":"you@x.test"}]})"}};
  EXPECT_EQ(send(), "refused");
  script = {{404, ""}};
  EXPECT_NE(send().find("error gmail.not_found"), std::string::npos);
  // The list was not cleared between the three sends, so this covers all of them: each ended after
  // reading, with no PATCH.
  for (const auto& r : requests) EXPECT_EQ(r.method, "GET");
}

}  // namespace
}  // namespace brimlet::calendar::google_rsvp
