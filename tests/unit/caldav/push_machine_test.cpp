// The push machine's steps as tables, without sockets: what a 412 means once the server's copy is read back, and
// how the texts without an answer are kept.
#include "caldav/push_machine.h"

#include <gtest/gtest.h>

namespace brimlet::caldav::push_machine {
namespace {

using Kind = Judgement::Kind;
using Read = CopyRead::Kind;

std::string event(std::string_view summary) {
  return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:" + std::string(summary) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

TEST(PushMachineTest, WhatA412MeansOnceTheCopyIsRead) {
  const std::string sent = event("v3");
  const std::vector<std::string> unanswered{event("v1"), event("v2")};
  const auto readable = [](std::string_view text) { return text.find("END:VCALENDAR") != std::string_view::npos; };
  const std::optional<std::string> tag("\"s\"");
  const struct {
    const char* name;
    CopyRead read;
    Judgement expected;
  } cases[] = {
      {"the text being sent", {Read::whole, tag, sent}, {Kind::landed, tag, 0}},
      {"the text being sent, folded otherwise",
       {Read::whole, tag, "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:v\r\n 3\r\nUID:u\r\nEND:VEVENT\r\nEND:VCALENDAR"},
       {Kind::landed, tag, 0}},
      {"the older unanswered text", {Read::whole, tag, event("v1")}, {Kind::over_own, tag, 0}},
      {"the newer unanswered text", {Read::whole, tag, event("v2")}, {Kind::over_own, tag, 1}},
      {"another client's readable copy", {Read::whole, tag, event("theirs")}, {Kind::conflict, tag, 0}},
      {"another copy that cannot be read", {Read::whole, tag, "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\n"},
       {Kind::out_of_date, tag, 0}},
      {"our text without an ETag", {Read::whole, std::nullopt, event("v1")}, {Kind::undecided, std::nullopt, 0}},
      {"another copy without an ETag", {Read::whole, std::nullopt, event("theirs")}, {Kind::undecided, std::nullopt, 0}},
      {"a failed or cut read", {Read::failed, std::nullopt, {}}, {Kind::undecided, std::nullopt, 0}},
      {"nothing there", {Read::missing, std::nullopt, {}}, {Kind::gone, std::nullopt, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge_after_412(c.read, sent, unanswered, readable), c.expected);
  }
  // Without a way to read the copy, another one is taken as it comes: a conflict.
  EXPECT_EQ(judge_after_412({Read::whole, tag, "garbage"}, sent, unanswered, {}).kind, Kind::conflict);
}

TEST(PushMachineTest, TheUnansweredTextsOfOneResource) {
  using Texts = std::vector<std::string>;
  // Every text sent joins the ones before it, once; a second cut keeps both.
  EXPECT_EQ(with_sent({}, "a"), Texts{"a"});
  EXPECT_EQ(with_sent({"a"}, "b"), (Texts{"a", "b"}));
  EXPECT_EQ(with_sent({"a", "b"}, "a"), (Texts{"b", "a"}));
  // Bounded in total: the oldest goes first.
  Texts many;
  for (std::size_t i = 0; i < kUnansweredKept + 3; ++i) many = with_sent(many, std::to_string(i));
  ASSERT_EQ(many.size(), kUnansweredKept);
  EXPECT_EQ(many.front(), "3");
  EXPECT_EQ(many.back(), std::to_string(kUnansweredKept + 2));
}

TEST(PushMachineTest, AnInFlightMarkHoldsOnlyForTheProcessThatWroteIt) {
  EXPECT_TRUE(in_flight_mark_holds(59, false, 60));
  EXPECT_FALSE(in_flight_mark_holds(60, false, 60));
  EXPECT_FALSE(in_flight_mark_holds(1, true, 60));
  EXPECT_FALSE(in_flight_mark_holds(0, false, 0));
}

}  // namespace
}  // namespace brimlet::caldav::push_machine
