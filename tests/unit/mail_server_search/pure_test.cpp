// The server search's pure parts: the IMAP criteria and the command line that carries them, the search service's
// request and answer, the scope's statement, the scope argument and the event payloads' member order.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "mail/opensearch/map.h"
#include "mail/opensearch/models.h"
#include "mail/server_search/imap.h"
#include "mail/server_search/reporter.h"
#include "mail/server_search/request.h"
#include "mail/server_search/scope.h"

namespace brimlet {
namespace {

namespace ss = mail::server_search;
namespace sso = mail::opensearch;

TEST(ServerSearchImapCriteria, QuotedEscapedAndControlsBlanked) {
  struct Case {
    std::string keyword;
    bool charset;
    std::string criteria;
  };
  // A quote or backslash gains a backslash, and a control character becomes one space. In the
  // fourth case DEL and the two-byte U+0085 give one space each, hence two between x and y.
  // Surrounding blanks are trimmed, inner ones stay.
  const std::vector<Case> cases = {
      {"needle", true,
       R"(CHARSET UTF-8 OR OR OR OR SUBJECT "needle" FROM "needle" TO "needle" CC "needle" BCC "needle")"},
      {"  two words ", false, R"(OR OR OR OR SUBJECT "two words" FROM "two words" TO "two words" CC "two words" BCC "two words")"},
      {"a\"b\\c\nd", false,
       R"(OR OR OR OR SUBJECT "a\"b\\c d" FROM "a\"b\\c d" TO "a\"b\\c d" CC "a\"b\\c d" BCC "a\"b\\c d")"},
      {"x\x7f\xc2\x85y", false, R"(OR OR OR OR SUBJECT "x  y" FROM "x  y" TO "x  y" CC "x  y" BCC "x  y")"},
      {" \t\n", true, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ss::imap::build_imap_search_query(c.keyword, c.charset), c.criteria) << c.keyword;
  }
  // For a blank keyword the command builder returns nothing at all, where the text builder above
  // returns empty criteria. Callers must test for that before sending.
  EXPECT_FALSE(ss::imap::build_imap_search_command("  ", true));
}

// What goes on the wire: printable ASCII quoted (escaped once, by the command line), 8-bit text as literals that
// carry its bytes unchanged; never 8-bit bytes inside a quoted string.
TEST(ServerSearchImapCriteria, EightBitKeywordTravelsAsLiterals) {
  // Takes the raw keyword. Passing it text that was already escaped would escape it twice, and the
  // server would search for the backslash.
  auto ascii = ss::imap::build_imap_search_command("a\"b", true);
  ASSERT_TRUE(ascii);
  auto chunks = ascii->chunks("t1");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].text,
            "t1 UID SEARCH CHARSET UTF-8 OR OR OR OR SUBJECT \"a\\\"b\" FROM \"a\\\"b\" TO \"a\\\"b\" CC \"a\\\"b\" "
            "BCC \"a\\\"b\"\r\n");

  const std::string word = "caf\xc3\xa9";  // café
  auto eight = ss::imap::build_imap_search_command(word, true);
  ASSERT_TRUE(eight);
  EXPECT_FALSE(eight->error());
  auto parts = eight->chunks("t2");
  // One chunk per literal plus the end of the line: the client must pause after each {5} until the
  // server agrees, so the command is cut there. The 5 counts bytes, not characters: c, a, f and
  // two for the accented letter.
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(parts[0].text, "t2 UID SEARCH CHARSET UTF-8 OR OR OR OR SUBJECT {5}\r\n");
  // A chunk's literal follows its own text, so chunks 0 to 4 carry the word and chunk 5 holds just
  // the line end.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(parts[i].literal, word);
  EXPECT_EQ(parts[1].text, " FROM {5}\r\n");
  EXPECT_EQ(parts[5].text, "\r\n");
  for (const auto& p : parts) EXPECT_EQ(p.text.find("\xc3"), std::string::npos);
}

TEST(ServerSearchImapCriteria, MissingUidsSkipZeroLocalAndRepeats) {
  // The first list is what the server found, the second what is stored locally. Of 0, 1, 2, 2, 5,
  // 9, zero goes because it is not a valid IMAP UID, and 2 and 9 because they are local, which
  // leaves 1 and 5.
  EXPECT_EQ(ss::imap::missing_uids({0, 1, 2, 2, 5, 9}, {2, 9}), (std::vector<std::uint32_t>{1, 5}));
  EXPECT_TRUE(ss::imap::missing_uids({}, {1}).empty());
  EXPECT_EQ(ss::imap::missing_uids({3, 4}, {}), (std::vector<std::uint32_t>{3, 4}));
}

