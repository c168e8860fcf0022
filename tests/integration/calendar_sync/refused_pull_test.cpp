// `sync_calendars` of a signed-in program against a CalDAV server that refuses to be read: a calendar home whose
// listing the program will not parse (a DOCTYPE, a million nesting levels) and a REPORT it will not take (larger
// than the program reads, or an event whose DESCRIPTION alone is 50 MB), or that refuses the listing or the REPORT
// by its status. Each answers the failure with its key as a network failure, tells the page with
// "db:calendar_sync_failed" (its "status" the refusal's for good, else 0), and keeps the events stored before.
// `sync_contacts_cmd` against a book refused alike tells "db:contact_sync_failed" the same way.
#include <string>

#include "fake_dav_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kMultistatusHead = R"(<?xml version="1.0" encoding="utf-8"?>)";

std::string deep_listing(std::size_t levels) {
  std::string body = std::string(kMultistatusHead) + R"(<d:multistatus xmlns:d="DAV:"><d:response>)";
  body.reserve(body.size() + levels * 7 + 64);
  for (std::size_t i = 0; i < levels; ++i) body += "<d:x>";
  for (std::size_t i = 0; i < levels; ++i) body += "</d:x>";
  return body + "</d:response></d:multistatus>";
}

struct Refusal {
  const char* name;
  FakeMatch where;
  FakeAnswer answer;
  int told_status = 0;  // the failure event's "status"
};

class RefusedPull : public FakeDavProgram, public ::testing::WithParamInterface<int> {};

std::vector<Refusal> refusals() {
  const std::string home = "/dav/home/user/";
  const std::string work = home + "work/";
  std::vector<Refusal> out;
  out.push_back({"home listing with a DOCTYPE",
                 {.method = "PROPFIND", .path = home},
                 {.status = 207,
                  .headers = {{"Content-Type", "application/xml; charset=utf-8"}},
                  .body = std::string(kMultistatusHead) +
                          R"(<!DOCTYPE d:multistatus [<!ENTITY big "boom">]><d:multistatus xmlns:d="DAV:">)"
                          R"(<d:response><d:href>/dav/home/user/work/</d:href><d:propstat><d:prop><d:displayname>)"
                          R"(&big;</d:displayname></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>)"
                          R"(</d:response></d:multistatus>)",
                  .times = 0}});
  out.push_back({"home listing nested a million levels deep",
                 {.method = "PROPFIND", .path = home},
                 {.status = 207,
                  .headers = {{"Content-Type", "application/xml; charset=utf-8"}},
                  .body = deep_listing(1'000'000),
                  .times = 0}});
  out.push_back({"REPORT larger than the program reads",
                 {.method = "REPORT", .path = work},
                 {.status = 207,
                  .headers = {{"Content-Type", "application/xml; charset=utf-8"}},
                  .body = std::string(kMultistatusHead) + R"(<d:multistatus xmlns:d="DAV:"><!--)",
                  .body_size = 80u << 20,
                  .body_tail = "--></d:multistatus>",
                  .times = 0}});
  out.push_back({"REPORT whose event has a 50 MB DESCRIPTION",
                 {.method = "REPORT", .path = work},
                 {.status = 207,
                  .headers = {{"Content-Type", "application/xml; charset=utf-8"}},
                  .body = std::string(kMultistatusHead) +
                          R"(<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:response>)"
                          R"(<d:href>/dav/home/user/work/kept.ics</d:href><d:propstat><d:prop><d:getetag>"9"</d:getetag>)"
                          "<c:calendar-data>BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:kept\r\n"
                          "DTSTART:20270105T090000Z\r\nSUMMARY:Kept\r\nDESCRIPTION:",
                  .body_size = 50u << 20,
                  .body_tail = "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n</c:calendar-data></d:prop>"
                               "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>",
                  .times = 0}});
  // Refusals told by their status alone: the body says something else.
  out.push_back({"home listing refused with 403",
                 {.method = "PROPFIND", .path = home},
                 {.status = 403, .body = "401 Unauthorized", .times = 0},
                 403});
  out.push_back({"every REPORT refused with 403",
                 {.method = "REPORT", .path = work},
                 {.status = 403, .body = "no", .times = 0},
                 403});
  out.push_back({"every REPORT failing with 503",
                 {.method = "REPORT", .path = work},
                 {.status = 503, .body = "403 Forbidden", .times = 0},
                 0});
  return out;
}

// The "status" of the pull failure told for the account, or -1 when none was told.
int told_pull_status(const Process& events) {
  for (const auto& line : event_lines(events)) {
    if (line.value("event", "") != "db:calendar_sync_failed") continue;
    const auto& payload = line["payload"];
    if (payload.value("op", "") == "pull") return payload.value("status", -1);
  }
  return -1;
}

