// Mailboxes and the ids that tie a message into its thread.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "mail/compose/address.h"

namespace brimlet::mail::compose {
namespace {

TEST(ComposeAddress, ParseMailboxKeepsTheAddressAsWrittenAndOnlyANonBlankName) {
  EXPECT_EQ(parse_mailbox({"a@x.test", "   "}), (Mailbox{std::nullopt, "a@x.test"}));
  EXPECT_EQ(parse_mailbox({"a@x.test", " Ann "}), (Mailbox{" Ann ", "a@x.test"}));
  // The ideographic space counts as blank too, so such a name is dropped. A name with real text
  // keeps its outer spaces, as " Ann " shows.
  EXPECT_EQ(parse_mailbox({"a@x.test", "\u3000"}), (Mailbox{std::nullopt, "a@x.test"}));
  struct Case {
    const char* email;
    const char* reason;  // empty: accepted
  } cases[] = {
      {"first.last+tag@sub.example.org", ""},
      {"\"quoted local\"@x.test", ""},
      {"user@[192.0.2.1]", ""},
      {"\xec\x9d\xb4\xeb\xa9\x94\xec\x9d\xbc@\xed\x95\x9c\xea\xb5\xad.kr", ""},
      {"no-at-sign", "Missing domain or user"},
      {"@x.test", "Invalid email user"},
      {"a..b@x.test", "Invalid email user"},
      {".a@x.test", "Invalid email user"},
      {"a@b@x.test", "Invalid email user"},
      {"a b@x.test", "Invalid email user"},
      {"a@", "Invalid email domain"},
      {"a@-x.test", "Invalid email domain"},
      {"a@x..test", "Invalid email domain"},
      {"a@x.test>", "Invalid email domain"},
      {" a@x.test", "Invalid email user"},
  };
  for (const auto& c : cases) {
    auto r = parse_mailbox({c.email, std::nullopt});
    if (*c.reason == '\0') {
      EXPECT_TRUE(r) << c.email << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.email;
      // The full text is fixed: an error key, the address as given, then the reason.
      EXPECT_EQ(r.error(), std::string("error.mail.compose_failed: addr ") + c.email + " " + c.reason);
    }
  }
}

TEST(ComposeAddress, ReplyToTextIsABareAddressOrANameWithOne) {
  // Unlike `parse_mailbox`, this form removes spaces around the address. Its errors carry the bare
  // reason without key or address.
  EXPECT_EQ(parse_mailbox_text("  r@x.test "), (Mailbox{std::nullopt, "r@x.test"}));
  EXPECT_EQ(parse_mailbox_text("\"Help Desk\" <help@x.test>"), (Mailbox{"Help Desk", "help@x.test"}));
  EXPECT_EQ(parse_mailbox_text("just some words").error(), "Missing domain or user");
}

TEST(ComposeAddress, GeneratedMessageIdsAreRandomUuidsAtTheSendersDomain) {
  // The fixed 4 and the `[89ab]` are the version and variant marks of a random UUID. The last
  // group catches the domain; the id has no angle brackets.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}@(.*)");
  // The domain is what follows the last `@`, trimmed but with its case kept. Without one, or with
  // just blanks, `localhost` stands in.
  std::pair<const char*, const char*> cases[] = {
      {"a@Example.ORG ", "Example.ORG"}, {"no-at", "localhost"}, {"a@   ", "localhost"}, {"a@b@c.test", "c.test"}};
  std::set<std::string> seen;
  for (auto [from, domain] : cases) {
    auto id = generate_message_id(from);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, uuid)) << id;
    EXPECT_EQ(m[1], domain);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST(ComposeAddress, ReferencesForTheBackendKeepTokensDropRepeatsAndCapAtFifty) {
  EXPECT_EQ(references_for_api(std::nullopt), std::nullopt);
  EXPECT_EQ(references_for_api("  <> \t "), std::nullopt);
  // The bare `A@x` equals `<A@x>` once bracketed, so it is a repeat. Letter case is kept.
  EXPECT_EQ(references_for_api("<A@x> A@x\n<B@x>"), (std::vector<std::string>{"<A@x>", "<B@x>"}));
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "<id" + std::to_string(i) + "@x> ";
  auto kept = references_for_api(sixty);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 50u);
  EXPECT_EQ(kept->front(), "<id0@x>");
  // Over the limit, the first id stays as the root of the thread and the newest 49 follow: 1 +
  // (`id11` to `id59`) = 50. The ten ids from `id1` to `id10` are dropped.
  EXPECT_EQ(kept->at(1), "<id11@x>");
  EXPECT_EQ(kept->back(), "<id59@x>");
}

}  // namespace
}  // namespace brimlet::mail::compose
