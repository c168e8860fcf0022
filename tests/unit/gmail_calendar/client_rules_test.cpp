// The classification of Google Calendar answers and the calendar list's rules (names, access levels, Meet).
#include <gtest/gtest.h>

#include "calendar/google_sync/calendar_list.h"
#include "gmail/calendar/client.h"
#include "gmail/calendar/text_prefix.h"
#include "gmail/tasks/client.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace brimlet::gmail::calendar::client {
namespace {

using Kind = GmailError::Kind;

// Every row goes through both classifiers, so the two expected kinds show where they part: 404 and
// 410 have kinds of their own for a read and are plain http errors for a write. A 403 is decided
// by its body: a rate limit reason, a message about a service that is not enabled, and otherwise
// http.
TEST(GoogleCalendarAnswers, ReadsWritesAndDeletesDifferOnNotFoundAndGone) {
  const std::string url = "https://cal.example/calendars/a%40b/events?syncToken=secret";
  struct Case {
    int status;
    std::string body;
    Kind read, write;
  } cases[] = {
      {401, "", Kind::auth, Kind::auth},
      {403, R"({"error":{"errors":[{"reason":"userRateLimitExceeded"}]}})", Kind::rate_limited, Kind::rate_limited},
      {429, "", Kind::rate_limited, Kind::rate_limited},
      {403, R"({"error":{"message":"Calendar API has not been used; service not enabled"}})", Kind::service_disabled,
       Kind::service_disabled},
      {403, R"({"error":{"errors":[{"reason":"forbiddenForNonOrganizer"}]}})", Kind::http, Kind::http},
      {404, "", Kind::not_found, Kind::http},
      {410, "", Kind::gone, Kind::http},
      {412, "", Kind::http, Kind::http},
      {500, "oops", Kind::http, Kind::http},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(classify_calendar_read(c.status, c.body, url).kind(), c.read);
    EXPECT_EQ(classify_calendar_write(c.status, c.body, "401 unauthorized (write)").kind(), c.write);
  }
  // The query (a sync token) never goes into an error text; a gone text keeps 300 characters of the body.
  EXPECT_EQ(classify_calendar_read(401, "", url).display(),
            "gmail.auth: 401 unauthorized: https://cal.example/calendars/a%40b/events");
  // The limit counts characters, not bytes: 299 x's and one two-byte character make 300 characters
  // in 301 bytes, so the last one stays whole and "tail" is dropped.
  const std::string long_body = std::string(299, 'x') + "\xC3\xA9" + "tail";
  EXPECT_EQ(classify_calendar_read(410, long_body, url).message(),
            "410 gone: https://cal.example/calendars/a%40b/events body=" + std::string(299, 'x') + "\xC3\xA9");
  // The kind http covers 412 and 500 alike, so the status has to travel with the error for a
  // caller to tell them apart.
  EXPECT_EQ(classify_calendar_write(412, "etag", "x").status(), 412);
}

// Runs one coroutine to its end on a context of its own, in the calling thread. An exception
// thrown inside the task comes out of get().
template <typename T>
T run_here(asio::awaitable<T> task) {
  asio::io_context ctx;
  // This only queues the task; it starts inside run(), which returns once no work is left. The
  // future is therefore ready before get() is called, which would otherwise block this one thread
  // for ever.
  auto done = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  return done.get();
}

// One connection is shared by the calendar and the tasks client, so a single setup error has to
// stop a read, a delete and a tasks read alike, and one counter sees whatever any of them sends.
TEST(GoogleCalendarAnswers, AClientWithoutItsTimeLimitSendsNothing) {
  // The HTTP client with the 60 s limit could not be made: every call is a local error, and nothing goes out on a
  // client that could wait for ever.
  auto broken = std::make_shared<GmailConnection>();
  // The send function below is still in place and callable, so a count of zero proves that the
  // calls stop at this error and not for want of a sender.
  broken->setup_error = "HTTP client with a 60 s limit could not be set up: no TLS";
  int sent = 0;
  // The counter is captured by reference and the closure is kept in the connection. Both outlive
  // every call, because run_here finishes each task before the test goes on.
  broken->send = [&sent](platform::http::Request) -> asio::awaitable<
                      std::expected<platform::http::Response, platform::http::TransportError>> {
    ++sent;
    co_return std::unexpected(platform::http::TransportError{});
  };
  GoogleCalendarClient calendar("token", broken);
  auto listed = run_here(calendar.calendar_list(std::nullopt));
  // This must be an ASSERT: reading error() from a result that holds a value is undefined.
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), Kind::local);
  auto removed = run_here(calendar.delete_event("c", "e", std::nullopt, SendUpdates::none));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), Kind::local);
  tasks::client::GoogleTasksClient tasks("token", broken);
  auto lists = run_here(tasks.task_lists(std::nullopt));
  ASSERT_FALSE(lists);
  EXPECT_EQ(lists.error().kind(), Kind::local);
  EXPECT_EQ(sent, 0);
}