TEST(ServerSearchScopeArgument, TagsAreExactAndFieldsRequired) {
  // Parses and converts in one step. The texts used here are all valid JSON, so an exception comes
  // from the conversion to a scope.
  auto parse = [](const char* text) { return nlohmann::json::parse(text).get<ss::ServerSearchScope>(); };
  EXPECT_TRUE(std::holds_alternative<ss::ServerSearchScope::Account>(parse(R"({"tag":"account"})").value));
  EXPECT_EQ(std::get<ss::ServerSearchScope::Folder>(parse(R"({"tag":"folder","folder_id":"f1"})").value).folder_id,
            "f1");
  EXPECT_EQ(std::get<ss::ServerSearchScope::Role>(parse(R"({"tag":"role","role":"inbox"})").value).role, "inbox");
  // In order: a tag in the wrong case, a missing folder_id, a role that is a number, no tag, and a
  // string in place of an object. The test accepts the library's base exception, so the exact kind
  // is left open.
  for (const char* refused : {R"({"tag":"Account"})", R"({"tag":"folder"})", R"({"tag":"role","role":3})",
                              R"({"folder_id":"f"})", R"("account")"}) {
    EXPECT_THROW(parse(refused), nlohmann::json::exception) << refused;
  }
}

TEST(ServerSearchScopeQuery, StatementByScope) {
  // Common start of each statement: one account's folders, without those that exist only locally,
  // as the server cannot search them.
  const std::string base = "SELECT id, full_path FROM folders WHERE account_id = ? AND is_local = 0";
  mail::search::SearchFilters none;
  auto folder = ss::scope::plan_scope_query({ss::ServerSearchScope::Folder{" f1 "}}, none);
  EXPECT_EQ(folder.sql, base + " AND id IN (?)");
  // The folder id from the scope is bound untouched, blanks included, whereas the ids from the
  // filters further down are trimmed.
  EXPECT_EQ(folder.binds, std::vector<std::string>{" f1 "});
  EXPECT_TRUE(folder.explicit_choice);

  auto role = ss::scope::plan_scope_query({ss::ServerSearchScope::Role{" INBOX "}}, none);
  // Both sides are lower-cased, the column in SQL and the role before binding, so " INBOX "
  // matches a folder type in any case.
  EXPECT_EQ(role.sql, base + " AND LOWER(folder_type) = ?");
  EXPECT_EQ(role.binds, std::vector<std::string>{"inbox"});
  EXPECT_TRUE(role.explicit_choice);

  mail::search::SearchFilters blank_ids;
  blank_ids.folder_ids = std::vector<std::string>{"  ", ""};
  // A list of blank ids must behave like no list; otherwise it would become an empty IN () that
  // matches no folder.
  for (const auto& filters : {none, blank_ids}) {
    auto whole = ss::scope::plan_scope_query({ss::ServerSearchScope::Account{}}, filters);
    // The NULL test is needed because NULL NOT IN (...) is not true in SQL, so folders without a
    // type would silently drop out of the search.
    EXPECT_EQ(whole.sql, base + " AND (folder_type IS NULL OR LOWER(folder_type) NOT IN ('trash', 'junk', 'drafts'))");
    EXPECT_TRUE(whole.binds.empty());
    EXPECT_FALSE(whole.explicit_choice);
  }

  mail::search::SearchFilters ids;
  ids.folder_ids = std::vector<std::string>{" a ", "", "b"};
  auto chosen = ss::scope::plan_scope_query({ss::ServerSearchScope::Account{}}, ids);
  // One placeholder per id that survives trimming: three entries, one blank, two marks. The number
  // of marks and binds must stay equal or the statement cannot run as meant.
  EXPECT_EQ(chosen.sql, base + " AND id IN (?,?)");
  EXPECT_EQ(chosen.binds, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(chosen.explicit_choice);
}

TEST(ServerSearchPayloads, MembersInTheirFixedOrder) {
  // ordered_json keeps members in the order they were added, while plain json would sort them by
  // name and hide a change. An unset folder is written as null, not left out.
  nlohmann::ordered_json progress = ss::ServerSearchProgressPayload{"s", "a", std::nullopt, 30, 30, 1, 2};
  EXPECT_EQ(progress.dump(),
            R"({"search_id":"s","account_id":"a","folder_id":null,"server_hits":30,"new_count":30,)"
            R"("processed_folders":1,"total_folders":2})");
  nlohmann::ordered_json error = ss::ServerSearchErrorPayload{"s", "a", "f", "m"};
  EXPECT_EQ(error.dump(), R"({"search_id":"s","account_id":"a","folder_id":"f","message":"m"})");
  // account_id is left unset on purpose, as in a group's completion, and must still appear as
  // null.
  ss::ServerSearchCompletePayload c;
  c.search_id = "s";
  c.total_new = 3;
  c.unmapped_hits = 1;
  c.failed_accounts = {{"b", "boom"}};
  c.matched_message_ids = {"m1"};
  c.took_ms = 7;
  c.has_more = true;
  nlohmann::ordered_json complete = c;
  EXPECT_EQ(complete.dump(),
            R"({"search_id":"s","account_id":null,"total_new":3,"unmapped_hits":1,)"
            R"("failed_accounts":[{"account_id":"b","message":"boom"}],"matched_message_ids":["m1"],"took_ms":7,)"
            R"("has_more":true})");
}

TEST(ServerSearchGroup, FirstFailurePerAccountSortedIdsAndOneCompletion) {
  // Three members still to finish, on top of a base from an earlier round: ids m9 and m1, 2 new
  // and 1 unmapped.
  auto group = ss::GroupState::new_with_base(3, ss::GroupBase{{"m9", "m1"}, 2, 1});
  // The return value tells whether this failure was the account's first; a later one is not
  // recorded and does not replace the message.
  EXPECT_TRUE(group->record_failure("b", "first"));
  EXPECT_FALSE(group->record_failure("b", "second"));
  group->add_completion(4, 2, {"m3", "m1"}, false);
  // One member with more to fetch is enough to set has_more for the group, even though the other
  // reported false.
  group->add_completion(0, 0, {}, true);
  EXPECT_FALSE(group->count_down());
  EXPECT_FALSE(group->count_down());
  // Only the call that brings the count to zero gets the payload. It holds 2 + 4 = 6 new and 1 + 2
  // = 3 unmapped, and m1, known to both the base and a member, appears once.
  auto done = group->count_down();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->total_new, 6u);
  EXPECT_EQ(done->unmapped_hits, 3u);
  EXPECT_EQ(done->matched_message_ids, (std::vector<std::string>{"m1", "m3", "m9"}));
  ASSERT_EQ(done->failed_accounts.size(), 1u);
  EXPECT_EQ(done->failed_accounts[0].message, "first");
  EXPECT_TRUE(done->has_more);
  EXPECT_FALSE(group->count_down());  // never twice

  // With one member the first count_down would normally complete the group; after the cancel it
  // yields nothing.
  auto cancelled = ss::GroupState::new_with_base(1, {});
  cancelled->cancel().cancel();
  EXPECT_FALSE(cancelled->count_down());
}

