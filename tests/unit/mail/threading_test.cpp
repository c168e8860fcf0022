// Threading rules as tables: subject keys, reference candidates, and whole conversations saved message by message.
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mail/storage/common.h"
#include "mail/storage/save.h"
#include "mail/storage/threading.h"
#include "mail/thread_subject.h"
#include "mail_fixture.h"

namespace brimlet::mail::storage {
namespace {

using std::nullopt;

// Any leading word up to a colon goes, not just known reply prefixes, which is why "10:30 meeting"
// becomes "30meeting". An unclosed bracket takes the text after it and a stray closing one the
// text before it: "Hello [wip" gives "hello", "wip] Done" gives "done".
TEST(ThreadSubject, NormalisesAsTheExamplesShow) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"Re: [proj] Weekly Sync", "weeklysync"},
      {"RE: FW: Budget", "budget"},
      {"Fwd:Re:hello", "hello"},
      {"[a [b] c] d", "d"},
      {"10:30 meeting", "30meeting"},
      {"Hello [wip", "hello"},
      {"Re: ", ""},
      {nullopt, ""},
      {"RE: [list] Budget", "budget"},
      {"Budget 2", "budget2"},
      {"AW: Ärger\u00A0ÜBER Straße", "ärgerüberstraße"},
      {"wip] Done", "done"},
      {"Sv:\tΣΟΦΙΑ", "σοφια"},
      {"Re:\u2003wide", "\u2003wide"},  // only the no-break space among Unicode spaces goes
  };
  for (const auto& [subject, expected] : cases)
    EXPECT_EQ(thread_subject::normalize_thread_subject(subject), expected) << subject.value_or("<none>");
}

