// An edit of an event while a pull takes another client's copy of it, the pull landing between the edit's reads of
// the row and its save (a fixed schedule, over the peers' Radicale): the edit goes out on the other client's copy,
// under its ETag, with what the edit is not about (their CLASS, STATUS, alarms and SEQUENCE) as they wrote it. Built
// on the older copy, it was either sent under their ETag with our older values (the server took it, 201) or sent
// under our old ETag and refused 412, a conflict told for an edit that merges.
#include "event_commands_fixture.h"

namespace brimlet::commands {
namespace {

class EditBehindPull : public EventCommands {};

TEST_F(EditBehindPull, AnEditGoesOutOnTheCopyAPullTookWhileItReadTheRow) {
  const auto id = create(timed("Planning"));
  ASSERT_TRUE(pushed(id));
  const std::string url = resource_url(id);
  take_an_earlier_edit_of_theirs(cal, url, "END:VEVENT");
  if (HasFatalFailure()) return;
  std::string theirs = server_text(id);
  ASSERT_NE(theirs.find("SEQUENCE:0\r\n"), std::string::npos) << theirs;
  ASSERT_NE(theirs.find("STATUS:CONFIRMED\r\n"), std::string::npos) << theirs;
  ASSERT_EQ(count_of(theirs, "BEGIN:VALARM"), 2u) << theirs;
  theirs.replace(theirs.find("SEQUENCE:0\r\n"), 12, "SEQUENCE:3\r\nCLASS:PRIVATE\r\n");
  theirs.replace(theirs.find("STATUS:CONFIRMED\r\n"), 18, "STATUS:TENTATIVE\r\n");
  theirs.insert(theirs.find("END:VEVENT"),
                "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Theirs\r\nTRIGGER:-PT2H\r\nEND:VALARM\r\n");
  const std::string their_etag = write_as_another_client(url, theirs);
  ASSERT_FALSE(their_etag.empty());

  // The user retitles the event; the request leaves the alarms, the class and the sequence as stored.
  auto edit = timed("Planning (room 2)");
  edit.erase("calendar_id");
  edit.erase("alarms");
  edit["event_id"] = id;
  expect_edit_sent_under(their_etag, cal, "events", id, "update_event", {{"accountId", account_id}, {"request", edit}});
  if (HasFatalFailure()) return;
  const std::string text = server_text(id);
  EXPECT_NE(text.find("SUMMARY:Planning (room 2)"), std::string::npos) << text;
  for (const char* kept : {"CLASS:PRIVATE", "STATUS:TENTATIVE", "SEQUENCE:3"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept << " in\n" << text;
  EXPECT_EQ(count_of(text, "BEGIN:VALARM"), 3u) << text;
  auto got = call("get_event", {{"eventId", id}});
  ASSERT_TRUE(got) << got.error().value.dump();
  std::vector<std::int64_t> alarms;
  for (const auto& a : (*got)["alarms"]) alarms.push_back(a.get<std::int64_t>());
  std::sort(alarms.begin(), alarms.end());
  EXPECT_EQ(alarms, (std::vector<std::int64_t>{-7200, -900, 0})) << got->dump();
  EXPECT_EQ(q("SELECT summary || ' ' || classification || ' ' || sequence FROM events WHERE id = '" + id + "'"),
            "Planning (room 2) PRIVATE 3");
}

}  // namespace
}  // namespace brimlet::commands