TEST(OpenSearchRequestMap, CriteriaPositionCapAndMemberOrder) {
  mail::search::SearchFilters unread;
  unread.read_status = mail::search::ReadStatus::unread;
  // A read status alone is enough to search by. Criteria that are not set are left out of the body
  // rather than sent as null.
  auto body = sso::map::build_request(std::nullopt, unread, {}, 0);
  ASSERT_TRUE(body);
  EXPECT_EQ(sso::request_body_text(*body),
            R"({"filter":{"notFlags":["\\Seen"]},"sort":"receivedAt:desc","position":0,"limit":200})");

  mail::search::SearchFilters all;
  all.subject = " s ";
  // The filter has room for one sender, so the first entry that is not blank is used, trimmed, and
  // "bob" is dropped. With only blank entries, as in to, the member is left out.
  all.from = std::vector<std::string>{"  ", " Ann Lee ", "bob"};
  all.to = std::vector<std::string>{" ", ""};
  all.date_after = "  2024-03-01T00:00:00Z ";
  all.date_before = "2024-04-01";
  all.read_status = mail::search::ReadStatus::read;
  all.has_attachments = true;
  all.is_flagged = true;
  auto full = sso::map::build_request(std::string(" kw "), all, {"INBOX", "Archive"}, 9900);
  ASSERT_TRUE(full);
  // has_attachments and is_flagged are set but do not appear in the request. The dates are trimmed
  // and passed on as text, without conversion.
  EXPECT_EQ(sso::request_body_text(*full),
            R"({"filter":{"keyword":"kw","subject":"s","from":"Ann Lee","folderIds":["INBOX","Archive"],)"
            R"("since":"2024-03-01T00:00:00Z","until":"2024-04-01","flags":["\\Seen"]},"sort":"receivedAt:desc",)"
            R"("position":9900,"limit":100})");

  struct Limit {
    std::uint32_t position;
    std::optional<std::uint32_t> limit;
  };
  // The limit is the smaller of 200 and what remains up to position 10000: 9800 leaves 200, 9900
  // leaves 100, 9999 leaves 1. At 10000 nothing remains and no request is built.
  for (const auto& [position, limit] : std::vector<Limit>{{9800, 200}, {9900, 100}, {9999, 1}, {10000, {}}}) {
    auto r = sso::map::build_request(std::string("x"), {}, {}, position);
    EXPECT_EQ(r ? std::optional<std::uint32_t>(r->limit) : std::nullopt, limit) << position;
  }
  // Folders narrow a search but are no criterion themselves, so a blank keyword with three folders
  // gives no request.
  EXPECT_FALSE(sso::map::build_request(std::string("   "), {}, {"a", "b", "c"}, 0));
  mail::search::SearchFilters only_flags;
  only_flags.has_attachments = true;
  only_flags.folder_ids = std::vector<std::string>{"f"};
  // Nor does a filter that the request cannot express: sending it would return every message of
  // the folder.
  EXPECT_FALSE(sso::map::build_request(std::nullopt, only_flags, {"INBOX"}, 0));
}

