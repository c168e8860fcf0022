// What leaves in a crash report: the before-send and before-breadcrumb hooks against events carrying addresses,
// credentials, the host's name and full module paths wherever the protocol lets them hide.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crash_reporting/scrub.h"

namespace brimlet::crash_reporting {
namespace {

using nlohmann::json;

TEST(CrashScrub, ValuesAreScrubbedToAnyDepthWithNamesAndNumbersKept) {
  struct Case {
    const char* name;
    json input;
    json expected;
  };
  const Case cases[] = {
      {"plain string", "mail kim@corp.example failed", "mail k***@corp.example failed"},
      {"untouched string", "nothing here", "nothing here"},
      {"bearer", "Authorization: Bearer abc.def.ghi", "Authorization: Bearer <REDACTED>"},
      {"numbers, booleans, null", json{{"n", 3}, {"b", true}, {"z", nullptr}}, json{{"n", 3}, {"b", true}, {"z", nullptr}}},
      {"three levels deep",
       json{{"a", {{"b", {{"c", "to x@y.example"}, {"count", 7}}}}}},
       json{{"a", {{"b", {{"c", "to x***@y.example"}, {"count", 7}}}}}}},
      {"member names stay even when they look like addresses",
       json{{"x@y.example", "x@y.example"}}, json{{"x@y.example", "x***@y.example"}}},
      {"arrays of objects", json::array({json{{"to", "a@b.example"}}, "Bearer zzz"}),
       json::array({json{{"to", "a***@b.example"}}, "Bearer <REDACTED>"})},
  };
  for (const auto& c : cases) {
    // scrub_value works in place and the table is const, so each row is scrubbed in a copy.
    json value = c.input;
    scrub_value(value);
    EXPECT_EQ(value, c.expected) << c.name;
  }
}

TEST(CrashScrub, BreadcrumbMessageAndDataAreScrubbedOtherMembersKept) {
  // Puts an address into the message, into category and into data, and a credential one level
  // further down, to show which members are walked and how deep.
  json crumb = {{"message", "GET https://x/?access_token=secret for a@b.example"},
                {"category", "a@b.example"},
                {"data", {{"to", "c@d.example"}, {"nested", {{"auth", "Bearer qqq"}}}, {"n", 2}}}};
  scrub_breadcrumb(crumb);
  // Asks only that the address is gone, which leaves the exact form of the rewritten message open.
  EXPECT_EQ(crumb["message"].get<std::string>().find("a@b.example"), std::string::npos);
  EXPECT_EQ(crumb["category"], "a@b.example");  // not a free-text field
  EXPECT_EQ(crumb["data"]["to"], "c***@d.example");
  EXPECT_EQ(crumb["data"]["nested"]["auth"], "Bearer <REDACTED>");
  EXPECT_EQ(crumb["data"]["n"], 2);
}

TEST(CrashScrub, HostileEventLeavesNoAddressCredentialHostNameOrPath) {
  // Plants an address, a credential, a host name or a path in the places an event can carry them,
  // including a list of log parameters that holds an object, and an extra value three levels down.
  // Each planted person has a different name, so a failure shows which place leaked.
  json event = {
      {"event_id", "00112233445566778899aabbccddeeff"},
      {"server_name", "alice-laptop"},
      {"message", {{"formatted", "send failed for alice@home.example"}}},
      {"logentry", {{"message", "login %s"}, {"params", json::array({"bob@work.example", json{{"k", "Bearer t0k"}}})}}},
      {"exception",
       {{"values", json::array({json{{"type", "std::runtime_error"},
                                     {"value", "token=Bearer abc for carol@x.example"},
                                     {"stacktrace",
                                      {{"frames", json::array({json{{"instruction_addr", "0x10"},
                                                                    {"package", "/home/alice/.local/lib/libx.so"},
                                                                    {"abs_path", "/home/alice/src/a.cpp"}}})}}}}})}}},
      {"breadcrumbs", {{"values", json::array({json{{"message", "to dave@y.example"}}})}}},
      {"extra", {{"who", "erin@z.example"}, {"deep", {{"deeper", {{"deepest", "Bearer sss"}}}}}, {"n", 5}}},
      {"tags", {{"window_label", "compose-frank@q.example"}}},
      {"contexts", {{"device", {{"name", "alice-laptop"}, {"arch", "x86_64"}}},
                    {"os", {{"name", "Linux"}, {"hostname", "alice-laptop"}, {"version", "6.1.0"}}}}},
  };
  scrub_event(event);
  // Searches the event as one text, so a value that survives is found wherever it sits, even under
  // a member that no check below names.
  const std::string text = event.dump();
  EXPECT_FALSE(event.contains("server_name"));
  // The host's name was planted three times: as server_name, as the device's name and as the
  // system's hostname.
  EXPECT_EQ(text.find("alice-laptop"), std::string::npos) << text;
  EXPECT_EQ(text.find("/home/alice"), std::string::npos) << text;
  // Each piece spans the @ or holds part of a credential, so a masked address passes:
  // a***@home.example does not contain "alice@home".
  for (const char* secret : {"alice@home", "bob@work", "carol@x", "dave@y", "erin@z", "t0k", "Bearer abc", "sss"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  // Module and source paths are cut to their last segment instead of being removed, so a frame
  // still names its module.
  EXPECT_EQ(event["exception"]["values"][0]["stacktrace"]["frames"][0]["package"], "libx.so");
  EXPECT_EQ(event["exception"]["values"][0]["stacktrace"]["frames"][0]["abs_path"], "a.cpp");
  EXPECT_EQ(event["extra"]["n"], 5);
  // A member called name is kept here although the device's name has to go, so the rule depends on
  // which context it stands in.
  EXPECT_EQ(event["contexts"]["os"]["name"], "Linux");
  EXPECT_EQ(event["contexts"]["device"]["arch"], "x86_64");
  // A tag value is sent as it is.
  EXPECT_EQ(event["tags"]["window_label"], "compose-frank@q.example");
  EXPECT_EQ(event["event_id"], "00112233445566778899aabbccddeeff");
}

TEST(CrashScrub, MalformedEventsAreLeftAloneWithoutThrowing) {
  // Three events that are not objects at all, and one object whose members have the wrong types,
  // such as a number for breadcrumbs and a string for the os context. The JSON library throws when
  // a value is used as a type it does not have, so each step into an event needs a type check
  // first.
  for (json event : {json(nullptr), json("text"), json::array({1, 2}),
                     json{{"exception", "not an object"}, {"breadcrumbs", 3}, {"extra", json::array()},
                          {"logentry", "x"}, {"contexts", {{"os", "Linux"}}}}}) {
    json before = event;
    EXPECT_NO_THROW(scrub_event(event));
    // Only events that are not objects have to come back unchanged. For the malformed object it is
    // enough that nothing is thrown.
    if (!before.is_object()) {
      EXPECT_EQ(event, before);
    }
  }
}

TEST(CrashScrub, BareFileNames) {
  // Both kinds of slash separate folders, whatever the platform. A name without a slash comes back
  // as it is, and a path ending in one, such as "/", gives an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/lib/x86_64-linux-gnu/libc.so.6", "libc.so.6"}, {"brimlet", "brimlet"},
      {"/home/u/build/brimlet", "brimlet"}, {"C:\\Users\\u\\x.dll", "x.dll"}, {"", ""}, {"/", ""}};
  for (const auto& [path, name] : cases) EXPECT_EQ(bare_file_name(path), name) << path;
}

}  // namespace
}  // namespace brimlet::crash_reporting