// Subjects without brackets skip the pattern engine; this holds that shortcut to the patterns' own result.
std::string normalised_by_patterns(std::string text) {
  using thread_subject::Pattern;
  // Each call deletes one match, so the loop runs until none is left. That also resolves nesting
  // and text that becomes a match when its neighbour goes. Brackets are removed first, then colon
  // words, and whitespace last, while it can still separate words for the step before.
  while (thread_subject::replace_one(text, Pattern::bracket)) {
  }
  while (thread_subject::replace_one(text, Pattern::relike_token)) {
  }
  while (thread_subject::replace_one(text, Pattern::whitespace)) {
  }
  // The conversion to UTF-16 turns invalid bytes into replacement characters. The shortcut has to
  // give the same result for broken input, which two of the subjects below check.
  auto u = icu::UnicodeString::fromUTF8(text);
  // The root locale keeps the key independent of the machine's language; Turkish rules, for
  // example, would lower "I" to a dotless letter and split threads.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

TEST(ThreadSubject, BracketFreeSubjectsMatchThePatterns) {
  // No subject here has a bracket, so all of them take the shortcut. The list leans on places
  // where hand-written scanning could drift from the patterns: an empty word before a colon, form
  // feeds and carriage returns, no-break spaces, and cut or invalid UTF-8.
  const std::string subjects[] = {
      "Hello World", "Re: Re:  Hello", ":leading colon", "a:", " \t Re:\tFwd: x", "\rRe: kept",
      "Re:\fx: y", "10:30 meeting", "Re:Re:Re:", "no colon here", "Re: \xC2\xA0nbsp\xC2\xA0inside",
      "AW: \xC3\x84rger \xC3\x9C", "\xCE\xA3\xCE\x9F:\xCE\xA6 \xCE\x99\xCE\x91", "\xED\x9A\x8C\xEC\x9D\x98: \xEC\x9D\xBC\xEC\xA0\x95",
      "bad \xFF byte: x", "Re: trunc \xC3", "  ", "Re:\n next line", "x:y:z w:v",
  };
  for (const auto& subject : subjects)
    EXPECT_EQ(thread_subject::normalize_thread_subject(subject), normalised_by_patterns(subject)) << subject;
}

TEST(ThreadSubject, ReplaceOneDeletesTheLeftmostMatchOnly) {
  std::string text = "[a] x [b]";
  EXPECT_TRUE(thread_subject::replace_one(text, thread_subject::Pattern::bracket));
  EXPECT_EQ(text, " x [b]");
  std::string none = "plain";
  // The false result matters as much as the deletion, since it is what ends the loops in
  // `normalised_by_patterns`.
  EXPECT_FALSE(thread_subject::replace_one(none, thread_subject::Pattern::relike_token));
}

TEST(ReferenceCandidates, InReplyToFirstThenNewestTwentyReferences) {
  // In-Reply-To leads as the closest parent. The references are then read from the end, newest
  // first: `<c>`, then `<p>`, which is already there, then `<b>` and `<a>`. Tabs and line breaks
  // separate ids just as spaces do.
  EXPECT_EQ(collect_reference_candidates("<p>", "<a> <b>\t<p>\n<c>"),
            (std::vector<std::string>{"<p>", "<c>", "<b>", "<a>"}));
  EXPECT_TRUE(collect_reference_candidates("", nullopt).empty());
  std::string refs;
  for (int i = 1; i <= 25; ++i) refs += "<r" + std::to_string(i) + "> ";
  auto c = collect_reference_candidates(nullopt, refs);
  // Of 25 references the last twenty count, `<r25>` down to `<r6>`; `<r5>` and older are dropped.
  ASSERT_EQ(c.size(), 20u);
  EXPECT_EQ(c.front(), "<r25>");
  EXPECT_EQ(c.back(), "<r6>");
  // A repeat counts towards the twenty but is not added twice.
  auto repeated = collect_reference_candidates(nullopt, "<x> <y> <y>");
  EXPECT_EQ(repeated, (std::vector<std::string>{"<y>", "<x>"}));
}

// One message of a rule case. The label names it in the expected groups and is not stored. Id
// fields can be missing or empty, and both forms are used below.
struct Mail {
  std::string label;
  std::optional<std::string> message_id, in_reply_to, references_, subject;
  std::string date;
  std::string account = "acc";
  std::string folder = "inbox";
};

struct ThreadCase {
  const char* name;
  std::vector<Mail> mails;
  // Each label of `mails` has to appear in one group, because the test looks it up there with
  // `at`.
  std::vector<std::vector<std::string>> groups;  // labels that share a thread; different groups never do
};

// Puts `<p1@x>` in front of twenty other ids, so that counted from the end it is the 21st and
// falls just outside the limit.
std::string refs_with_parent_21st() {
  std::string refs = "<p1@x>";
  for (int i = 0; i < 20; ++i) refs += " <other" + std::to_string(i) + "@x>";
  return refs;
}

// The order of the mails is the order of saving, which decides what each can link to; the dates
// merely tell which is oldest. In the case of two replies before their parent, `r1` waits in one
// thread, `r2` and `r2b` in another. Then `p` arrives: `r1` names its id and it names `<r2@x>`, so
// saving it joins both threads. Where subjects differ, as in Invoice and Holiday, the link to
// `<p@x>` is not enough.
const ThreadCase kCases[] = {
    {"same Message-ID joins whatever the subject",
     {{"a", "<a@x>", nullopt, nullopt, "Hello", "2024-01-01T00:00:00Z"},
      {"a2", "<a@x>", nullopt, nullopt, "Completely else", "2024-01-02T00:00:00Z", "acc", "archive"}},
     {{"a", "a2"}}},
    {"reply joins through In-Reply-To; changed topic starts anew",
     {{"p", "<p@x>", nullopt, nullopt, "Hello", "2024-01-01T00:00:00Z"},
      {"r", "<r@x>", "<p@x>", "<p@x>", "Re: Hello", "2024-01-02T00:00:00Z"},
      {"t", "<t@x>", "<p@x>", "<p@x>", "Lunch plans", "2024-01-03T00:00:00Z"}},
     {{"p", "r"}, {"t"}}},
    {"reply before its parent",
     {{"r", "<r@x>", "<p@x>", "<p@x>", "Re: Plan", "2024-01-02T00:00:00Z"},
      {"p", "<p@x>", nullopt, nullopt, "Plan", "2024-01-01T00:00:00Z"}},
     {{"r", "p"}}},
    {"siblings of a parent never stored",
     {{"s1", "<s1@x>", "<gone@x>", "<gone@x>", "Re: Trip", "2024-01-02T00:00:00Z"},
      {"s2", "<s2@x>", "<gone@x>", "<gone@x>", "RE: [team] trip", "2024-01-03T00:00:00Z"}},
     {{"s1", "s2"}}},
    {"two stored threads named by one message merge under the oldest",
     {{"p1", "<p1@x>", nullopt, nullopt, "Budget", "2024-01-01T00:00:00Z"},
      {"p2", "<p2@x>", nullopt, nullopt, "Budget", "2023-12-01T00:00:00Z"},
      {"n", "<n@x>", "<p1@x>", "<p2@x> <p1@x>", "Re: Budget", "2024-01-05T00:00:00Z"}},
     {{"p1", "p2", "n"}}},
    {"two replies then their parent with the same subject join",
     {{"r1", "<r1@x>", "<p@x>", nullopt, "Re: Q", "2024-01-03T00:00:00Z"},
      {"r2", "<r2@x>", nullopt, nullopt, "Re: Q", "2024-01-02T00:00:00Z"},
      {"r2b", "<r2b@x>", "<r2@x>", nullopt, "Re: Q", "2024-01-04T00:00:00Z"},
      {"p", "<p@x>", nullopt, "<r2@x>", "Q", "2024-01-01T00:00:00Z"}},
     {{"r1", "r2", "r2b", "p"}}},
    {"a thread whose subjects differ is never joined through links",
     {{"p", "<p@x>", nullopt, nullopt, "Invoice", "2024-01-01T00:00:00Z"},
      {"c", "<c@x>", "<p@x>", nullopt, "Holiday", "2024-01-02T00:00:00Z"},
      {"s", "<s@x>", "<p@x>", nullopt, "Re: Holiday", "2024-01-03T00:00:00Z"}},
     {{"p"}, {"c", "s"}}},
    {"ids before the newest twenty are not links",
     {{"p", "<p1@x>", nullopt, nullopt, "Deep", "2024-01-01T00:00:00Z"},
      {"n", "<n@x>", nullopt, refs_with_parent_21st(), "Re: Deep", "2024-01-02T00:00:00Z"}},
     {{"p"}, {"n"}}},
    {"a bare Re: matches a thread without subject",
     {{"p", "<p@x>", nullopt, nullopt, nullopt, "2024-01-01T00:00:00Z"},
      {"r", "<r@x>", "<p@x>", nullopt, "Re:", "2024-01-02T00:00:00Z"}},
     {{"p", "r"}}},
    {"accounts never share a thread link",
     {{"p", "<p@x>", nullopt, nullopt, "Hello", "2024-01-01T00:00:00Z"},
      {"o", "<o@x>", "<p@x>", nullopt, "Re: Hello", "2024-01-02T00:00:00Z", "other", "oinbox"}},
     {{"p"}, {"o"}}},
    {"messages without Message-ID stay apart",
     {{"x", nullopt, nullopt, nullopt, "Note", "2024-01-01T00:00:00Z"},
      {"y", "", nullopt, nullopt, "Note", "2024-01-02T00:00:00Z"},
      {"z", "", nullopt, nullopt, "Note", "2024-01-03T00:00:00Z"}},
     {{"x"}, {"y"}, {"z"}}},
};

// Drives the rules through the real save, so threads come from the stored state at each step and
// not from a view of the whole list.
class Threading : public test::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    // The second account needs a folder of its own: the case about accounts saves the same kind of
    // reply there and expects no link.
    add_folder("oinbox", "other", "INBOX", "inbox");
  }
  // Saves the mails in order; returns label -> (row id, thread id).
  std::map<std::string, std::pair<std::string, std::string>> save_all(const std::vector<Mail>& mails) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    // One counter for all folders, so no folder and UID pair occurs twice in a case. A repeat
    // would be taken for the message already saved.
    std::int64_t uid = 1;
    for (const auto& m : mails) {
      SyncedMessageHeader h;
      h.account_id = m.account;
      h.folder_id = m.folder;
      h.uid = uid++;
      h.message_id = m.message_id;
      h.in_reply_to = m.in_reply_to;
      h.references_ = m.references_;
      h.subject = m.subject;
      h.date = m.date;
      auto saved = in_tx([&](db::Connection& c) { return save_message_in_conn(c, h, true); });
      EXPECT_TRUE(saved) << (saved ? "" : saved.error());
      out[m.label] = {saved->message_id, ""};
    }
    // Threads are read after the last save, since a later message can move earlier ones. Read
    // inside the loop, `p2` in the merge case would still show the thread it had before `n`
    // arrived.
    for (auto& [label, ids] : out) ids.second = q("SELECT thread_id FROM messages WHERE id = '" + ids.first + "'");
    return out;
  }
};