TEST(OpenSearchResponseDecode, DefaultsAndRefusals) {
  auto empty = sso::parse_response("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->total, 0u);
  EXPECT_TRUE(empty->hits.empty());

  // Unknown members such as extra and score are ignored, and a null uid reads as 0.
  auto hits = sso::parse_response(
      R"({"total":2,"extra":1,"hits":[{"mailboxId":"INBOX","uid":null,"from":{"name":null,"email":"a@x"},"score":1.5},)"
      R"({"mailboxId":"Archive","uid":7,"to":[{"email":"b@x"}],"subject":"s","unknown":[1]}]})");
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->hits.size(), 2u);
  EXPECT_EQ(hits->hits[0].uid, 0u);
  EXPECT_EQ(hits->hits[0].from->email, std::optional<std::string>("a@x"));
  EXPECT_EQ(hits->hits[1].uid, 7u);
  EXPECT_EQ(hits->hits[1].mailbox_id, "Archive");

  // Stricter than a plain JSON parse, which would accept a repeated key. Also refused are a hit
  // without mailboxId, a negative uid, 4294967296, which is 2^32 and one too many for 32 bits, and
  // a total given as text.
  for (const char* refused :
       {R"({"total":1,"total":2})", R"({"hits":[{"mailboxId":"a","mailboxId":"b"}]})", R"({"hits":[{"uid":3}]})",
        R"({"hits":[{"mailboxId":"a","uid":-1}]})", R"({"hits":[{"mailboxId":"a","uid":4294967296}]})",
        R"({"total":"3"})", "not json", "[]"}) {
    EXPECT_FALSE(sso::parse_response(refused)) << refused;
  }
}

}  // namespace
}  // namespace brimlet

#include "mail/server_search/opensearch_run.h"