// Tasks reads part from calendar reads at 410, which is a plain http error here and gone there. A
// 404 is not found in both.
TEST(GoogleCalendarAnswers, TasksReadsDifferOnNotFoundAndGone) {
  const std::string url = "https://tasks.example/lists/a%2Fb/tasks?updatedMin=x";
  const std::string body(1000, 'b');
  const auto missing = tasks::client::classify_tasks_read(404, body, url);
  EXPECT_EQ(missing.kind(), Kind::not_found);
  // The query is dropped, the escaped slash in the path stays escaped, and 300 of the body's 1000
  // characters are kept.
  EXPECT_EQ(missing.message(), "404 not found: https://tasks.example/lists/a%2Fb/tasks " + std::string(300, 'b'));
  // The body outranks the status: a 404 whose message says that the service is not enabled is not
  // reported as a missing list.
  EXPECT_EQ(tasks::client::classify_tasks_read(
                404, R"({"error":{"message":"Tasks API has not been used; service not enabled"}})", url)
                .kind(),
            Kind::service_disabled);
  EXPECT_EQ(tasks::client::classify_tasks_read(410, "", url).kind(), Kind::http);
  EXPECT_EQ(tasks::client::classify_tasks_read(410, "", url).status(), 410);
}

TEST(GoogleCalendarAnswers, CharacterPrefixNeverCutsACharacter) {
  // Two characters are three bytes here, since the second takes two.
  EXPECT_EQ(first_characters("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(first_characters("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
  // A lead byte without its continuation is returned as it stands, and a limit beyond the end of
  // the text is no error.
  EXPECT_EQ(first_characters("\xC3", 5), "\xC3");
  EXPECT_EQ(character_count("h\xC3\xA9llo"), 5u);
}

}  // namespace
}  // namespace brimlet::gmail::calendar::client

namespace brimlet::calendar::google_sync {
namespace {

TEST(GoogleCalendarList, NamesAccessLevelsAndMeet) {
  using Entry = gmail::calendar::models::CalendarListEntry;
  // The summary equals the id apart from case, so it says nothing more than the address. For the
  // primary calendar the account's display name then takes its place, and a blank or missing
  // display name leaves the address.
  Entry primary{.id = "me@example.org", .summary = "ME@example.org", .primary = true};
  EXPECT_EQ(google_calendar_name(primary, "Me Myself"), "Me Myself");
  EXPECT_EQ(google_calendar_name(primary, "  "), "me@example.org");
  EXPECT_EQ(google_calendar_name(primary, std::nullopt), "me@example.org");
  // The display name is for the primary calendar only; a shared one keeps its address even when a
  // name is at hand.
  Entry shared{.id = "x@group.example", .summary = "x@group.example"};
  EXPECT_EQ(google_calendar_name(shared, "Me"), "x@group.example");
  // The override is blanks only, a no-break space (C2 A0) among them, and so counts as absent. One
  // with text in it is taken as written, with its outer blanks.
  Entry overridden{.id = "y", .summary = "Team", .summary_override = " \xC2\xA0 "};
  EXPECT_EQ(google_calendar_name(overridden, std::nullopt), "Team");
  overridden.summary_override = " Mine ";
  EXPECT_EQ(google_calendar_name(overridden, std::nullopt), " Mine ");

  EXPECT_EQ(google_access_level("owner"), "owner");
  EXPECT_EQ(google_access_level("writer"), "writer");
  EXPECT_EQ(google_access_level("reader"), "read-only");
  // Whatever is not owner or writer in these cases, a missing role included, falls to the least
  // access.
  EXPECT_EQ(google_access_level("freeBusyReader"), "read-only");
  EXPECT_EQ(google_access_level(std::nullopt), "read-only");

  // Members of other types, such as the number 1, are passed over and do not end the search. The
  // list must be an array inside a top-level object: the bare string and the top-level array below
  // both fail.
  EXPECT_TRUE(supports_meet(R"({"allowedConferenceSolutionTypes":[1,"eventHangout","hangoutsMeet"]})"));
  EXPECT_FALSE(supports_meet(R"({"allowedConferenceSolutionTypes":"hangoutsMeet"})"));
  EXPECT_FALSE(supports_meet(R"({"allowedConferenceSolutionTypes":["eventHangout"]})"));
  EXPECT_FALSE(supports_meet(R"(["hangoutsMeet"])"));
  EXPECT_FALSE(supports_meet(std::nullopt));
}

}  // namespace
}  // namespace brimlet::calendar::google_sync
