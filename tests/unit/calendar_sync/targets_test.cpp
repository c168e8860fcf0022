// The pure rules of the calendar synchronisation: when two collection addresses are the same collection, whose
// principal a URL names, which stored sync targets a server listing still backs, and which UIDs protect the rows
// of a resource that does not parse.
#include <gtest/gtest.h>

#include "calendar/sync/collection_pull.h"
#include "calendar/sync/targets.h"

namespace brimlet::calendar::sync {
namespace {

TEST(CollectionEqual, ComparesPathsOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"https://dav.example.test/u/work/", "/u/work", true},           // a URL equals its path
      {"/u/work/", "/u/work", true},                                    // one trailing '/'
      {"https://a.example.test/u/work", "http://b.example.test/u/work/", true},  // host and scheme ignored
      {"/u/work?x=1", "/u/work#frag", true},                            // query and fragment ignored
      {"  /u/work  ", "/u/work", true},
      {"/u/Work", "/u/work", false},                                    // letter case counts
      {"/u/w%20k", "/u/w k", false},                                    // so does percent-encoding
      {"/u/work//", "/u/work", false},                                  // only one '/' is dropped
      {"/", "", false},
      {"/u/work", "/u/workshop", false},
  };
  for (const auto& c : cases) {
    // Checked in both argument orders, because a comparison that normalised just one side would
    // pass one way and fail the other: in the first row the scheme and host must be dropped
    // whether the full URL comes first or second.
    EXPECT_EQ(targets::url_collection_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(targets::url_collection_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

// An absent owner and an empty one are kept apart: where nothing stands between the marker and the
// next '/' or the end of the URL, the result is nullopt, not an empty string. The owner ends at
// the next '/', or at the end of the text as with "bob".
TEST(PrincipalOwner, TakesTheSegmentAfterTheMarker) {
  struct Case {
    const char* url;
    std::optional<std::string> owner;
  };
  const Case cases[] = {
      {"/calendars/user/ann@example.test/work/", "ann@example.test"},
      {"https://h.test/dav/calendars/user/bob", "bob"},
      {"/calendars/user//work/", std::nullopt},
      {"/calendars/user/", std::nullopt},
      {"/Calendars/User/ann/work/", std::nullopt},  // the marker is case-sensitive
      {"/ann/work/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(targets::extract_principal_owner(c.url), c.owner) << c.url;
}

TEST(StoredTargets, OnlyAnArrayOfStringsIsAList) {
  EXPECT_EQ(targets::as_string_array(R"(["/a/", "/b"])"), (std::vector<std::string>{"/a/", "/b"}));
  // An empty array is a valid list with no entries and must stay distinct from nullopt, which
  // stands for text that is no list.
  EXPECT_EQ(targets::as_string_array("[]"), std::vector<std::string>{});
  // One element of another type voids the whole list; "/a/" is not salvaged from it.
  EXPECT_EQ(targets::as_string_array(R"(["/a/", 3])"), std::nullopt);
  EXPECT_EQ(targets::as_string_array(R"("/a/")"), std::nullopt);
  EXPECT_EQ(targets::as_string_array("{"), std::nullopt);
  EXPECT_EQ(targets::sync_targets_key_for("mixed")->second, "calendarSyncTargets");
  EXPECT_EQ(targets::sync_targets_key_for("todo")->second, "todoSyncTargets");
  EXPECT_EQ(targets::sync_targets_key_for("subscription"), std::nullopt);
}

TEST(Prune, KeepsWhatTheServerListsTheDefaultAndNewCalendars) {
  const std::vector<std::string> entries{"/u/listed/", "/u/home-only", "/u/default/", "/u/fresh/", "/u/old/",
                                         "/u/gone/"};
  const std::vector<std::string> collections{"https://h.test/u/listed"};
  const std::vector<std::string> listed{"/u/home-only/"};
  const std::vector<targets::LocalCalendarRef> locals{{"/u/default", true, false},
                                                      {"/u/fresh", false, true},
                                                      {"/u/old", false, false}};
  // Traced by entry: "/u/listed/" equals the path of the full URL in collections, "/u/home-only"
  // matches listed despite the '/', "/u/default/" and "/u/fresh/" are each held by one true flag
  // of their local row. "/u/old/" has a local row with both flags false and "/u/gone/" has no row,
  // so both go.
  auto split = targets::split_for_prune(entries, collections, listed, locals);
  // Entries keep their stored spelling and order; matching ignores the trailing '/' but does not
  // rewrite it.
  EXPECT_EQ(split.kept, (std::vector<std::string>{"/u/listed/", "/u/home-only", "/u/default/", "/u/fresh/"}));
  EXPECT_EQ(split.removed, (std::vector<std::string>{"/u/old/", "/u/gone/"}));
}

TEST(RawUids, ReadsUidLinesOfTextThatDoesNotParse) {
  const std::string text =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:first\r\n  UID:  second  \r\nuid:lower\r\nUID:\r\nX-UID:not\r\n"
      "UID:fold\r\n ed\r\nUID:last";
  // Indented "UID:" lines count and values are trimmed, while the lower-case name, the empty value
  // and "X-UID" give nothing. Folded lines are not joined, so "fold" comes back without its "ed",
  // and the last line needs no line break.
  EXPECT_EQ(collection_pull::scan_raw_uids(text), (std::set<std::string>{"first", "second", "fold", "last"}));
  EXPECT_TRUE(collection_pull::scan_raw_uids("").empty());
}

TEST(ComponentKinds, FollowTheCalendarType) {
  EXPECT_TRUE(collection_pull::type_includes_vevent("subscription"));
  EXPECT_FALSE(collection_pull::type_includes_vtodo("subscription"));
  EXPECT_TRUE(collection_pull::type_includes_vtodo("mixed"));
  EXPECT_FALSE(collection_pull::type_includes_vevent("todo"));
  // Type names are matched with their letter case.
  EXPECT_FALSE(collection_pull::type_includes_vevent("Event"));
}

}  // namespace
}  // namespace brimlet::calendar::sync