TEST_P(RefusedPull, IsAnsweredAsTheFailureItIsAndKeepsTheStoredEvents) {
  const Refusal refusal = refusals().at(static_cast<std::size_t>(GetParam()));
  SCOPED_TRACE(refusal.name);
  sign_in();
  seed(Json::array({{{"name", "kept.ics"}, {"data", one_event("kept", "Kept")}}}));
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  auto first = sync();
  ASSERT_EQ(first.code, 0) << first.value.dump();
  ASSERT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'kept' AND calendar_id = '" + calendar + "'"), "1");
  const std::string ctag = q("SELECT COALESCE(ctag, '') FROM calendars WHERE id = '" + calendar + "'");

  // The server changes (so the ctag gate lets the pull through) and then refuses to be read.
  seed(Json::array({{{"name", "kept.ics"}, {"data", one_event("kept", "Kept")}},
                    {{"name", "new.ics"}, {"data", one_event("new", "New")}}}));
  fake.script(refusal.where, {refusal.answer});
  auto refused = sync();
  EXPECT_NE(refused.code, 0) << "a pull that read nothing answered " << refused.value.dump();
  EXPECT_EQ(refused.value.value("code", ""), "NETWORK") << refused.value.dump();
  EXPECT_TRUE(refused.value.value("message", "").starts_with("error.network.")) << refused.value.dump();
  EXPECT_TRUE(eventually([&] { return told_pull_status(*events) != -1; }, 10s)) << event_lines();
  EXPECT_EQ(told_pull_status(*events), refusal.told_status) << event_lines();

  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'kept' AND deleted = 0"), "1") << "the stored event stays";
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'new'"), "0");
  EXPECT_EQ(q("SELECT COALESCE(ctag, '') FROM calendars WHERE id = '" + calendar + "'"), ctag)
      << "the calendar counts as synced up to a state it never read";

  // Once the server answers again, the same command pulls what it missed.
  fake.clear_scripts();
  auto healed = sync();
  ASSERT_EQ(healed.code, 0) << healed.value.dump();
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid IN ('kept', 'new') AND deleted = 0"), "2");
}

INSTANTIATE_TEST_SUITE_P(EachRefusal, RefusedPull, ::testing::Range(0, 7));

// The "status" of the contact pull failure told for the account, or -1 when none was told.
int told_book_pull_status(const Process& events, const std::string& account) {
  for (const auto& line : event_lines(events)) {
    if (line.value("event", "") != "db:contact_sync_failed") continue;
    const auto& payload = line["payload"];
    if (payload.value("op", "") == "pull" && payload.value("contact_id", "") == account)
      return payload.value("status", -1);
  }
  return -1;
}

std::string card(const std::string& uid, const std::string& name) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + name + "\r\nN:" + name + ";;;;\r\nEND:VCARD\r\n";
}

// `sync_contacts_cmd` against an address book whose every read is refused: the failure answered, told to the page
// with the refusal's status when it is for good (0 for a server error), and the stored card kept.
class RefusedBookPull : public FakeDavProgram {};

TEST_F(RefusedBookPull, IsToldWithTheRefusalsStatusAndKeepsTheStoredCards) {
  sign_in(true);
  const auto seed_book = [&](const Json& cards) {
    fake.control("POST", "/__fake/dav/cards/seed",
                 {{"books", {{{"name", "book"}, {"displayname", "Book"}, {"cards", cards}}}}});
  };
  const auto sync_contacts = [&] { return call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}}); };
  seed_book(Json::array({{{"name", "kept.vcf"}, {"data", card("kept", "Kept")}}}));
  ASSERT_TRUE(eventually([&] {
    (void)sync_contacts();
    return !book_id().empty();
  }, 30s)) << call(*sandbox, "list_address_books_cmd", {{"accountId", account_id}}).value.dump();
  ASSERT_EQ(call(*sandbox, "set_address_book_sync_cmd", {{"bookId", book_id()}, {"enabled", true}}).code, 0);
  ASSERT_EQ(sync_contacts().code, 0);
  ASSERT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE uid = 'kept' AND deleted = 0"), "1");

  const struct {
    int status, told;
  } cases[] = {{403, 403}, {503, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The book changes (so the version gate lets the pull through) and every read of it is refused.
    seed_book(Json::array({{{"name", "kept.vcf"}, {"data", card("kept", "Kept")}},
                           {{"name", "new.vcf"}, {"data", card("new-" + std::to_string(c.status), "New")}}}));
    fake.script(FakeMatch{.method = "REPORT", .path = "/dav/cards/user/book/"},
                {{.status = c.status, .body = std::string("401 Unauthorized"), .times = 0}});
    auto refused = sync_contacts();
    EXPECT_NE(refused.code, 0) << "a pull that read nothing answered " << refused.value.dump();
    EXPECT_EQ(refused.value.value("code", ""), "NETWORK") << refused.value.dump();
    EXPECT_TRUE(eventually([&] { return told_book_pull_status(*events, account_id) != -1; }, 10s)) << event_lines();
    EXPECT_EQ(told_book_pull_status(*events, account_id), c.told) << event_lines();
    EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE uid = 'kept' AND deleted = 0"), "1");
    fake.clear_scripts();
    // A fresh listener hears only what the next case tells.
    events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
    ASSERT_TRUE(wait_for_subscription(*sandbox, *events)) << events->err();
  }
  // Once the server answers again the same command pulls what it missed.
  ASSERT_EQ(sync_contacts().code, 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE uid = 'new-503' AND deleted = 0"), "1");
}

}  // namespace
}  // namespace brimlet::testing
