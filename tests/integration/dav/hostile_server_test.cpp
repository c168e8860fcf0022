// The DAV requests over the program's HTTPS transport against a server that misbehaves (the fake backend's
// scriptable routes): a redirect to another origin never carries the account's credentials there, dropped
// connections and 5xx answers are retried on their schedule, and a huge multistatus is refused unread.
#include <gtest/gtest.h>

#include <chrono>

#include "caldav/client/dav_clients.h"
#include "caldav/client/simple_webdav.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/fake_zeph.h"

namespace brimlet::caldav::client {
namespace {

using namespace std::chrono_literals;
using brimlet::testing::FakeAnswer;

class HostileDav : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime belongs to the whole process, so only the first test installs it and later ones
    // reuse it.
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    // The shared client's settings, trusting the fake's certificate.
    auto settings = platform::http::settings_from_environment(10s, 120s);
    settings.http1_only = true;
    settings.ca_file = fake.ca_file();
    auto transport = platform::http::HttpTransport::create(std::move(settings));
    ASSERT_TRUE(transport) << transport.error();
    auto c = std::make_shared<DavConnection>();
    // Requests made through this connection run over the real HTTPS transport; the lambda holds
    // its own copy of the transport handle, which lasts as long as the connection.
    c->send = [t = *transport](platform::http::Request r) { return t->send(std::move(r)); };
    connection = c;
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt::block_on(rt::process_executor(), std::move(task));
  }
  // Header names compare without regard to case in HTTP, so a lower-case "authorization" counts
  // too. The cast to unsigned char is needed because std::tolower is undefined for negative
  // values.
  static bool has_authorization(const brimlet::testing::FakeRequest& request) {
    for (const auto& [name, value] : request.headers) {
      std::string lower = name;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower == "authorization") return true;
    }
    return false;
  }

  brimlet::testing::FakeZeph fake;
  std::shared_ptr<const DavConnection> connection;
};

TEST_F(HostileDav, ARedirectToAnotherOriginNeverCarriesTheCredentials) {
  // {other} stands for the fake's second origin, which the journal names "other" below.
  fake.script("/v1/echo/cal/ev.ics", {{.status = 302, .redirect = "{other}/v1/echo/landed.ics"}});
  SimpleWebDav dav("alice@example.com", BasicAuth{"secret"}, connection);
  auto created = run(dav.put_create(fake.origin() + "/v1/echo/cal/ev.ics", "BEGIN:VCALENDAR", "text/calendar"));
  const auto first = fake.journal_for("/v1/echo/cal/ev.ics");
  ASSERT_FALSE(first.empty());
  // Credentials on the first request make their absence on the second mean something.
  EXPECT_TRUE(has_authorization(first.front()));
  // Passes both when the redirect is not followed, as the journal is then empty, and when it is
  // followed without credentials.
  for (const auto& landed : fake.journal_for("/v1/echo/landed.ics")) {
    EXPECT_EQ(landed.origin, "other");
    EXPECT_FALSE(has_authorization(landed)) << "the password went to another origin";
  }
  (void)created;
}

TEST_F(HostileDav, DroppedConnectionsAndServerErrorsAreRetriedThenReported) {
  SimpleWebDav dav("alice@example.com", BasicAuth{"secret"}, connection);
  // Three 503 answers are used up by three PUTs, and the fourth reaches the echo: hence the four
  // PUTs counted below.
  fake.script("/v1/echo/cal/a.ics", {{.status = 503, .times = 3}});
  const auto started = std::chrono::steady_clock::now();
  auto healed = run(dav.put_update(fake.origin() + "/v1/echo/cal/a.ics", "B", "text/calendar", "\"1\""));
  EXPECT_TRUE(healed) << healed.error();
  // Four attempts have three waits between them, which must add up to at least 1750 ms; a client
  // that retried at once would finish sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1750ms);
  std::size_t puts = 0;
  for (const auto& r : fake.journal_for("/v1/echo/cal/a.ics")) puts += r.method == "PUT" ? 1 : 0;
  EXPECT_EQ(puts, 4u);  // then a HEAD: the echo gives no ETag

  fake.script("/v1/echo/cal/b.ics", {{.drop = true, .times = 0}});
  auto gone = run(dav.delete_force(fake.origin() + "/v1/echo/cal/b.ics"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text.starts_with("error.network.request_failed: ")) << gone.error();
  // Status 0 keeps a lost connection apart from an HTTP refusal.
  EXPECT_EQ(gone.error().status, 0) << "no answer came";
  EXPECT_GE(fake.journal_for("/v1/echo/cal/b.ics").size(), 4u);
}

TEST_F(HostileDav, AHugeMultistatusIsRefusedAndNothingIsParsed) {
  // The body opens like a genuine multistatus; 100u << 20 makes it 104857600 bytes, 100 MiB.
  fake.script("/v1/echo/cal/", {{.status = 207, .body = "<d:multistatus xmlns:d=\"DAV:\">", .body_size = 100u << 20}});
  auto read = run(send_report_and_parse(*connection, "alice@example.com", BasicAuth{"secret"},
                                        fake.origin() + "/v1/echo/cal/", calendar_query_body({}), "calendar-data", "1"));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().text.starts_with("error.network.response_parse_failed: ")) << read.error();

  // The same answer to a collection PROPFIND gives no body: the listing goes on without properties.
  fake.script("/v1/echo/home/", {{.status = 207, .body_size = 100u << 20, .times = 2}});
  auto props = run(propfind_collection_props(*connection, fake.origin() + "/v1/echo/home/", "alice@example.com",
                                             BasicAuth{"secret"}, "1", calendar_properties_body()));
  // Unlike the REPORT above, an unreadable answer is no error here, only an absent value.
  EXPECT_FALSE(props.has_value());
}

}  // namespace
}  // namespace brimlet::caldav::client
