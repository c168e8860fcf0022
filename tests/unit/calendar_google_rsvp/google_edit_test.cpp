// The Google answer's edit of the server copy, JSON in and JSON out: which entry is the user's, what it takes, and
// when the answer is refused.
#include <gtest/gtest.h>

#include "calendar/google_rsvp/attendee_edit.h"

namespace brimlet::calendar::google_rsvp {
namespace {

using nlohmann::json;

std::string edited(const json& event, const std::optional<std::string>& comment = std::nullopt) {
  auto body = answered_attendees_body(event, "me@x.test", "accepted", comment);
  if (!body) return body.error() == RsvpReject::Organizer ? "organizer" : "not attending";
  return body->dump();
}

TEST(GoogleAnswerEdit, OnlyTheOwnEntryTakesTheAnswer) {
  struct Case {
    const char* what;
    json event;
    std::optional<std::string> comment;
    // For a patched body this is compared as text, so it must be compact JSON with keys in
    // alphabetical order, the way nlohmann's json dumps an object: comment, email, responseStatus,
    // self.
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the entry marked self wins over an address match",
       json::parse(R"({"attendees":[{"email":"me@x.test"},{"email":"alias@x.test","self":true}]})"), std::nullopt,
       R"({"attendees":[{"email":"me@x.test"},{"email":"alias@x.test","responseStatus":"accepted","self":true}]})"},
      {"ASCII case ignored, first of two matches, comment trimmed",
       json::parse(R"({"attendees":[{"email":"ME@X.test"},{"email":"me@x.test"}]})"), std::string("  ok \n"),
       R"({"attendees":[{"comment":"ok","email":"ME@X.test","responseStatus":"accepted"},{"email":"me@x.test"}]})"},
      {"a blank comment keeps the one there",
       json::parse(R"({"attendees":[{"email":"me@x.test","comment":"old"}]})"), std::string("   "),
       R"({"attendees":[{"comment":"old","email":"me@x.test","responseStatus":"accepted"}]})"},
      {"blanks around the address do not match", json::parse(R"({"attendees":[{"email":" me@x.test"}]})"),
       std::nullopt, "not attending"},
      {"no attendee list", json::parse(R"({"summary":"x"})"), std::nullopt, "not attending"},
      {"an empty list", json::parse(R"({"attendees":[]})"), std::nullopt, "not attending"},
      {"the event's organizer is the user", json::parse(R"({"organizer":{"self":true},"attendees":[{"email":"me@x.test"}]})"),
       std::nullopt, "organizer"},
      {"the own entry says organizer", json::parse(R"({"attendees":[{"email":"me@x.test","organizer":true}]})"),
       std::nullopt, "organizer"},
      {"not an object", json::parse("[1]"), std::nullopt, "not attending"},
  };
  for (const auto& c : cases) EXPECT_EQ(edited(c.event, c.comment), c.expected) << c.what;
}

TEST(GoogleAnswerEdit, IfMatchAndRefusalErrors) {
  // The inner quotes belong to the ETag's value and stay in what If-Match sends: the result is
  // three characters long, quote, 3, quote.
  EXPECT_EQ(if_match_of(json::parse(R"({"etag":"\"3\""})")), "\"3\"");
  // An ETag that is a number counts as none at all, the same result as the missing key below.
  EXPECT_FALSE(if_match_of(json::parse(R"({"etag":3})")));
  EXPECT_FALSE(if_match_of(json::parse(R"({})")));
  const auto organizer = reject_to_ipc(RsvpReject::Organizer, "me@x.test");
  // The organizer's refusal carries the message about not being in the attendee list; only the
  // detail "organizer" marks the difference.
  EXPECT_EQ(organizer.message, "error.calendar.self_not_in_attendees");
  EXPECT_EQ(organizer.detail, "organizer");
  // For a user who isn't on the list, the detail is the address passed in.
  EXPECT_EQ(reject_to_ipc(RsvpReject::SelfNotInAttendees, "me@x.test").detail, "me@x.test");
  EXPECT_EQ(reject_to_ipc(RsvpReject::EventNotFound, "me@x.test").message, "error.calendar.event_not_found");
}

}  // namespace
}  // namespace brimlet::calendar::google_rsvp