namespace brimlet {
namespace {

namespace osrun = mail::server_search::opensearch_run;
using PagingHits = std::vector<std::pair<std::string, std::uint32_t>>;

// Hits with consecutive UIDs: first 201 and count 200 give 201 to 400. Ranges that overlap earlier
// pages are how the tests produce repeats.
PagingHits paging_page_of(std::uint32_t first, std::uint32_t count, const std::string& mailbox = "INBOX") {
  PagingHits out;
  for (std::uint32_t i = 0; i < count; ++i) out.emplace_back(mailbox, first + i);
  return out;
}
// Every consumed pair resolved but those listed.
std::map<std::pair<std::string, std::uint32_t>, std::string> paging_resolved_but(const mail::server_search::paging::PagingSession& s,
                                                                          std::set<std::uint32_t> gone = {}) {
  std::map<std::pair<std::string, std::uint32_t>, std::string> out;
  // A pair left out of the map stands for a message that is not found locally; hits in the mailbox
  // "Unknown" are always left out.
  for (const auto& c : s.consumed)
    if (c.mailbox_id != "Unknown" && !gone.contains(c.uid)) out[{c.mailbox_id, c.uid}] = "m" + std::to_string(c.uid);
  return out;
}

TEST(OpenSearchPaging, ConsumedVanishedNextPositionAndExhaustion) {
  mail::server_search::paging::PagingSession s;
  osrun::PageUpdate first;
  first.total = 1000;
  first.saved = 20;
  first.unmapped = 1;
  // Order matters: consume_hits adds the page to the session and fills in received and added, and
  // only then can the map be built from s.consumed and update_session work out the position.
  osrun::consume_hits(s, paging_page_of(1, 200), first);
  osrun::update_session(s, first, paging_resolved_but(s));
  EXPECT_EQ(s.consumed.size(), 200u);
  EXPECT_EQ(s.position, 200u);
  EXPECT_FALSE(s.exhausted);
  EXPECT_EQ(s.total_new, 20u);
  EXPECT_EQ(s.matched_ids.size(), 200u);

  // Five of the first page's messages were deleted locally meanwhile: the next position is 395, not 400.
  osrun::PageUpdate second;
  second.total = 1000;
  osrun::consume_hits(s, paging_page_of(201, 200), second);
  osrun::update_session(s, second, paging_resolved_but(s, {1, 2, 3, 4, 5}));
  // 400 consumed less the 5 that vanished. If the server's list has shrunk by the same five,
  // starting at 400 would step over five hits nobody has seen.
  EXPECT_EQ(s.position, 395u);
  EXPECT_EQ(s.matched_ids.size(), 395u);
  EXPECT_EQ(s.unmapped, 1u);

  // A repeat within the page counts as received but not added; a page of nothing new exhausts the session.
  osrun::PageUpdate repeats;
  repeats.total = 1000;
  PagingHits twice = {{"INBOX", 999}, {"INBOX", 999}, {"Unknown", 1}};
  osrun::consume_hits(s, twice, repeats);
  EXPECT_EQ(repeats.received, 3u);
  EXPECT_EQ(repeats.added, 2u);
  osrun::update_session(s, repeats, paging_resolved_but(s, {1, 2, 3, 4, 5}));
  // Three hits are far fewer than a full page, yet the session goes on: a short page does not end
  // it while it brings something new and the total is not reached.
  EXPECT_FALSE(s.exhausted);
  // 395 plus the 2 added. The unknown pair is missing from the map like the deleted messages, but
  // it is not deducted.
  EXPECT_EQ(s.position, 397u);  // the unknown mailbox is consumed and still counts
  osrun::PageUpdate stale;
  stale.total = 1000;
  osrun::consume_hits(s, paging_page_of(1, 50), stale);
  EXPECT_EQ(stale.added, 0u);
  osrun::update_session(s, stale, paging_resolved_but(s));
  // Ends the session although the total of 1000 is far off; otherwise a server repeating the same
  // page could be asked forever.
  EXPECT_TRUE(s.exhausted);

  struct End {
    std::uint64_t total;
    std::uint32_t count;
    bool exhausted;
  };
  // The total is reached, a full page with more behind it, and an empty page despite a larger
  // total.
  for (const auto& e : std::vector<End>{{150, 150, true}, {1000, 200, false}, {1000, 0, true}}) {
    mail::server_search::paging::PagingSession fresh;
    osrun::PageUpdate u;
    u.total = e.total;
    osrun::consume_hits(fresh, paging_page_of(1, e.count), u);
    osrun::update_session(fresh, u, paging_resolved_but(fresh));
    EXPECT_EQ(fresh.exhausted, e.exhausted) << e.total << " " << e.count;
  }
  mail::server_search::paging::PagingSession capped;
  capped.consumed.resize(9900);
  // Distinct UIDs from 1 to 9900, so the page starting at 9901 has no repeats and all 100 hits are
  // added.
  for (std::uint32_t i = 0; i < 9900; ++i) capped.consumed[i] = {"INBOX", std::nullopt, i + 1};
  osrun::PageUpdate last;
  last.total = 50000;
  osrun::consume_hits(capped, paging_page_of(9901, 100), last);
  osrun::update_session(capped, last, paging_resolved_but(capped));
  EXPECT_EQ(capped.position, 10000u);
  // 9900 + 100 reaches the position at which build_request gives no further request, so the
  // session must end even with 50000 hits reported.
  EXPECT_TRUE(capped.exhausted);
}

}  // namespace
}  // namespace brimlet
