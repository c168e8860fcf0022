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
      {"pushed without etag heals", follow_stored, pq::Pushed{}, CreateSelfHeal{}},
      {"first heals", follow_stored, pq::First{}, CreateSelfHeal{}},
      {"abandoned heals", follow_stored, pq::Abandoned{}, CreateSelfHeal{}},
      {"skipped heals", follow_stored, pq::Skipped{}, CreateSelfHeal{}},
      {"conflict without stored etag", follow_bare, pq::Conflict{}, CreateStrict{}},
      {"conflict with stored etag", follow_stored, pq::Conflict{}, IfMatch{"\"stored\""}},
      {"failed with stored etag", follow_stored, pq::Failed{}, IfMatch{"\"stored\""}},
      {"keep stored without one", follow_bare, pq::KeepStored{}, CreateStrict{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.pre.chain(c.previous), c.expected);
  }
}

TEST(PutPreconditionTest, DebugText) {
  EXPECT_EQ(debug_text(IfMatch{"W/\"a\\b\""}), "IfMatch(\"W/\\\"a\\\\b\\\"\")");
  EXPECT_EQ(debug_text(CreateSelfHeal{}), "CreateSelfHeal");
  EXPECT_EQ(debug_text(CreateStrict{}), "CreateStrict");
}

}  // namespace
}  // namespace brimlet::caldav::client