TEST_F(Threading, RulesTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Ids such as `<p@x>` and UIDs from 1 recur from case to case, so a leftover message could
    // link to, or be taken for, one of the next case.
    test::exec(pool, "DELETE FROM messages");
    auto saved = save_all(c.mails);
    std::map<std::string, std::size_t> group_of;
    for (std::size_t g = 0; g < c.groups.size(); ++g)
      for (const auto& label : c.groups[g]) group_of[label] = g;
    for (const auto& [a, ida] : saved)
      for (const auto& [b, idb] : saved) {
        // Skips a message paired with itself and the mirrored half, so each pair is compared once.
        if (a >= b) continue;
        bool same = group_of.at(a) == group_of.at(b);
        // Checks both directions: messages of one group must share a thread, and those of
        // different groups must not, so a merge of too much fails as well.
        EXPECT_EQ(ida.second == idb.second, same) << a << " / " << b;
      }
  }
}

TEST_F(Threading, ThreadIdsAreTheOldestMessagesIdOrTheRowId) {
  // `x` has no Message-ID and uses its row id. `t` names a parent that was not stored and starts a
  // thread under its own id. `n` links the two Budget messages, and the merged thread takes the id
  // of `p1`, dated 1 January, although `p2` of 5 January was saved before it.
  auto saved = save_all({{"x", nullopt, nullopt, nullopt, "Note", "2024-01-01T00:00:00Z"},
                         {"t", "<t@x>", "<p@x>", nullopt, "Other topic", "2024-01-02T00:00:00Z"},
                         {"p2", "<p2@x>", nullopt, nullopt, "Budget", "2024-01-05T00:00:00Z"},
                         {"p1", "<p1@x>", nullopt, nullopt, "Budget", "2024-01-01T00:00:00Z"},
                         {"n", "<n@x>", "<p1@x>", "<p2@x> <p1@x>", "Re: Budget", "2024-01-06T00:00:00Z"}});
  EXPECT_EQ(saved["x"].second, saved["x"].first);
  EXPECT_EQ(saved["t"].second, "<t@x>");
  EXPECT_EQ(saved["n"].second, "<p1@x>");
  // The merge also rewrites the older row's thread, not just that of the message that caused it.
  EXPECT_EQ(saved["p2"].second, "<p1@x>");
}

