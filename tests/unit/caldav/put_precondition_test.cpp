#include "caldav/client/put_precondition.h"

#include <gtest/gtest.h>

namespace brimlet::caldav::client {
namespace {

namespace pq = push_queue;

TEST(PutPreconditionTest, ChainTable) {
  struct Case {
    const char* name;
    IpcPutPre pre;
    pq::PrevOutcome previous;
    PutPrecondition expected;
  };
  const IpcPutPre explicit_etag{"\"stored\"", IpcPutPre::Explicit{"\"mine\""}};
  const IpcPutPre no_etag{std::nullopt, IpcPutPre::NoEtag{}};
  const IpcPutPre follow_stored{"\"stored\"", IpcPutPre::FromPrevious{}};
  const IpcPutPre follow_bare{std::nullopt, IpcPutPre::FromPrevious{}};
  const Case cases[] = {
      {"explicit wins over another pushed etag", explicit_etag, pq::Pushed{"\"other\""}, IfMatch{"\"mine\""}},
      {"no etag after a pushed one", no_etag, pq::Pushed{"\"other\""}, CreateStrict{}},
      {"follows the previous etag", follow_bare, pq::Pushed{"W/\"new\""}, IfMatch{"W/\"new\""}},
      {"pushed without etag goes under the stored one", follow_stored, pq::Pushed{}, IfMatch{"\"stored\""}},
      // After a restart nothing came before: an item with a server copy is still never sent as a create.
      {"first goes under the stored etag", follow_stored, pq::First{}, IfMatch{"\"stored\""}},
      {"abandoned goes under the stored etag", follow_stored, pq::Abandoned{}, IfMatch{"\"stored\""}},
      {"skipped goes under the stored etag", follow_stored, pq::Skipped{}, IfMatch{"\"stored\""}},
      {"first without any copy creates", follow_bare, pq::First{}, CreateSelfHeal{}},
      {"pushed without etag and no copy creates", follow_bare, pq::Pushed{}, CreateSelfHeal{}},
      {"conflict without stored etag", follow_bare, pq::Conflict{}, CreateStrict{}},
      {"conflict with stored etag", follow_stored, pq::Conflict{}, IfMatch{"\"stored\""}},
      {"failed with stored etag", follow_stored, pq::Failed{}, IfMatch{"\"stored\""}},
      {"keep stored without one", follow_bare, pq::KeepStored{}, CreateStrict{}},
      // An edit saved while the create was on its way read no ETag; an update refused or failed before it still
      // tells it the item has a server copy.
      {"conflict of an update without stored etag", follow_bare, pq::Conflict{"\"sent\""}, IfMatch{"\"sent\""}},
      {"failed update without stored etag", follow_bare, pq::Failed{"\"sent\""}, IfMatch{"\"sent\""}},
      {"the previous write's copy is newer than the stored one", follow_stored, pq::Conflict{"\"sent\""},
       IfMatch{"\"sent\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.pre.chain(c.previous), c.expected);
  }
}

// A row's columns after any history: a row left "pending" by a killed push, refused, or failed for now, keeps
// going under the version its edit is based on.
TEST(PutPreconditionTest, RowTable) {
  const std::optional<std::string> none;
  const struct {
    const char* name;
    std::optional<std::string> etag, status, last_known;
    pq::PrevOutcome previous;
    PutPrecondition expected;
  } cases[] = {
      {"clean row", "\"e\"", "ok", none, pq::First{}, IfMatch{"\"e\""}},
      {"pending after a kill", none, "pending", "\"base\"", pq::First{}, IfMatch{"\"base\""}},
      {"pending behind a push of this process", none, "pending", "\"base\"", pq::Pushed{"\"new\""}, IfMatch{"\"new\""}},
      {"refused for good, edited again", none, "failed_refused", "\"base\"", pq::First{}, IfMatch{"\"base\""}},
      {"failed for now", none, "failed_transient", "\"base\"", pq::Pushed{"\"other\""}, IfMatch{"\"base\""}},
      {"never sent", none, none, none, pq::First{}, CreateSelfHeal{}},
      {"a create that failed for now", none, "failed_transient", none, pq::First{}, CreateStrict{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(precondition_of_row(c.etag, c.status, c.last_known).chain(c.previous), c.expected);
  }
}

TEST(PutPreconditionTest, DebugText) {
  EXPECT_EQ(debug_text(IfMatch{"W/\"a\\b\""}), "IfMatch(\"W/\\\"a\\\\b\\\"\")");
  EXPECT_EQ(debug_text(CreateSelfHeal{}), "CreateSelfHeal");
  EXPECT_EQ(debug_text(CreateStrict{}), "CreateStrict");
}

}  // namespace
}  // namespace brimlet::caldav::client