TEST_F(Threading, ReferencesAreStoredOnceEach) {
  test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, created_at, updated_at) "
                   "VALUES ('m', 'acc', 't', 'c', 'u')");
  // The no-break space must separate ids. Read as part of one, it would give the entry `<b>` +
  // space + `<a>`, and the count below would become 3 after the second call.
  auto first = in_tx([](db::Connection& c) { return insert_message_references(c, "m", "<a> <b>\u00A0<a>  "); });
  ASSERT_TRUE(first);
  // Storing the same ids again, in another order, succeeds without adding rows, so a repeated save
  // does no harm.
  auto again = in_tx([](db::Connection& c) { return insert_message_references(c, "m", "<b> <a>"); });
  ASSERT_TRUE(again);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_references WHERE message_pk = 'm'"), 2);
}

TEST_F(Threading, SqlBuildersUseThePlaceholderList) {
  // Zero ids give an empty list rather than a lone question mark, so the number of placeholders
  // equals the number of values to bind.
  EXPECT_EQ(bind_placeholders(0), "");
  EXPECT_EQ(bind_placeholders(3), "?, ?, ?");
  EXPECT_NE(canonical_thread_sql(2).find("IN (?, ?)"), std::string::npos);
  EXPECT_NE(merge_threads_update_sql(1).find("IN (?)"), std::string::npos);
}

}  // namespace
}  // namespace brimlet::mail::storage
